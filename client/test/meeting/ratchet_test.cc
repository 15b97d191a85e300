// Key generation arithmetic and the one-step seed ratchet.

#include "meeting/ratchet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <optional>

#include "support/internal_error_matchers.h"

namespace jexobase {
namespace {

using testing_util::ThrowsInternalError;

struct GenerationCase {
  uint32_t g;
  // A row with 0 here expects getNextFullGeneration to throw; the loop then skips the equality
  // check.
  uint32_t next_full;
  // For these rows the base is g with its low 8 bits cleared and the last step is base + 255. So
  // 679 (0x2A7) gives base 512, last step 767 and next full rekey 768.
  uint32_t base;
  uint32_t last;
  std::optional<uint32_t> next_ratchet;  // absent: refused with `refusal`
  // Must be set in every row without next_ratchet, because the loop hands it to the matcher as the
  // expected message.
  const char* refusal = nullptr;
};

TEST(RatchetTest, SingleGenerationFunctions) {
  const GenerationCase cases[] = {
      {0, 256, 0, 255, 1},
      {255, 256, 0, 255, std::nullopt, "unratchetable: 0x000000ff"},
      {256, 512, 256, 511, 257},
      {259, 512, 256, 511, 260},
      {510, 512, 256, 511, 511},
      {511, 512, 256, 511, std::nullopt, "unratchetable: 0x000001ff"},
      {679, 768, 512, 767, 680},  // 0x2A7
      {0xfffffe00, 0xffffff00, 0xfffffe00, 0xfffffeff, 0xfffffe01},
      // The last full rekey has no next one: 0 would stand for none at all.
      {0xffffffff, 0, 0xffffff00, 0xffffffff, std::nullopt, "unratchetable: 0xffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.g);
    if (c.next_full != 0) {
      EXPECT_EQ(getNextFullGeneration(c.g), c.next_full);
    } else {
      // The base of 0xffffffff is 0xffffff00, and adding 256 to that wraps to 0 in 32 bits, so the
      // call has to throw instead of returning the sum.
      EXPECT_THAT(
          [&] { getNextFullGeneration(c.g); },
          ThrowsInternalError<InternalError>(1, 101, "no full generation left after 0xffffffff"));
    }
    EXPECT_EQ(getBaseFullGeneration(c.g), c.base);
    EXPECT_EQ(getLastRatchetGeneration(c.g), c.last);
    EXPECT_EQ(isRatchetable(c.g), c.next_ratchet.has_value());
    // Generation 0 is a valid base in this table but does not count as the first generation; 256
    // does.
    EXPECT_EQ(isFirstGeneration(c.g), c.g == 256);
    if (c.next_ratchet) {
      EXPECT_EQ(getNextRatchetGeneration(c.g), *c.next_ratchet);
    } else {
      EXPECT_THAT([&] { getNextRatchetGeneration(c.g); },
                  ThrowsInternalError<InternalError>(1, 101, c.refusal));
    }
  }
  EXPECT_EQ(first_generation, 256u);
  EXPECT_EQ(full_gen_delta, 256u);
}

TEST(RatchetTest, PairReachableOnlyForwardWithinOneFullRekey) {
  // A pair passes when newer is greater than older and both share a base, that is, when their XOR
  // is below 256. 511 and 513 are only two apart, yet their XOR is 1022.
  const struct {
    uint32_t older;
    uint32_t newer;
    bool ratchetable;
  } cases[] = {
      {256, 300, true},   // XOR 44
      {256, 511, true},   // the last step
      {300, 256, false},  // backwards
      {256, 256, false},  // no step
      {256, 512, false},  // XOR 768: the next full rekey
      {511, 513, false},  // across a base
      {0, 255, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.older) + " -> " + std::to_string(c.newer));
    EXPECT_EQ(isRatchetable(c.older, c.newer), c.ratchetable);
  }
}

std::array<uint8_t, 32> openSslSha256(const std::array<uint8_t, 32>& bytes) {
  std::array<uint8_t, 32> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

TEST(RatchetTest, RatchetOnceHashesTheSeedIntoTheNextStep) {
  // KeyGen makes a fresh seed, so the expected bytes are computed from it rather than written out.
  const SecretKeySeed seed = SecretKeySeed::KeyGen(256);
  const SecretKeySeed next = ratchetOnce(seed);
  EXPECT_EQ(next.Generation(), 257u);
  const std::array<uint8_t, 32> next_bytes = next.Seed();
  EXPECT_EQ(next_bytes, openSslSha256(seed.Seed()));
  EXPECT_EQ(seed.Generation(), 256u) << "the input is left as it was";
}

TEST(RatchetTest, RatchetOnceRefusesTheLastStep) {
  // 511 is base 256 + 255; one more step would land on 512, the next full rekey's base.
  const SecretKeySeed last = SecretKeySeed::KeyGen(511);
  EXPECT_THAT([&] { ratchetOnce(last); },
              ThrowsInternalError<InternalError>(1, 101, "unratchetable: 0x000001ff"));
}

}  // namespace
}  // namespace jexobase
