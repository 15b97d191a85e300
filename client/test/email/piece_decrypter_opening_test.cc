#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "email/piece_decrypter.h"
#include "email/test_manifest_builder.h"
#include "email/test_manifest_opening.h"
#include "keymaterial/email/email_kid.h"
#include "keymaterial/email/key_type.h"
#include "support/internal_error_matchers.h"
#include "util/crypto_utils.h"
#include "zududur/cpp/cake/whole_string.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/key_access_error.h"

namespace jexobase::jxmail::manifest_test {
namespace {

using ::testing::HasSubstr;
using testing_util::ThrowsInternalError;

ManifestEntry EntryOf(const std::string& key, const std::string& hash) {
  ManifestEntry entry;
  entry.piece_key.assign(key.begin(), key.end());
  std::copy(hash.begin(), hash.end(), entry.ciphertext_hash.begin());
  return entry;
}

class PieceDecrypterOpeningTest : public ::testing::Test {
 protected:
  PieceDecrypterOpeningTest()
      : readers_(Readers()),
        bob_(readers_.WithSecrets(kReader)),
        bob_public_(readers_.Public(kReader)) {
    builder_.Recipients({OpenableBy(bob_public_), {"carol@example.com"}});
  }

  std::unique_ptr<PieceDecrypter> OpenAsBob(const Reading& reading = {}) {
    return Open(builder_, builder_.Build(), bob_, reading);
  }

