// The per-recipient layer: every key holder of an owner opens its own
// signcryption, virtual users get none, the reader's key comes from the
// exchange salted with its record bound to the expected owner, only the
// first record that names the reader is tried, items without a signer
// verify against the derived key, and an item opens only under its own
// configuration.

#include "email/asymmetric_signcrypt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "email/metadata_signcrypt.h"
#include "keymaterial/email/service_entity_addresses.h"
#include "raradiver/schema_test_support.h"
#include "support/internal_error_matchers.h"
#include "support/simulated_email_users.h"
#include "zududur/cpp/cake/whole_string.h"
#include "zududur/cpp/key_access_error.h"
#include "zududur/cpp/secret_key.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::jxmail {
namespace {

using email_crypto::AsymmetricSigncryptCiphertextTransport;
using schema_test::Parse;
using testing_util::ThrowsInternalError;

constexpr char kTeam[] = "team@example.com";
constexpr char kAlice[] = "alice@example.com";
constexpr char kBob[] = "bob@example.com";
constexpr char kCarol[] = "carol@example.com";
constexpr char kNoKeys[] = "nokeys@example.com";

class AsymmetricSigncryptTest : public ::testing::Test {
 protected:
  AsymmetricSigncryptTest() {
    users_.AddUser(kAlice);
    users_.AddUser(kBob);
    users_.AddUser(kCarol);
    users_.AddGroup(kTeam, {kAlice, kBob});
    users_.AddVirtualUser(kNoKeys);
  }

  // The team's key holders (its members, then the team) and a virtual
  // user among them.
  std::vector<EmailEntity> Recipients() const {
    auto recipients = users_.Entities(kTeam);
    recipients.insert(recipients.begin() + 1, users_.Public(kNoKeys));
    return recipients;
  }

  AsymmetricSigncryptCiphertextTransport Encrypt(
      const std::string& plaintext, const EmailEntityWithSecrets* signer,
      const AsymmetricSigncryptConfig& config = LabelSigncryptConfig) const {
    return Parse<AsymmetricSigncryptCiphertextTransport>(
        asymmetric_encrypt_metadata(users_.Public(kTeam), signer, Recipients(), plaintext, config));
  }

  std::string Decrypt(const AsymmetricSigncryptCiphertextTransport& item, const std::string& reader,
                      const EmailEntity* signer,
                      const AsymmetricSigncryptConfig& config = LabelSigncryptConfig,
                      const std::string& owner = kTeam) const {
    const auto with_secrets = users_.WithSecrets(reader);
    return asymmetric_decrypt_metadata(users_.Public(owner), signer, &with_secrets, item, config)
        .plaintext;
  }

