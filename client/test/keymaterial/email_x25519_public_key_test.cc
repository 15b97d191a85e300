/*
 * Checks how an email X25519 public key is built from a protobuf message, from hex text, from its
 * parts and from a seed, and how it is written back as text. Small helpers make a fixed 34-byte
 * key, cut or pad it to a wanted length and wrap it in a message, so a test states just the field
 * it varies. Text input passes through hex decoding, protobuf parsing and the key length check in
 * that order, and the refusal tests stop it at one stage after another. Errors are matched by
 * their full text or code where these are fixed.
 */
#include "keymaterial/email/email_x25519_public_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/hex.h"
#include "core/proto_serialize.h"
#include "core/protobuf_parse_exception.h"
#include "support/internal_error_matchers.h"
#include "zududur/cpp/crypto_exception.h"

namespace jexobase::jxmail {
namespace {

using testing::HasSubstr;
using testing::Property;
using testing_util::ThrowsInternalError;

// The bytes are 1, 3, then 0xa2 up to 0xc1 at index 33. No two are equal, so a shifted or swapped
// byte breaks a comparison.
jexobox::encryption::asymmetric::PublicKey Key() {
  jexobox::encryption::asymmetric::PublicKey key{};
  key[0] = 1;
  key[1] = 3;
  for (std::size_t i = 2; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xa0 + i);
  return key;
}

// Resizing works both ways: 33 drops the last key byte, 35 appends one 0x07, and 34 gives back the
// bytes of Key() unchanged.
std::string KeyBytes(std::size_t length) {
  const auto key = Key();
  std::string bytes(key.begin(), key.end());
  bytes.resize(length, '\x07');
  return bytes;
}

// The type is a raw number rather than a KeyType, so tests can pass values the enum does not name.
email_crypto::X25519PublicKey Message(uint32_t type, uint32_t generation,
                                      const std::string& key_bytes) {
  email_crypto::X25519PublicKey message;
  message.mutable_kid()->set_key_type(type);
  message.mutable_kid()->set_generation(generation);
  message.mutable_public_key()->set_key(key_bytes);
  return message;
}

// The length in the expected text is the one received, so a key refused for some other size does
// not match.
auto ThrowsLengthError(std::size_t length) {
  return testing::Throws<jexobox::CryptoException>(
      Property(&jexobox::CryptoException::what,
               testing::StrEq("from_string: PublicKey k size is " + std::to_string(length) +
                              ", should be equal to 34")));
}

TEST(EmailX25519PublicKeyTest, FromMessage) {
  const EmailX25519PublicKey key(Message(7, 5, KeyBytes(34)));
  EXPECT_EQ(key.get_public_key(), Key());
  EXPECT_EQ(key.get_generation(), 5u);
  EXPECT_EQ(key.get_key_type(), KeyType::PER_GROUP_EMAIL_SEED);

  // Types this library does not know name no key.
  EXPECT_EQ(EmailX25519PublicKey(Message(8, 5, KeyBytes(34))).get_key_type(), KeyType::NONE);
  EXPECT_EQ(EmailX25519PublicKey(Message(9, 5, KeyBytes(34))).get_key_type(), KeyType::NONE);

  // With no kid set, its fields read as their protobuf defaults. Generation 0 is accepted as it
  // stands and type 0 becomes NONE, so a missing kid is not an error.
  email_crypto::X25519PublicKey no_kid;
  no_kid.mutable_public_key()->set_key(KeyBytes(34));
  const EmailX25519PublicKey from_no_kid(no_kid);
  EXPECT_EQ(from_no_kid.get_generation(), 0u);
  EXPECT_EQ(from_no_kid.get_key_type(), KeyType::NONE);
}

TEST(EmailX25519PublicKeyTest, KeyMustBe34Bytes) {
  EXPECT_THAT([] { EmailX25519PublicKey(Message(2, 1, KeyBytes(33))); }, ThrowsLengthError(33));
  EXPECT_THAT([] { EmailX25519PublicKey(Message(2, 1, KeyBytes(35))); }, ThrowsLengthError(35));
  // The public_key submessage is never set here, so its key reads as an empty string and the
  // refusal names length 0.
  email_crypto::X25519PublicKey no_key;
  no_key.mutable_kid()->set_key_type(2);
  EXPECT_THAT([&] { EmailX25519PublicKey{no_key}; }, ThrowsLengthError(0));
  // This text is valid hex of a valid message, so it passes decoding and parsing and is stopped by
  // the same length check as a message passed directly.
  const std::string text_of_33 = EncodeForExternal(Message(2, 1, KeyBytes(33)));
  EXPECT_THAT([&] { EmailX25519PublicKey{text_of_33}; }, ThrowsLengthError(33));
}

TEST(EmailX25519PublicKeyTest, TextIsHexOfTheMessage) {
  // In the expected text 0a04 opens field 1 with 4 bytes: 0802 is type 2 and 1005 is generation 5.
  // Then 1224 opens field 2 with 36 bytes, which are the two bytes 0a22 and the 34 key bytes.
  const EmailX25519PublicKey key(Key(), 5, KeyType::PER_USER_EMAIL_SEED);
  // kid {1: 2, 2: 5}, then public_key {1: the 34 bytes}.
  EXPECT_EQ(key.serialize(),
            "0a0408021005"
            "1224"
            "0a22" +
                hexEncodeUnchecked(Key()));
  EXPECT_EQ(hexDecodeToString(key.serialize()), protoSerializeToString(key.to_proto()));
  EXPECT_TRUE(key.equals(key.to_proto().kid()));
}

TEST(EmailX25519PublicKeyTest, TextRoundTrip) {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(0x11);
  const EmailSeed seed(SecretKeySeedBase(bytes.data(), bytes.size()), 3,
                       KeyType::PER_GROUP_EMAIL_SEED);
  // Built from a seed, the key takes over the seed's generation and type, which the parsed copy
  // below must still carry.
  const EmailX25519PublicKey original(seed);
  EXPECT_EQ(original.get_public_key(), seed.X25519().PublicKey());

  const EmailX25519PublicKey parsed(original.serialize());
  EXPECT_EQ(parsed.get_public_key(), original.get_public_key());
  EXPECT_EQ(parsed.get_generation(), 3u);
  EXPECT_EQ(parsed.get_key_type(), KeyType::PER_GROUP_EMAIL_SEED);
  // The free parsing function returns the message itself, so the two sides are compared as
  // serialized bytes.
  EXPECT_EQ(parseX25519PublicKey(original.serialize()).SerializeAsString(),
            original.to_proto().SerializeAsString());
}

TEST(EmailX25519PublicKeyTest, BadTextIsRefused) {
  // Three characters cannot form whole bytes, so this fails on length before the message is
  // parsed.
  EXPECT_THAT(
      [] { EmailX25519PublicKey(std::string("0a0")); },
      testing::Throws<std::runtime_error>(Property(
          &std::runtime_error::what, testing::StrEq("attempt to decode odd-length hex string"))));
  EXPECT_THAT([] { EmailX25519PublicKey(std::string("zz")); },
              testing::Throws<std::runtime_error>(
                  Property(&std::runtime_error::what, HasSubstr("invalid hex char: "))));
  // A field with wire type 7 does not parse.
  EXPECT_THAT([] { EmailX25519PublicKey(std::string("0f")); },
              ThrowsInternalError<ProtobufParseException>(
                  6001, 2, "parsing message error: email_crypto.X25519PublicKey"));
}

TEST(EmailX25519PublicKeyTest, SeedWithoutSecretRethrows) {
  // A seed can hold an access error in place of its secret. Building it succeeds; the stored error
  // comes out when the public key has to be derived from it.
  const EmailSeed lacking(KeyAccessError(50000, "not received yet"), 6,
                          KeyType::PER_USER_EMAIL_SEED);
  EXPECT_THAT([&] { EmailX25519PublicKey{lacking}; },
              ThrowsInternalError<KeyAccessError>(50000, 25, "not received yet"));
}

}  // namespace
}  // namespace jexobase::jxmail
