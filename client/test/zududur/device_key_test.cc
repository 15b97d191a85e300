#include "zududur/cpp/device_key.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/device_key.pb.h"
#include "core/old_device_key_exception.h"
#include "core/protobuf_parse_exception.h"
#include "support/freed_memory_watch.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/public_key_hex.h"
#include "zududur/cpp/signing_key_verifying_only.h"
#include "zududur/hex_for_tests.h"
#include "zududur/key_test_support.h"

namespace jexobase {
namespace {

using jexobox::CryptoException;
using key_test::Pattern32;
using toolkit_test::ToHex;

const std::string kContext = "Jexobase-1-Test-Sig-DeviceKey";

std::vector<uint8_t> ToBytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::string Slice(const std::vector<uint8_t>& v, std::size_t offset, std::size_t size) {
  return std::string(v.begin() + offset, v.begin() + offset + size);
}

// The record of a key, as the client.DeviceKey message reads it back.
client::DeviceKey RecordOf(const DeviceKey& key) {
  client::DeviceKey record;
  const std::vector<uint8_t> bytes = key.Serialize();
  EXPECT_TRUE(record.ParseFromString(std::string(bytes.begin(), bytes.end())));
  return record;
}

std::vector<uint8_t> Wire(const client::DeviceKey& record) {
  return ToBytes(record.SerializeAsString());
}

// ---- stored form ----

TEST(DeviceKeyTest, SerializeWritesTheFourKeysIn176Bytes) {
  const DeviceKey key = DeviceKey::KeyGen();
  const std::vector<uint8_t> bytes = key.Serialize();
  ASSERT_EQ(bytes.size(), 176u);
  EXPECT_EQ(ToHex(Slice(bytes, 0, 2)), "0a22");
  EXPECT_EQ(ToHex(Slice(bytes, 36, 2)), "1242");
  EXPECT_EQ(ToHex(Slice(bytes, 104, 2)), "1a22");
  EXPECT_EQ(ToHex(Slice(bytes, 140, 2)), "2222");
  EXPECT_EQ(ToHex(Slice(bytes, 2, 34)), ToHex(key.PublicSigningKey()));
  EXPECT_EQ(ToHex(Slice(bytes, 38, 2)), "0102");
  EXPECT_EQ(ToHex(Slice(bytes, 106, 34)), ToHex(key.PublicEncryptionKey()));
  EXPECT_EQ(ToHex(Slice(bytes, 142, 2)), "0104");
  // The Ed25519 secret key ends with its public key.
  EXPECT_EQ(ToHex(Slice(bytes, 40 + 32, 32)), ToHex(key.PublicSigningKey()).substr(4));
}

TEST(DeviceKeyTest, ParseOfSerializeGivesTheSameKey) {
  const DeviceKey key = DeviceKey::KeyGen();
  const std::vector<uint8_t> bytes = key.Serialize();
  const DeviceKey back = DeviceKey::Parse(bytes);
  EXPECT_EQ(back.Serialize(), bytes);  // all four parts, private halves included
  EXPECT_TRUE(back.PublicSigningKey() == key.PublicSigningKey());
  EXPECT_TRUE(back.PublicEncryptionKey() == key.PublicEncryptionKey());

  // The parsed key works: it signs for the original's public key and agrees
  // on the same shared key.
  const std::array<uint8_t, 32> hash = Pattern32(3);
  EXPECT_NO_THROW(key.Verify(kContext, hash, back.Sign(kContext, hash)));
  const DeviceKey peer = DeviceKey::KeyGen();
  EXPECT_TRUE(back.DiffieHellmanExchange(peer.PublicEncryptionKey()) ==
              key.DiffieHellmanExchange(peer.PublicEncryptionKey()));
}

TEST(DeviceKeyTest, SpareFieldsOfAStoredRecordAreAcceptedAndDropped) {
  const DeviceKey key = DeviceKey::KeyGen();
  client::DeviceKey record = RecordOf(key);
  record.mutable_spare_fields_broken_do_not_use()->add_strings("later");
  record.set_spare_bytes("xyz");
  const DeviceKey back = DeviceKey::Parse(Wire(record));
  EXPECT_EQ(back.Serialize(), key.Serialize());
}

// ---- refused records ----

struct Refusal {
  std::string name;
  std::function<void(client::DeviceKey&)> change;
  int code;             // CryptoException code
  std::string message;  // what() of the CryptoException, empty: not compared
};

TEST(DeviceKeyTest, RecordsWithAWrongFieldAreRefusedInFieldOrder) {
  const client::DeviceKey good = RecordOf(DeviceKey::KeyGen());
  auto flip = [](std::string* field, std::size_t index, char value) { (*field)[index] = value; };
  const std::vector<Refusal> cases = {
      {"65-byte Ed25519 private key, everything else bad too",
       [](client::DeviceKey& r) {
         r.mutable_signing_private_key()->pop_back();
         r.clear_signing_public_key();
         r.clear_encryption_private_key();
       },
       31, "from_string: PrivateKey k size is 65, should be equal to 66"},
      {"only field 2",
       [](client::DeviceKey& r) {
         r.clear_signing_public_key();
         r.clear_encryption_public_key();
         r.clear_encryption_private_key();
       },
       31, "from_string: PublicKey k size is 0, should be equal to 34"},
      {"35-byte Ed25519 public key",
       [](client::DeviceKey& r) { r.mutable_signing_public_key()->push_back('\0'); }, 31,
       "from_string: PublicKey k size is 35, should be equal to 34"},
      {"33-byte X25519 private key",
       [](client::DeviceKey& r) { r.mutable_encryption_private_key()->pop_back(); }, 31,
       "from_string: PrivatKey k size is 33, should be equal to 34"},
      {"present but empty X25519 public key",
       [](client::DeviceKey& r) { r.set_encryption_public_key(""); }, 31,
       "from_string: PublicKey k size is 0, should be equal to 34"},
      {"Ed25519 private key with the public type byte",
       [&](client::DeviceKey& r) { flip(r.mutable_signing_private_key(), 1, 1); }, 24, ""},
      {"Ed25519 private key with version 2",
       [&](client::DeviceKey& r) { flip(r.mutable_signing_private_key(), 0, 2); }, 23, ""},
      {"Ed25519 public key with the X25519 type byte",
       [&](client::DeviceKey& r) { flip(r.mutable_signing_public_key(), 1, 3); }, 24, ""},
      {"X25519 halves swapped",
       [](client::DeviceKey& r) {
         const std::string pub = r.encryption_public_key();
         r.set_encryption_public_key(r.encryption_private_key());
         r.set_encryption_private_key(pub);
       },
       24, ""},
      {"X25519 public key with version 0",
       [&](client::DeviceKey& r) { flip(r.mutable_encryption_public_key(), 0, 0); }, 23, ""},
      {"old record whose signing public key has a wrong type byte",
       [&](client::DeviceKey& r) {
         flip(r.mutable_signing_public_key(), 1, 2);
         r.clear_encryption_public_key();
         r.clear_encryption_private_key();
       },
       24, ""},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    client::DeviceKey record = good;
    c.change(record);
    try {
      DeviceKey::Parse(Wire(record));
      ADD_FAILURE() << "accepted";
    } catch (const CryptoException& e) {
      EXPECT_EQ(e.code(), c.code);
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
}

// A stored record may be corrupted: a byte flipped in any half of either
// pair leaves a private key that does not make its public key, and no key
// parses from it.
TEST(DeviceKeyTest, AFlippedByteInAnyHalfOfEitherPairIsRefused) {
  const DeviceKey key = DeviceKey::KeyGen();
  const client::DeviceKey good = RecordOf(key);
  using Field = std::string* (client::DeviceKey::*)();
  struct Flip {
    std::string name;
    Field field;
    std::size_t index;  // in the typed field, past its version and type bytes
  };
  const std::vector<Flip> flips = {
      {"Ed25519 seed, first byte", &client::DeviceKey::mutable_signing_private_key, 2},
      {"Ed25519 seed, last byte", &client::DeviceKey::mutable_signing_private_key, 33},
      {"Ed25519 public key within the private key", &client::DeviceKey::mutable_signing_private_key,
       65},
      {"Ed25519 public key, first byte", &client::DeviceKey::mutable_signing_public_key, 2},
      {"Ed25519 public key, last byte", &client::DeviceKey::mutable_signing_public_key, 33},
      {"X25519 private key, first byte", &client::DeviceKey::mutable_encryption_private_key, 2},
      {"X25519 private key, last byte", &client::DeviceKey::mutable_encryption_private_key, 33},
      {"X25519 public key, first byte", &client::DeviceKey::mutable_encryption_public_key, 2},
      {"X25519 public key, last byte", &client::DeviceKey::mutable_encryption_public_key, 33},
  };
  for (const Flip& flip : flips) {
    SCOPED_TRACE(flip.name);
    client::DeviceKey record = good;
    std::string& field = *(record.*flip.field)();
    field[flip.index] = static_cast<char>(field[flip.index] ^ 0xff);
    try {
      DeviceKey::Parse(Wire(record));
      ADD_FAILURE() << "accepted";
    } catch (const CryptoException& e) {
      EXPECT_EQ(e.code(), 8);
      EXPECT_EQ(std::string(e.what()), "from_string: a private key does not make its public key");
    }
  }
  EXPECT_EQ(DeviceKey::Parse(Wire(good)).Serialize(), key.Serialize());
}

TEST(DeviceKeyTest, RecordWithoutX25519PrivateKeyIsAnOldDeviceKey) {
  client::DeviceKey record = RecordOf(DeviceKey::KeyGen());
  record.clear_encryption_private_key();
  record.clear_encryption_public_key();
  // As a message the record is fine: the key parser is what refuses it.
  client::DeviceKey message;
  ASSERT_TRUE(message.ParseFromArray(Wire(record).data(), static_cast<int>(Wire(record).size())));
  EXPECT_FALSE(message.has_encryption_private_key());
  EXPECT_EQ(message.signing_private_key(), record.signing_private_key());
  try {
    DeviceKey::Parse(Wire(record));
    ADD_FAILURE() << "accepted";
  } catch (const OldDeviceKeyException& e) {
    EXPECT_EQ(e.get_error_code(), 2);
    EXPECT_EQ(e.get_ext_code(), 15);
    EXPECT_EQ(e.get_error_msg(), "OldDeviceKeyException");
  }
  // Field 3 alone does not make it a current record.
  record = RecordOf(DeviceKey::KeyGen());
  record.clear_encryption_private_key();
  EXPECT_THROW(DeviceKey::Parse(Wire(record)), OldDeviceKeyException);
}

TEST(DeviceKeyTest, UnparsableBytesAreAProtobufParseError) {
  const std::vector<std::vector<uint8_t>> inputs = {
      {0x0a, 0x22, 0x01},  // length past the end
      {0x00},              // field number 0
      {0x0a},              // tag without a length
  };
  for (const auto& bytes : inputs) {
    try {
      DeviceKey::Parse(bytes);
      ADD_FAILURE() << "parsed " << ToHex(bytes);
    } catch (const ProtobufParseException& e) {
      EXPECT_EQ(e.get_error_code(), 6001);
      EXPECT_EQ(e.get_error_msg(), "parsing message error: client.DeviceKey");
    }
  }
  // No bytes at all: a record without any field.
  EXPECT_THROW(DeviceKey::Parse({}), CryptoException);
}

// ---- operations ----

// Parsing copies the private keys into the record's strings. Whatever the
// outcome (a key, a malformed record, a field that comes twice), no freed
// memory may still hold them.
TEST(DeviceKeyTest, ParseLeavesNoPrivateKeyInFreedMemory) {
  if (!testing_util::FreedMemoryWatch::Available()) {
    GTEST_SKIP() << "needs a sanitizer runtime's free hook";
  }
  const DeviceKey key = DeviceKey::KeyGen();
  const std::vector<uint8_t> good = key.Serialize();
  // The secret halves of the two private keys (after their version and type
  // bytes): field 2 starts at 36, field 4 at 140.
  const std::vector<std::vector<uint8_t>> secrets = {
      std::vector<uint8_t>(good.begin() + 40, good.begin() + 72),
      std::vector<uint8_t>(good.begin() + 144, good.begin() + 176),
  };

  auto with = [&](std::vector<uint8_t> bytes, const std::vector<uint8_t>& tail) {
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
  };
  std::vector<uint8_t> longer_field_2 = {0x12, 100};
  longer_field_2.resize(102, 0x5a);
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> records = {
      {"valid", good},
      {"cut inside field 4", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"bad tag after the keys", with(good, {0x07})},
      {"length past the end after the keys", with(good, {0x2a, 0x7f})},
      {"field 2 again, longer", with(good, longer_field_2)},
      {"field 4 again, longer",
       with(good, {0x22, 0x23, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                   0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"fields 1 and 2 only", std::vector<uint8_t>(good.begin(), good.begin() + 104)},
  };
  for (const auto& [name, bytes] : records) {
    SCOPED_TRACE(name);
    testing_util::FreedMemoryWatch watch(secrets);
    try {
      DeviceKey::Parse(bytes);
    } catch (const std::exception&) {
    }
    EXPECT_EQ(watch.Hits(), 0);
  }
}

TEST(DeviceKeyTest, SignsAndVerifiesUnderItsPublicSigningKey) {
  const DeviceKey key = DeviceKey::KeyGen();
  const std::array<uint8_t, 32> hash = Pattern32(11);
  const jexobox::signing::DetachedSig sig = key.Sign(kContext, hash);
  EXPECT_NO_THROW(key.Verify(kContext, hash, sig));
  EXPECT_NO_THROW(SigningKeyVerifyingOnly(key.PublicSigningKey()).Verify(kContext, hash, sig));
  EXPECT_THROW(key.Verify("another context", hash, sig), CryptoException);
  EXPECT_THROW(DeviceKey::KeyGen().Verify(kContext, hash, sig), CryptoException);
}

TEST(DeviceKeyTest, TwoDeviceKeysAgreeOnASharedKey) {
  const DeviceKey a = DeviceKey::KeyGen();
  const DeviceKey b = DeviceKey::KeyGen();
  EXPECT_TRUE(a.DiffieHellmanExchange(b.PublicEncryptionKey()) ==
              b.DiffieHellmanExchange(a.PublicEncryptionKey()));
}

TEST(DeviceKeyTest, DeriveSymmetricKeyIsHmacKeyedWithTheStoredX25519PrivateKey) {
  const DeviceKey key = DeviceKey::KeyGen();
  const std::vector<uint8_t> bytes = key.Serialize();
  const std::string private_key = Slice(bytes, 142, 34);  // field 4, typed form
  const std::string context = "Ymgevikc-7-UgjwuiNtui-VGE-JDTppd";
  std::array<uint8_t, 32> expected{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), private_key.data(), static_cast<int>(private_key.size()),
       reinterpret_cast<const uint8_t*>(context.data()), context.size(), expected.data(), &len);
  EXPECT_EQ(ToHex(key.DeriveSymmetricKey(context)), ToHex(expected));
  EXPECT_NE(ToHex(key.DeriveSymmetricKey(context + "x")), ToHex(expected));
}

TEST(DeviceKeyTest, PublicFormsAndIndependentPairs) {
  const DeviceKey key = DeviceKey::KeyGen();
  EXPECT_EQ(key.PublicSigningKeyHex(), ToHex(key.PublicSigningKey()));
  EXPECT_EQ(key.PublicSigningKeyHex().substr(0, 4), "0101");
  EXPECT_EQ(key.PublicSigningKeySecurityCode(), SecurityCode(key.PublicSigningKey()));
  EXPECT_EQ(ToHex(key.PublicEncryptionKey()).substr(0, 4), "0103");

  // The encryption pair is its own random pair, not the converted signing pair.
  EXPECT_FALSE(key.PublicEncryptionKey() ==
               SigningKeyVerifyingOnly(key.PublicSigningKey()).ConvertToEncryptionPublicKey());
  const DeviceKey other = DeviceKey::KeyGen();
  EXPECT_FALSE(other.PublicSigningKey() == key.PublicSigningKey());
  EXPECT_FALSE(other.PublicEncryptionKey() == key.PublicEncryptionKey());
}

TEST(DeviceKeyTest, CopiesAreEqualAndIndependent) {
  DeviceKey a = DeviceKey::KeyGen();
  const DeviceKey copy = a;
  EXPECT_EQ(copy.Serialize(), a.Serialize());
  a = DeviceKey::KeyGen();
  EXPECT_NE(copy.Serialize(), a.Serialize());
}

}  // namespace
}  // namespace jexobase