  testing::SimulatedEmailUsers users_;
};

TEST_F(AsymmetricSigncryptTest, EveryKeyHolderOpensItsOwnRecordAndVirtualUsersGetNone) {
  const auto alice = users_.WithSecrets(kAlice);
  const auto item = Encrypt("Projects/2024", &alice);
  ASSERT_EQ(item.sigmat_transports_size(), 3);
  ASSERT_EQ(item.ciphertexts_size(), 3);

  const auto signer = users_.Public(kAlice);
  const std::vector<std::string> holders = {kAlice, kBob, kTeam};
  for (int i = 0; i < 3; ++i) {
    const auto& record = item.sigmat_transports(i);
    EXPECT_EQ(record.encryption_email().email(), holders[i]);
    EXPECT_EQ(WoofDigest(record.encryption_id()), WoofDigest(users_.EntityID(holders[i])));
    EXPECT_EQ(WoofDigest(record.owner_id()), WoofDigest(users_.EntityID(kTeam)));
    EXPECT_EQ(record.public_encryption_key().key(),
              schema_test::AsString(
                  users_.Public(holders[i]).get_latest_encryption_key().get_public_key()));
    EXPECT_EQ(Decrypt(item, holders[i], &signer), "Projects/2024") << holders[i];
  }
  // One ephemeral key per record.
  EXPECT_NE(item.sigmat_transports(0).ephemeral_public_encryption_key().key(),
            item.sigmat_transports(1).ephemeral_public_encryption_key().key());
}

// The reader's side rebuilt here: the exchange of the reader's key with the
// record's ephemeral key, derived under the X25519 label with the record's
// digest (owner set to the expected one) as salt.
TEST_F(AsymmetricSigncryptTest, RecordKeyComesFromTheExchangeSaltedWithTheRecord) {
  const auto alice = users_.WithSecrets(kAlice);
  const auto item = Encrypt("x", &alice);
  const auto& record = item.sigmat_transports(1);

  jexobox::encryption::asymmetric::PublicKey ephemeral{};
  const auto& bytes = record.ephemeral_public_encryption_key().key();
  ASSERT_EQ(bytes.size(), ephemeral.size());
  std::copy(bytes.begin(), bytes.end(), ephemeral.begin());
  const auto shared = users_.EncryptionKeyPair(kBob, 1).DiffieHellmanExchange(ephemeral);
  const auto derived = SecretKey::DeriveFrom(shared, "Jexobase-2-ClientOnly-KDF-AsymmetricLabel",
                                             WoofDigest(record));
  const auto holder =
      EmailEntityWithSecrets::EntityFromServerDHSeed(SecretKeySeedBase(derived.GetSecretKey()));
  EXPECT_EQ(decrypt_and_verify_metadata(users_.Public(kAlice), holder, item.ciphertexts(1),
                                        LabelSigncryptConfig)
                .plaintext,
            "x");
}

TEST_F(AsymmetricSigncryptTest, MalformedItemsAndReaders) {
  const auto alice = users_.WithSecrets(kAlice);
  const auto signer = users_.Public(kAlice);
  auto item = Encrypt("x", &alice);

  EXPECT_THAT(
      [&] {
        asymmetric_decrypt_metadata(users_.Public(kTeam), &signer, nullptr, item,
                                    LabelSigncryptConfig);
      },
      ThrowsInternalError<ClientException>(
          1, 51, "asymmetric_decrypt_metadata: must provide an encryption entity."));
  EXPECT_THAT(
      [&] { Decrypt(item, kCarol, &signer); },
      ThrowsInternalError<ClientException>(
          1, 51, "asymmetric_decrypt_metadata: no ciphertext found for: carol@example.com"));

  item.mutable_ciphertexts()->RemoveLast();
  EXPECT_THAT([&] { Decrypt(item, kAlice, &signer); },
              ThrowsInternalError<ClientException>(
                  1, 51,
                  "asymmetric_decrypt_metadata: malformed AsymmetricSigncryptCiphertextTransport, "
                  "sigmat xport length=3 must equal payload ciphertext length=2"));

  // A record is the reader's only with its address and its id.
  auto wrong_id = Encrypt("x", &alice);
  *wrong_id.mutable_sigmat_transports(0)->mutable_encryption_id() = users_.EntityID(kBob);
  EXPECT_THAT(
      [&] { Decrypt(wrong_id, kAlice, &signer); },
      ThrowsInternalError<ClientException>(
          1, 51, "asymmetric_decrypt_metadata: no ciphertext found for: alice@example.com"));
}

TEST_F(AsymmetricSigncryptTest, FirstRecordForTheReaderDecides) {
  const auto alice = users_.WithSecrets(kAlice);
  const auto signer = users_.Public(kAlice);
  const auto item = Encrypt("x", &alice);

  // A broken copy of Bob's record in front: the good one is not tried.
  AsymmetricSigncryptCiphertextTransport broken_first;
  *broken_first.add_sigmat_transports() = item.sigmat_transports(1);
  auto* broken = broken_first.add_ciphertexts();
  *broken = item.ciphertexts(1);
  broken->mutable_payload_ciphertext()->set_ciphertext("garbage");
  for (int i = 0; i < 3; ++i) {
    *broken_first.add_sigmat_transports() = item.sigmat_transports(i);
    *broken_first.add_ciphertexts() = item.ciphertexts(i);
  }
  EXPECT_THROW(Decrypt(broken_first, kBob, &signer), cake_aes::error);
  EXPECT_EQ(Decrypt(broken_first, kAlice, &signer), "x");
}

TEST_F(AsymmetricSigncryptTest, ItemForAnotherOwnerDoesNotOpen) {
  const auto alice = users_.WithSecrets(kAlice);
  const auto signer = users_.Public(kAlice);
  const auto item = Encrypt("x", &alice);
  EXPECT_THROW(Decrypt(item, kAlice, &signer, LabelSigncryptConfig, kBob), cake_aes::error);
}

TEST_F(AsymmetricSigncryptTest, WithoutSignerTheDerivedKeySignsAndVerifies) {
  const auto item = Encrypt("server label", nullptr);
  for (int i = 0; i < item.ciphertexts_size(); ++i) {
    const auto& sigmat = item.ciphertexts(i).sigmat_transport();
    EXPECT_EQ(sigmat.signer_email().email(), NormalizedJxmailAddress(ServerDHEntityID).ToString());
    EXPECT_EQ(sigmat.signer_kid().device_id(), ServerDHEntityID);
    EXPECT_EQ(WoofDigest(sigmat.signer_entity_id()), WoofDigest(sigmat.encryption_entity_id()));
  }
  EXPECT_EQ(Decrypt(item, kBob, nullptr), "server label");

  // Neither side can stand in for the other.
  const auto signer = users_.Public(kAlice);
  EXPECT_THROW(Decrypt(item, kBob, &signer), KeyAccessError);
  const auto alice = users_.WithSecrets(kAlice);
  EXPECT_THROW(Decrypt(Encrypt("x", &alice), kBob, nullptr), KeyAccessError);
}

TEST_F(AsymmetricSigncryptTest, ItemOpensOnlyUnderItsOwnConfiguration) {
  const AsymmetricSigncryptConfig* configs[] = {
      &LabelSigncryptConfig, &SubjectSigncryptConfig, &ServerLabelSigncryptConfig,
      &UserSettingSignatureSigncryptConfig, &UserSettingVacationResponseSigncryptConfig};
  const auto alice = users_.WithSecrets(kAlice);
  const auto signer = users_.Public(kAlice);
  for (size_t made = 0; made < std::size(configs); ++made) {
    const auto item = Encrypt("x", &alice, *configs[made]);
    for (size_t read = 0; read < std::size(configs); ++read) {
      if (made == read) {
        EXPECT_EQ(Decrypt(item, kBob, &signer, *configs[read]), "x") << made;
      } else {
        EXPECT_THROW(Decrypt(item, kBob, &signer, *configs[read]), cake_aes::error)
            << made << " read as " << read;
      }
    }
  }
}

}  // namespace
}  // namespace jexobase::jxmail