  testing::SimulatedEmailUsers readers_;
  EmailEntityWithSecrets bob_;
  EmailEntity bob_public_;
  TestManifestBuilder builder_;
};

// Versions below 22 seal their boxes with the cake form under the signed or
// unsigned manifest label, 22 with the shared-key box; version 20 carries
// the HMAC recipient commitment that the sender's own reading checks.
TEST_F(PieceDecrypterOpeningTest, EachVersionOpensForARecipientAndForTheSendersOwnCopy) {
  const std::vector<ManifestEntry> entries{
      EntryOf(crypto_utils::MakeRandomByteStr(32), crypto_utils::MakeRandomByteStr(32)),
      EntryOf(crypto_utils::MakeRandomByteStr(32), crypto_utils::MakeRandomByteStr(32))};
  const EmailEntityWithSecrets alice = builder_.Users().WithSecrets(kSigner);
  builder_
      .Recipients({OpenableBy(bob_public_),
                   OpenableBy(builder_.Users().Public(kSigner)),
                   {"carol@example.com"}})
      .Entries(entries);
  for (uint64_t version : {20, 21, 22}) {
    for (bool is_signed : {true, false}) {
      SCOPED_TRACE(std::to_string(version) + (is_signed ? " signed" : " unsigned"));
      TestManifestBuilder builder = builder_;
      builder.Version(version);
      if (!is_signed) builder.Unsigned();
      const auto transport = builder.Build();

      const auto for_bob = Open(builder, transport, bob_);
      ASSERT_EQ(for_bob->Size(), 2u);
      const auto opened = for_bob->GetManifestEntries();
      for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(opened[i].piece_key, entries[i].piece_key);
        EXPECT_EQ(opened[i].ciphertext_hash, entries[i].ciphertext_hash);
      }
      EXPECT_TRUE(for_bob->VerificationStatus().verified_recipient_resolutions.empty());

      const auto for_alice = Open(builder, transport, alice, {MailboxType::OUTGOING});
      EXPECT_EQ(for_alice->Size(), 2u);
      // Only a signed commitment binds the recipients: the HMAC of version
      // 20 is keyed by the copy's own field.
      EXPECT_EQ(for_alice->VerificationStatus().verified_recipient_resolutions.size(),
                is_signed && version >= 21 ? 3u : 0u);
    }
  }
}

TEST_F(PieceDecrypterOpeningTest, AManifestWithoutEntriesOpens) {
  const auto decrypter = OpenAsBob();
  EXPECT_EQ(decrypter->Size(), 0u);
  EXPECT_TRUE(decrypter->GetManifestEntries().empty());
}

TEST_F(PieceDecrypterOpeningTest, AReaderWithoutItsOwnBoxFailsEvenWhenItsAddressIsThere) {
  const std::string expected =
      "CreatePieceDecrypter: no matching box to decrypt manifest for " + bob_.printf();
  // bob's address in a box of another entity.
  builder_.Recipients({{kReader}, {"carol@example.com"}});
  EXPECT_THAT([&] { OpenAsBob(); }, ThrowsInternalError<ClientException>(50006, 166, expected));
  // bob as the From address of an unsigned message.
  builder_.Unsigned().Sender(kReader);
  EXPECT_THAT(
      [&] {
        OpenAsBob({MailboxType::OUTGOING, std::vector<EmailEntity>{bob_public_}});
      },
      ThrowsInternalError<ClientException>(50006, 166, expected));
}

TEST_F(PieceDecrypterOpeningTest, OnlyTheFirstBoxForTheReaderIsTried) {
  auto transport = builder_.Build();
  auto* boxes = transport.mutable_recipient_boxes()->mutable_boxes();
  ASSERT_EQ(boxes->Get(0).recipient_email_address().email(), kReader);
  // A copy of bob's box in front, naming a seed generation bob does not hold.
  *boxes->Add() = boxes->Get(0);
  boxes->SwapElements(0, boxes->size() - 1);
  boxes->SwapElements(1, boxes->size() - 1);
  *boxes->Mutable(0)->mutable_recipient_encryption_kid() =
      MakeEmailKid(KeyType::PER_USER_EMAIL_SEED, 2);
  ASSERT_EQ(boxes->Get(1).recipient_email_address().email(), kReader);

  EXPECT_THROW(Open(builder_, transport, bob_), KeyAccessError);
  boxes->DeleteSubrange(0, 1);
  EXPECT_NO_THROW(Open(builder_, transport, bob_));
}

TEST_F(PieceDecrypterOpeningTest, ASignatureInTheKeyBoxMustMatchWhetherTheMessageIsSigned) {
  const std::string tail = "corrupt manifest: these values should match";
  builder_.KeyBoxSignature(false);
  EXPECT_THAT(
      [&] { OpenAsBob(); },
      ThrowsInternalError<ClientException>(
          1, 51,
          "CreatePieceDecrypter: box_has_signature: false manifest_has_sender: true" + tail));
  builder_.Unsigned().KeyBoxSignature(true);
  EXPECT_THAT(
      [&] { OpenAsBob(); },
      ThrowsInternalError<ClientException>(
          1, 51,
          "CreatePieceDecrypter: box_has_signature: true manifest_has_sender: false" + tail));
}

TEST_F(PieceDecrypterOpeningTest, AManifestThatDoesNotDecryptUnderTheBoxedKeyFails) {
  const cake_aes::Key other_key = cake_aes::generate_key();
  const std::string under_other_key = cake_aes::encrypt(other_key, "a manifest");
  for (const std::string& ciphertext :
       {under_other_key, under_other_key.substr(0, under_other_key.size() - 1),
        std::string("short")}) {
    SCOPED_TRACE(ciphertext.size());
    std::string cake_error;
    try {
      cake_aes::decrypt(cake_aes::generate_key(), ciphertext);
    } catch (const cake_aes::error& e) {
      cake_error = e.what();
    }
    ASSERT_FALSE(cake_error.empty());
    builder_.ManifestCiphertext(ciphertext);
    EXPECT_THAT([&] { OpenAsBob(); },
                ThrowsInternalError<ClientException>(
                    1, 51, "CreatePieceDecrypter: Failed to decrypt cake manifest: " + cake_error));
  }
}

TEST_F(PieceDecrypterOpeningTest, KeysOfTheWrongLengthAreRefused) {
  using Transport = email_crypto::ManifestCiphertextTransport;
  const std::vector<std::pair<std::string, std::function<void(Transport&)>>> edits{
      {"ephemeral key",
       [](Transport& t) {
         t.mutable_ephemeral_sender_public_encryption_key()->mutable_key()->push_back('\0');
       }},
      {"reader's box key",
       [](Transport& t) {
         t.mutable_recipient_boxes()
             ->mutable_boxes(0)
             ->mutable_recipient_public_encryption_key()
             ->mutable_key()
             ->pop_back();
       }},
  };
  for (bool is_signed : {true, false}) {
    for (const auto& [name, edit] : edits) {
      SCOPED_TRACE(name + (is_signed ? " signed" : " unsigned"));
      TestManifestBuilder builder = builder_;
      if (!is_signed) builder.Unsigned();
      auto transport = builder.Build();
      edit(transport);
      EXPECT_THAT([&] { Open(builder, transport, bob_); },
                  ::testing::ThrowsMessage<ClientException>(HasSubstr("should be 34")));
    }
  }
}

// A box opens only under the signer key the chain holds for the kid, and
// its signature is checked under that key, never under the key the
// transport carries.
TEST_F(PieceDecrypterOpeningTest, ABoxSignedByAnotherKeyThanTheResolvedSignersFails) {
  // An outside reader's box has no chain access token, so only the box
  // ties the message to the signer.
  const std::array<uint8_t, 32> seed_bytes{7};
  const auto carol = EmailEntityWithSecrets::ExternalPlaintextEntity(
      NormalizedJxmailAddress("carol@outside.example"),
      SecretKeySeedBase(seed_bytes.data(), seed_bytes.size()));
  builder_.Recipients({OpenableBy(carol), OpenableBy(bob_public_)});
  const SigningKeyPair forger = builder_.Users().DeviceKeyPair(kSigner, 5);
  const auto transport = builder_.Build();
  EXPECT_NO_THROW(Open(builder_, transport, carol));
  EXPECT_THROW(Open(builder_, transport, carol,
                    {MailboxType::INCOMING, std::nullopt,
                     SignerWithKey(builder_, forger.PublicKey(), KeyValidity::CURRENT)}),
               jexobox::CryptoException);

  // Everything but the box signature is the signer's own.
  builder_.ForgedBoxSignature(forger);
  const auto forged = builder_.Build();
  EXPECT_THROW(Open(builder_, forged, carol), jexobox::CryptoException);
  EXPECT_THROW(Open(builder_, forged, bob_), jexobox::CryptoException);
}

TEST_F(PieceDecrypterOpeningTest, AStrangerSigningForAUsersAddressFailsValidation) {
  builder_.Sender("boss@example.com");
  EXPECT_THAT(
      [&] {
        OpenAsBob(
            {MailboxType::INCOMING, std::vector<EmailEntity>{TestEntity("boss@example.com")}});
      },
      ::testing::ThrowsMessage<ClientException>(HasSubstr(
          "signer: alice@example.com is not a current delegate member for: boss@example.com")));
}

TEST_F(PieceDecrypterOpeningTest, AnUnparsableTransportFails) {
  EXPECT_THAT(
      [&] {
        CreatePieceDecrypter("\xff\xff", NormalizedJxmailAddress(kSigner), {}, std::nullopt, bob_,
                             "", DecryptOptions{MailboxType::INCOMING});
      },
      ::testing::ThrowsMessage<InternalError>(
          HasSubstr("parsing message error: email_crypto.ManifestCiphertextTransport")));
}

}  // namespace
}  // namespace jexobase::jxmail::manifest_test
