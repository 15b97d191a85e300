// The per-user-key generation wrapper, compared with its protobuf wire form
// and its WOOF encoding (a CBOR map keyed by field number) written by hand.

#include "util/per_user_key_generation.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "core/hex.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {
namespace {

std::string Sha256OfHex(const std::string& hex) {
  const std::string bytes = hexDecodeToString(hex);
  std::array<uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return hexEncodeUnchecked(digest);
}

TEST(PerUserKeyGenerationTest, WireAndCanonicalForms) {
  struct Case {
    uint32_t generation;
    std::string wire;  // tag 0x08 (field 1, varint) and the varint
    std::string woof;  // CBOR map; a generation of 0 is left out
  };
  const Case cases[] = {
      {0, "0800", "a0"},
      {1, "0801", "a10101"},
      {300, "08ac02", "a10119012c"},
      {std::numeric_limits<uint32_t>::max(), "08ffffffff0f", "a1011affffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.generation);
    const auto message = makePerUserKeyGeneration(c.generation);
    EXPECT_TRUE(message.has_generation());
    EXPECT_EQ(message.generation(), c.generation);
    EXPECT_EQ(message.GetTypeName(), "raradiver.v1.PerUserKeyGeneration");
    EXPECT_EQ(hexEncodeUnchecked(message.SerializeAsString()), c.wire);
    EXPECT_EQ(hexEncodeUnchecked(WoofDigest(message)), Sha256OfHex(c.woof));
  }
}

}  // namespace
}  // namespace jexobase
