#include "email/email_seed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/internal_error_matchers.h"

namespace jexobase::jxmail {
namespace {

using testing_util::ThrowsInternalError;

constexpr std::array<uint8_t, 32> kZeroSalt{};
const std::string kPerUserX25519 = "Jexobase-2-ClientOnly-KDF-PerUserEmailX25519";
const std::string kPerGroupX25519 = "Jexobase-3-ClientOnly-KDF-PerGroupApplication0_X25519";
const std::string kRandomization = "Jexobase-2-ClientOnly-KDF-PerUserEmailRandomizationSeed";

SecretKeySeedBase Seed() {
  std::array<uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  return SecretKeySeedBase(bytes.data(), bytes.size());
}

KeyAccessError Lacking() { return KeyAccessError(50003, "seed of generation 4 not held"); }

TEST(EmailSeedTest, PerUserSeedOfAGeneration) {
  raradiver::v1::PerUserKeyGeneration generation;
  generation.set_generation(4);
  const EmailSeed seed(Seed(), generation);
  EXPECT_EQ(seed.get_key_generation(), 4u);
  EXPECT_EQ(seed.get_key_type(), KeyType::PER_USER_EMAIL_SEED);
  EXPECT_NO_THROW(seed.throw_if_invalid());
  EXPECT_EQ(seed.get_seed_or_throw().Seed(), Seed().Seed());
}

TEST(EmailSeedTest, OnlyPerGroupSeedsDeriveUnderThePerGroupLabel) {
  const auto per_user = Seed().DeriveEncryptionKeyPair(kPerUserX25519, kZeroSalt).PublicKey();
  const auto per_group = Seed().DeriveEncryptionKeyPair(kPerGroupX25519, kZeroSalt).PublicKey();
  EXPECT_NE(per_user, per_group);
  EXPECT_EQ(EmailSeed(Seed(), 1, KeyType::PER_GROUP_EMAIL_SEED).X25519().PublicKey(), per_group);
  for (KeyType type : {KeyType::PER_USER_EMAIL_SEED, KeyType::EXTERNAL_PLAINTEXT,
                       KeyType::EXTERNAL_PASSWORD_ENCRYPTED, KeyType::CSMS, KeyType::DH_SEED}) {
    EXPECT_EQ(EmailSeed(Seed(), 1, type).X25519().PublicKey(), per_user)
        << static_cast<uint32_t>(type);
  }
}

TEST(EmailSeedTest, RandomizationKeyOnlyForPerUserSeeds) {
  EXPECT_EQ(EmailSeed(Seed(), 2, KeyType::PER_USER_EMAIL_SEED).derive_randomization_key(),
            Seed().DeriveSecretKey(kRandomization, kZeroSalt));
  EXPECT_THAT([] { EmailSeed(Seed(), 2, KeyType::EXTERNAL_PLAINTEXT).derive_randomization_key(); },
              ThrowsInternalError<KeyAccessError>(
                  1, 25, "given key typeEXTERNAL_PLAINTEXT does not have a randomization key"));
  // The kind is checked before the seed: not the stored error.
  EXPECT_THAT(
      [] { EmailSeed(Lacking(), 2, KeyType::PER_GROUP_EMAIL_SEED).derive_randomization_key(); },
      ThrowsInternalError<KeyAccessError>(
          1, 25, "given key typePER_GROUP_EMAIL_SEED does not have a randomization key"));
}

TEST(EmailSeedTest, MissingSeedRethrowsItsErrorFromEveryUse) {
  const EmailSeed seed(Lacking(), 4, KeyType::PER_USER_EMAIL_SEED);
  EXPECT_EQ(seed.get_key_generation(), 4u);
  const auto stored =
      ThrowsInternalError<KeyAccessError>(50003, 25, "seed of generation 4 not held");
  EXPECT_THAT([&] { seed.throw_if_invalid(); }, stored);
  EXPECT_THAT([&] { seed.get_seed_or_throw(); }, stored);
  EXPECT_THAT([&] { seed.X25519(); }, stored);
  EXPECT_THAT([&] { seed.derive_randomization_key(); }, stored);
}

}  // namespace
}  // namespace jexobase::jxmail
