#include "keymaterial/email/email_seed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>

#include "support/internal_error_matchers.h"
#include "support/reference_session_key.h"

namespace jexobase::jxmail {
namespace {

using testing_util::ThrowsInternalError;

constexpr std::array<uint8_t, 32> kZeroSalt{};
const std::string kPerUserX25519 = "Jexobase-2-ClientOnly-KDF-PerUserEmailX25519";
const std::string kPerGroupX25519 = "Jexobase-3-ClientOnly-KDF-PerGroupApplication0_X25519";
const std::string kRandomization = "Jexobase-2-ClientOnly-KDF-PerUserEmailRandomizationSeed";

std::array<uint8_t, 32> SeedBytes() {
  std::array<uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  return bytes;
}

SecretKeySeedBase Seed() { return SecretKeySeedBase(SeedBytes().data(), SeedBytes().size()); }

KeyAccessError Lacking() { return KeyAccessError(50003, "seed of generation 4 not held"); }

// HKDF-SHA-256 of the seed bytes, salted with 32 zero bytes, the label as info.
std::array<uint8_t, 32> ExpectedKey(const std::string& label) {
  const auto seed = SeedBytes();
  return testing::ReferenceHkdfSha256(seed.data(), seed.size(), kZeroSalt, label);
}

// The encoded X25519 public key (1, 3, then 32 bytes) of the key pair that
// libsodium's seeded key generation makes from the derived key.
jexobox::encryption::asymmetric::PublicKey ExpectedX25519(const std::string& label) {
  const auto derived = ExpectedKey(label);
  std::array<uint8_t, crypto_box_PUBLICKEYBYTES> pk{};
  std::array<uint8_t, crypto_box_SECRETKEYBYTES> sk{};
  EXPECT_EQ(crypto_box_seed_keypair(pk.data(), sk.data(), derived.data()), 0);
  jexobox::encryption::asymmetric::PublicKey encoded{};
  encoded[0] = 1;
  encoded[1] = 3;
  std::copy(pk.begin(), pk.end(), encoded.begin() + 2);
  return encoded;
}

bool SameBytes(const jexobox::encryption::symmetric::SecretKey& key,
               const std::array<uint8_t, 32>& expected) {
  return std::equal(key.begin(), key.end(), expected.begin());
}

TEST(EmailSeedTest, ConstructorsSetGenerationAndType) {
  raradiver::v1::PerUserKeyGeneration per_user;
  per_user.set_generation(4);
  raradiver::v1::PerGroupKeyGeneration per_group;
  per_group.set_generation(9);
  struct Case {
    const char* name;
    EmailSeed seed;
    uint32_t generation;
    KeyType type;
  } cases[] = {
      {"per-user", EmailSeed(Seed(), per_user), 4, KeyType::PER_USER_EMAIL_SEED},
      {"per-group", EmailSeed(Seed(), per_group), 9, KeyType::PER_GROUP_EMAIL_SEED},
      {"plaintext", EmailSeed::PlaintextSeed(Seed()), 1, KeyType::EXTERNAL_PLAINTEXT},
      {"password", EmailSeed::PasswordSeed(Seed()), 1, KeyType::EXTERNAL_PASSWORD_ENCRYPTED},
      {"explicit", EmailSeed(Seed(), 0, KeyType::CSMS), 0, KeyType::CSMS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.seed.get_key_generation(), c.generation);
    EXPECT_EQ(c.seed.get_key_type(), c.type);
    EXPECT_EQ(c.seed.get_kid().key_type(), static_cast<uint32_t>(c.type));
    EXPECT_EQ(c.seed.get_kid().generation(), c.generation);
    EXPECT_NO_THROW(c.seed.throw_if_invalid());
    EXPECT_EQ(c.seed.get_seed_or_throw().Seed(), Seed().Seed());
  }
}

TEST(EmailSeedTest, X25519PairIsDerivedWithHkdfUnderTheKindsLabel) {
  const auto per_user = ExpectedX25519(kPerUserX25519);
  const auto per_group = ExpectedX25519(kPerGroupX25519);
  ASSERT_NE(per_user, per_group);
  EXPECT_EQ(EmailSeed(Seed(), 1, KeyType::PER_GROUP_EMAIL_SEED).X25519().PublicKey(), per_group);
  for (KeyType type :
       {KeyType::PER_USER_EMAIL_SEED, KeyType::EXTERNAL_PLAINTEXT,
        KeyType::EXTERNAL_PASSWORD_ENCRYPTED, KeyType::CSMS, KeyType::DH_SEED, KeyType::NONE}) {
    EXPECT_EQ(EmailSeed(Seed(), 1, type).X25519().PublicKey(), per_user)
        << static_cast<uint32_t>(type);
  }
}

TEST(EmailSeedTest, SymmetricKeysAreHkdfUnderTheCallersLabel) {
  const EmailSeed seed(Seed(), 3, KeyType::PER_GROUP_EMAIL_SEED);
  EXPECT_TRUE(SameBytes(seed.derive_symmetric_key("label one"), ExpectedKey("label one")));
  EXPECT_TRUE(SameBytes(seed.derive_symmetric_key(""), ExpectedKey("")));
}

TEST(EmailSeedTest, RandomizationKeyOnlyForPerUserSeeds) {
  EXPECT_TRUE(
      SameBytes(EmailSeed(Seed(), 2, KeyType::PER_USER_EMAIL_SEED).derive_randomization_key(),
                ExpectedKey(kRandomization)));
  EXPECT_THAT([] { EmailSeed(Seed(), 2, KeyType::EXTERNAL_PLAINTEXT).derive_randomization_key(); },
              ThrowsInternalError<KeyAccessError>(
                  1, 25, "given key typeEXTERNAL_PLAINTEXT does not have a randomization key"));
  // The kind is checked before the seed: not the stored error.
  EXPECT_THAT(
      [] { EmailSeed(Lacking(), 2, KeyType::PER_GROUP_EMAIL_SEED).derive_randomization_key(); },
      ThrowsInternalError<KeyAccessError>(
          1, 25, "given key typePER_GROUP_EMAIL_SEED does not have a randomization key"));
  EXPECT_THAT([] { EmailSeed(Seed(), 2, static_cast<KeyType>(12)).derive_randomization_key(); },
              ThrowsInternalError<KeyAccessError>(
                  1, 25, "given key type<unknown key type: 12> does not have a randomization key"));
}

TEST(EmailSeedTest, MissingSeedRethrowsItsErrorFromEveryUse) {
  const EmailSeed seed(Lacking(), 4, KeyType::PER_USER_EMAIL_SEED);
  EXPECT_EQ(seed.get_key_generation(), 4u);
  EXPECT_EQ(seed.get_kid().generation(), 4u);
  const auto stored =
      ThrowsInternalError<KeyAccessError>(50003, 25, "seed of generation 4 not held");
  EXPECT_THAT([&] { seed.throw_if_invalid(); }, stored);
  EXPECT_THAT([&] { seed.get_seed_or_throw(); }, stored);
  EXPECT_THAT([&] { seed.X25519(); }, stored);
  EXPECT_THAT([&] { seed.derive_symmetric_key("label"); }, stored);
  EXPECT_THAT([&] { seed.derive_randomization_key(); }, stored);
}

TEST(EmailSeedTest, RethrownErrorKeepsTheApprovingDevices) {
  BasicUserDeviceInfo approver;
  approver.device_id = JBDeviceID("laptop-device-id");
  approver.name = "laptop";
  const KeyAccessError needs_approval(KeyAccessErrorType::NEEDS_APPROVAL, 4, {}, {approver});
  const EmailSeed seed(needs_approval, 4, KeyType::PER_USER_EMAIL_SEED);
  try {
    seed.X25519();
    FAIL() << "no error";
  } catch (const KeyAccessError& error) {
    EXPECT_EQ(error.get_error_code(), 50001);
    EXPECT_STREQ(error.what(), needs_approval.what());
    ASSERT_EQ(error.get_approvers().size(), 1u);
    EXPECT_EQ(error.get_approvers()[0].device_id, approver.device_id);
    EXPECT_EQ(error.get_key_generation(), 4u);
  }
}

}  // namespace
}  // namespace jexobase::jxmail
