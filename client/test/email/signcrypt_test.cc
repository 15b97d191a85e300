// The one-key signcryption layer: a signcryption built here from the
// message definitions opens, and signcrypt makes the same one; plaintext
// leaves designcrypt only after the material digest matched and the
// signature verified under the key the caller gives; the metadata version;
// and the entity-level pair with its signer requirement.

#include "email/signcrypt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/protocol_constants.h"
#include "email/metadata_padding.h"
#include "email/metadata_signcrypt.h"
#include "email/signcrypt_config.h"
#include "raradiver/schema_test_support.h"
#include "support/internal_error_matchers.h"
#include "support/simulated_email_users.h"
#include "zududur/cpp/cake/whole_string.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/key_access_error.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::jxmail {
namespace {

using jexobox::CryptoException;
using jexobox::encryption::symmetric::SecretKey;
using schema_test::AsString;
using schema_test::ToHex;
using testing_util::ThrowsInternalError;

const std::string kLabel = "test-signing-label";

cake_aes::Key CakeKey(const SecretKey& key) {
  cake_aes::Key out;
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

SecretKey KeyOf(uint8_t fill) {
  SecretKey key;
  key.fill(fill);
  return key;
}

email_crypto::SigncryptSigTransport Transport() {
  email_crypto::SigncryptSigTransport transport;
  transport.mutable_signer_email()->set_email("writer@example.com");
  transport.mutable_encryption_kid()->set_generation(3);
  transport.mutable_spare_fields()->add_uint64s(1);
  return transport;
}

// A signcryption written from the message definitions alone: the material
// names `claimed` as the signing key, the signature is made by `signer`.
std::string HandSigncrypt(const SigningKeyPair& signer, const jexobox::signing::PublicKey& claimed,
                          const SecretKey& key, const std::string& plaintext,
                          const email_crypto::SigncryptSigTransport& transport) {
  email_crypto::SigncryptSigMaterial material;
  material.mutable_associated_data_hash()->set_hash(AsString(WoofDigest(transport)));
  material.mutable_signing_key()->set_key(AsString(claimed));
  material.set_symmetric_key(AsString(key));
  material.set_padded_metadata(plaintext);
  const auto digest = WoofDigest(material);

  email_crypto::SigncryptEncryptionPayload payload;
  payload.mutable_signature()->set_sig(AsString(signer.Sign(kLabel, digest)));
  payload.mutable_associated_data_hash()->set_hash(AsString(digest));
  payload.set_padded_metadata(plaintext);
  return cake_aes::encrypt(CakeKey(key), payload.SerializeAsString());
}

email_crypto::SigncryptEncryptionPayload Open(const std::string& ciphertext, const SecretKey& key) {
  return schema_test::Parse<email_crypto::SigncryptEncryptionPayload>(
      cake_aes::decrypt(CakeKey(key), ciphertext));
}

// The ciphertext with its payload changed by `change`.
std::string Reseal(const std::string& ciphertext, const SecretKey& key,
                   const std::function<void(email_crypto::SigncryptEncryptionPayload&)>& change) {
  auto payload = Open(ciphertext, key);
  change(payload);
  return cake_aes::encrypt(CakeKey(key), payload.SerializeAsString());
}

class SigncryptTest : public ::testing::Test {
 protected:
  SigncryptTest() {
    users_.AddUser("writer@example.com");
    users_.AddUser("other@example.com");
  }

  DeviceSigningKeyPair Pair(const std::string& address) const {
    return users_.WithSecrets(address).get_current_signing_keypair();
  }
  DeviceSigningPublicKey Public(const std::string& address) const {
    return Pair(address).to_public_key();
  }

  testing::SimulatedEmailUsers users_;
  const SecretKey key_ = KeyOf(7);
};

TEST_F(SigncryptTest, OpensWhatTheMessagesDescribeAndWritesTheSame) {
  const auto writer = Pair("writer@example.com");
  const auto& pair = writer.get_keypair();
  const std::string plaintext = pad_metadata("Inbox/Receipts");
  const auto hand = HandSigncrypt(pair, pair.PublicKey(), key_, plaintext, Transport());
  EXPECT_EQ(designcrypt(writer.to_public_key(), key_, kLabel, hand, Transport()), plaintext);

  // Ed25519 signatures are deterministic, so the payloads agree exactly.
  const auto written = signcrypt(writer, key_, kLabel, plaintext, Transport());
  EXPECT_EQ(Open(written, key_).SerializeAsString(), Open(hand, key_).SerializeAsString());
  EXPECT_EQ(designcrypt(writer.to_public_key(), key_, kLabel, written, Transport()), plaintext);
}

TEST_F(SigncryptTest, SignatureMustBeByTheGivenSignerKey) {
  const auto writer = Public("writer@example.com");
  // Claims the writer's key, signed by another: the digest matches, the
  // signature does not.
  const auto forged = HandSigncrypt(Pair("other@example.com").get_keypair(),
                                    writer.get_public_key(), key_, "x", Transport());
  EXPECT_THROW(designcrypt(writer, key_, kLabel, forged, Transport()), CryptoException);

  // A genuine item checked against another key: the material names the
  // signing key, so the digest already differs.
  const auto genuine = signcrypt(Pair("writer@example.com"), key_, kLabel, "x", Transport());
  EXPECT_THAT([&] { designcrypt(Public("other@example.com"), key_, kLabel, genuine, Transport()); },
              ThrowsInternalError<ClientException>(
                  1, 51, ::testing::StartsWith("designcrypt: associated_data: ")));
  // Another label does not verify either.
  EXPECT_THROW(designcrypt(writer, key_, "other-label", genuine, Transport()), CryptoException);
}

TEST_F(SigncryptTest, TamperedDigestFailsBeforeAnySignatureCheck) {
  const auto genuine = signcrypt(Pair("writer@example.com"), key_, kLabel, "x", Transport());
  const std::string digest = Open(genuine, key_).associated_data_hash().hash();
  const std::string tampered(32, '\x5a');
  // The signature is emptied too: checking it would fail on its size.
  const auto resealed = Reseal(genuine, key_, [&](auto& payload) {
    payload.mutable_associated_data_hash()->set_hash(tampered);
    payload.mutable_signature()->clear_sig();
  });
  EXPECT_THAT(
      [&] { designcrypt(Public("writer@example.com"), key_, kLabel, resealed, Transport()); },
      ThrowsInternalError<ClientException>(
          1, 51,
          "designcrypt: associated_data: " + ToHex(digest) + " != " + ToHex(tampered) + "sigmat"));

  // With the digest intact a short signature fails the size check.
  const auto short_signature = Reseal(genuine, key_, [](auto& payload) {
    payload.mutable_signature()->set_sig(std::string(63, 's'));
  });
  EXPECT_THROW(
      designcrypt(Public("writer@example.com"), key_, kLabel, short_signature, Transport()),
      CryptoException);
}

TEST_F(SigncryptTest, PlaintextAndTransportAreCoveredToo) {
  const auto writer = Pair("writer@example.com");
  const auto genuine = signcrypt(writer, key_, kLabel, "x", Transport());
  const auto changed_plaintext =
      Reseal(genuine, key_, [](auto& payload) { payload.set_padded_metadata("y"); });
  EXPECT_THAT(
      [&] { designcrypt(writer.to_public_key(), key_, kLabel, changed_plaintext, Transport()); },
      ThrowsInternalError<ClientException>(1, 51,
                                           ::testing::StartsWith("designcrypt: associated_data")));
  auto other_transport = Transport();
  other_transport.mutable_encryption_kid()->set_generation(4);
  EXPECT_THAT([&] { designcrypt(writer.to_public_key(), key_, kLabel, genuine, other_transport); },
              ThrowsInternalError<ClientException>(
                  1, 51, ::testing::StartsWith("designcrypt: associated_data")));
  EXPECT_THROW(designcrypt(writer.to_public_key(), KeyOf(8), kLabel, genuine, Transport()),
               cake_aes::error);
}

TEST_F(SigncryptTest, MetadataVersionZeroIsRefused) {
  const auto writer = Pair("writer@example.com");
  struct Case {
    std::vector<uint64_t> versions;
    bool present;
    bool refused;
  };
  const Case cases[] = {
      {{}, false, false},    {{}, true, false}, {{1}, true, false},
      {{2, 0}, true, false}, {{0}, true, true}, {{0, 1}, true, true},
  };
  for (const auto& c : cases) {
    email_crypto::SigncryptSigTransport transport = Transport();
    transport.clear_spare_fields();
    if (c.present) transport.mutable_spare_fields();
    for (auto version : c.versions) transport.mutable_spare_fields()->add_uint64s(version);
    const auto ciphertext = signcrypt(writer, key_, kLabel, "x", transport);
    if (c.refused) {
      EXPECT_THAT(
          [&] { designcrypt(writer.to_public_key(), key_, kLabel, ciphertext, transport); },
          ThrowsInternalError<ClientException>(
              16, 0,
              "designcrypt: metadata received with manifest version too old: 0, min version 1"));
    } else {
      EXPECT_EQ(designcrypt(writer.to_public_key(), key_, kLabel, ciphertext, transport), "x");
    }
  }
}

// Items signed by a device whose key has since been rotated away or
// revoked must stay readable.
TEST_F(SigncryptTest, MetadataOpensForEverySignerKeyValidity) {
  users_.AddUser("holder@example.com");
  for (auto validity : {KeyValidity::CURRENT, KeyValidity::PREVIOUS, KeyValidity::INVALID}) {
    testing::SimulatedUser writer;
    writer.device_keys = {validity};
    users_.AddUser("writer@example.com", writer);
    const auto holder = users_.WithSecrets("holder@example.com");
    const auto item =
        schema_test::Parse<email_crypto::SigncryptCiphertextTransport>(encrypt_and_sign_metadata(
            users_.WithSecrets("writer@example.com"), holder, "Work", LabelSigncryptConfig));
    const auto opened = decrypt_and_verify_metadata(users_.Public("writer@example.com"), holder,
                                                    item, LabelSigncryptConfig);
    EXPECT_EQ(opened.plaintext, "Work");
    EXPECT_EQ(opened.signer_key_validity, validity);
    EXPECT_THROW(decrypt_and_verify_metadata(users_.Public("other@example.com"), holder, item,
                                             LabelSigncryptConfig),
                 KeyAccessError);
  }
}

TEST_F(SigncryptTest, MetadataNeedsTheSeedTheTransportNames) {
  testing::SimulatedUser holder;
  holder.seed_generations = 2;
  users_.AddUser("holder@example.com", holder);
  const auto item =
      schema_test::Parse<email_crypto::SigncryptCiphertextTransport>(encrypt_and_sign_metadata(
          users_.WithSecrets("writer@example.com"), users_.WithSecrets("holder@example.com"), "",
          SubjectSigncryptConfig));
  EXPECT_EQ(item.sigmat_transport().encryption_kid().generation(), 2u);

  // The holder's next generation still opens it; a holder that has only
  // the first does not.
  holder.seed_generations = 3;
  users_.AddUser("holder@example.com", holder);
  EXPECT_EQ(decrypt_and_verify_metadata(users_.Public("writer@example.com"),
                                        users_.WithSecrets("holder@example.com"), item,
                                        SubjectSigncryptConfig)
                .plaintext,
            "");
  holder.seed_generations = 1;
  users_.AddUser("holder@example.com", holder);
  EXPECT_THROW(decrypt_and_verify_metadata(users_.Public("writer@example.com"),
                                           users_.WithSecrets("holder@example.com"), item,
                                           SubjectSigncryptConfig),
               KeyAccessError);
}

}  // namespace
}  // namespace jexobase::jxmail
