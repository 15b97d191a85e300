#include "keymaterial/email/email_kid.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <utility>

#include "keymaterial/email/device_signing_public_key.h"
#include "keymaterial/email/email_seed.h"
#include "keymaterial/email/email_x25519_public_key.h"

namespace jexobase::jxmail {
namespace {

SecretKeySeedBase Seed() {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(0x5a);
  return SecretKeySeedBase(bytes.data(), bytes.size());
}

email_crypto::EmailKID Kid(uint32_t type, uint32_t generation) {
  email_crypto::EmailKID kid;
  kid.set_key_type(type);
  kid.set_generation(generation);
  return kid;
}

email_crypto::EmailKID TypeOnly(uint32_t type) {
  email_crypto::EmailKID kid;
  kid.set_key_type(type);
  return kid;
}

email_crypto::EmailKID WithSpareBytes(email_crypto::EmailKID kid) {
  kid.set_spare_bytes("x");
  return kid;
}

// Present but holding nothing: still an extension the record does not know.
email_crypto::EmailKID WithEmptySpareFields(email_crypto::EmailKID kid) {
  kid.mutable_spare_fields();
  return kid;
}

// {2, 3} followed by field 5 = 7, which the schema does not define.
email_crypto::EmailKID WithUnknownField() {
  email_crypto::EmailKID kid;
  EXPECT_TRUE(kid.ParseFromString(std::string("\x08\x02\x10\x03\x28\x07", 6)));
  return kid;
}

using KidMatcher = std::function<bool(KeyType, uint32_t, const email_crypto::EmailKID&)>;

// The same rule holds for seeds and for public keys.
const std::pair<const char*, KidMatcher> kRecords[] = {
    {"EmailSeed",
     [](KeyType type, uint32_t generation, const email_crypto::EmailKID& kid) {
       return EmailSeed(Seed(), generation, type).equals(kid);
     }},
    {"EmailX25519PublicKey",
     [](KeyType type, uint32_t generation, const email_crypto::EmailKID& kid) {
       return EmailX25519PublicKey(EmailSeed(Seed(), generation, type)).equals(kid);
     }},
};

TEST(EmailKidTest, EncryptionKeyRecordsMatchTheirOwnIdOnly) {
  const auto per_user = KeyType::PER_USER_EMAIL_SEED;
  struct Case {
    const char* name;
    KeyType type;
    uint32_t generation;
    email_crypto::EmailKID kid;
    bool matches;
  } cases[] = {
      {"same id", per_user, 3, Kid(2, 3), true},
      {"other generation", per_user, 3, Kid(2, 4), false},
      {"other type", per_user, 3, Kid(7, 3), false},
      {"generation 0 written", per_user, 0, Kid(2, 0), true},
      {"generation 0 absent", per_user, 0, TypeOnly(2), true},
      {"generation absent, record 1", per_user, 1, TypeOnly(2), false},
      {"spare bytes", per_user, 3, WithSpareBytes(Kid(2, 3)), false},
      {"empty spare fields", per_user, 3, WithEmptySpareFields(Kid(2, 3)), false},
      {"unknown field", per_user, 3, WithUnknownField(), true},
      {"empty id, NONE record", KeyType::NONE, 0, email_crypto::EmailKID(), true},
  };
  for (const auto& [record, matches] : kRecords) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(record) + ": " + c.name);
      EXPECT_EQ(matches(c.type, c.generation, c.kid), c.matches);
    }
  }
}

email_crypto::SigningKID SigningKid(email_crypto::EmailKID kid, const std::string& device) {
  email_crypto::SigningKID signing_kid;
  *signing_kid.mutable_kid() = std::move(kid);
  signing_kid.set_device_id(device);
  return signing_kid;
}

TEST(EmailKidTest, DeviceSigningKeyMatchesDeviceKindGenerationAndId) {
  const jexobox::signing::PublicKey key{};
  const DeviceSigningPublicKey generation_2(JBDeviceID("device-a"), 2, key, KeyValidity::CURRENT);
  const DeviceSigningPublicKey generation_0(JBDeviceID("device-a"), 0, key, KeyValidity::CURRENT);
  const DeviceSigningPublicKey no_device(JBDeviceID(), 1, key, KeyValidity::CURRENT);

  email_crypto::SigningKID spare = SigningKid(Kid(1, 2), "device-a");
  spare.set_spare_bytes("x");
  email_crypto::SigningKID no_kid;
  no_kid.set_device_id("device-a");
  email_crypto::SigningKID no_device_id;
  *no_device_id.mutable_kid() = Kid(1, 1);

  struct Case {
    const char* name;
    const DeviceSigningPublicKey& record;
    email_crypto::SigningKID kid;
    bool matches;
  } cases[] = {
      {"same id", generation_2, SigningKid(Kid(1, 2), "device-a"), true},
      {"other device", generation_2, SigningKid(Kid(1, 2), "device-b"), false},
      {"other generation", generation_2, SigningKid(Kid(1, 3), "device-a"), false},
      {"per-user key type", generation_2, SigningKid(Kid(2, 2), "device-a"), false},
      {"generation 0 absent", generation_0, SigningKid(TypeOnly(1), "device-a"), true},
      {"generation 0 written", generation_0, SigningKid(Kid(1, 0), "device-a"), true},
      {"no key id", generation_0, no_kid, false},
      {"spare bytes", generation_2, spare, false},
      {"spare in the key id", generation_2, SigningKid(WithEmptySpareFields(Kid(1, 2)), "device-a"),
       false},
      {"empty device id written", no_device, SigningKid(Kid(1, 1), ""), true},
      {"device id absent", no_device, no_device_id, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.record.equals(c.kid), c.matches);
  }
  EXPECT_EQ(generation_2.get_kid().device_id(), "device-a");
  EXPECT_EQ(generation_2.get_kid().kid().key_type(), 1u);
  EXPECT_EQ(generation_2.get_kid().kid().generation(), 2u);
}

}  // namespace
}  // namespace jexobase::jxmail
