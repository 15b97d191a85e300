// The configurations of the metadata kinds: each constant's labels as
// texts, and that the one-key layer signs with the first and derives its
// key with the second (the names cross over: stored items need exactly
// this assignment).

#include "email/signcrypt_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "email/metadata_signcrypt.h"
#include "raradiver/schema_test_support.h"
#include "support/simulated_email_users.h"
#include "zududur/cpp/cake/whole_string.h"
#include "zududur/cpp/signing_key_verifying_only.h"

namespace jexobase::jxmail {
namespace {

struct Expected {
  const char* name;
  const SigncryptConfig& config;
  const char* signing;
  const char* kdf;
  const char* x25519;  // null for the one-key configuration
};

const Expected kConfigs[] = {
    {"Label", LabelSigncryptConfig, "Jexobase-2-ClientOnly-KDF-SymmetricLabels",
     "Jexobase-Email-ClientOnly-Sig-Label", "Jexobase-2-ClientOnly-KDF-AsymmetricLabel"},
    {"Subject", SubjectSigncryptConfig, "Jexobase-2-ClientOnly-KDF-SymmetricSubject",
     "Jexobase-Email-ClientOnly-Sig-Subject", "Jexobase-2-ClientOnly-KDF-AsymmetricSubject"},
    {"ServerLabel", ServerLabelSigncryptConfig, "Jexobase-2-ServerOnly-KDF-SymmetricLabel",
     "Jexobase-Email-SharedServer-Sig-ServerLabel", "Jexobase-2-ServerOnly-KDF-AsymmetricLabel"},
    {"UserSettingSignature", UserSettingSignatureSigncryptConfig,
     "Jexobase-2-ClientOnly-KDF-AsymmetricUserSettingSignature",
     "Jexobase-Email-ClientOnly-Sig-UserSettingSignature",
     "Jexobase-2-ClientOnly-KDF-AsymmetricUserSettingSignature"},
    {"UserSettingVacationResponse", UserSettingVacationResponseSigncryptConfig,
     "Jexobase-2-ClientOnly-KDF-AsymmetricUserSettingVacationResponse",
     "Jexobase-Email-ClientOnly-Sig-UserSettingVacationResponse",
     "Jexobase-2-ClientOnly-KDF-AsymmetricUserSettingVacationResponse"},
    {"CSMS", CSMSSigncryptConfig, "Jexobase-2-ServerOnly-KDF-SymmetricCSMS",
     "Jexobase-Email-ServerOnly-Sig-CSMS", nullptr},
};

TEST(SigncryptConfigTest, LabelsAndSignerRequirement) {
  for (const auto& e : kConfigs) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.config.signing_label, e.signing);
    EXPECT_EQ(e.config.kdf_label, e.kdf);
    // Revoked devices' items stay readable.
    EXPECT_EQ(e.config.signer_requirement, SignerRequirement::ANY);
    if (e.x25519) {
      EXPECT_EQ(static_cast<const AsymmetricSigncryptConfig&>(e.config).x25519_label, e.x25519);
    }
  }
}

TEST(SigncryptConfigTest, SignsWithTheFirstLabelAndDerivesWithTheSecond) {
  testing::SimulatedEmailUsers users;
  users.AddUser("writer@example.com");
  users.AddUser("holder@example.com");
  const auto writer = users.WithSecrets("writer@example.com");
  const auto holder = users.WithSecrets("holder@example.com");
  for (const auto& e : kConfigs) {
    SCOPED_TRACE(e.name);
    const auto item = schema_test::Parse<email_crypto::SigncryptCiphertextTransport>(
        encrypt_and_sign_metadata(writer, holder, "x", e.config));

    const auto key = holder.get_latest_seed().derive_symmetric_key(e.kdf);
    cake_aes::Key cake_key;
    std::copy(key.begin(), key.end(), cake_key.begin());
    const auto payload = schema_test::Parse<email_crypto::SigncryptEncryptionPayload>(
        cake_aes::decrypt(cake_key, item.payload_ciphertext().ciphertext()));

    std::array<uint8_t, 32> digest{};
    std::copy_n(payload.associated_data_hash().hash().begin(), 32, digest.begin());
    jexobox::signing::DetachedSig signature{};
    std::copy_n(payload.signature().sig().begin(), 64, signature.begin());
    const SigningKeyVerifyingOnly verifier(
        writer.get_current_signing_keypair().get_keypair().PublicKey());
    EXPECT_NO_THROW(verifier.Verify(e.signing, digest, signature));
    EXPECT_ANY_THROW(verifier.Verify(e.kdf, digest, signature));
  }
}

}  // namespace
}  // namespace jexobase::jxmail
