#include "core/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace jexobase {
namespace {

using Bytes = std::vector<unsigned char>;

TEST(HexTest, DecodesEitherCase) {
  EXPECT_EQ(hexDecode("0A1b"), (Bytes{0x0a, 0x1b}));
  EXPECT_EQ(hexDecode(""), Bytes{});
  EXPECT_EQ(hexDecode("00ffFF7f80"), (Bytes{0x00, 0xff, 0xff, 0x7f, 0x80}));
  // RFC 4648 section 10.
  EXPECT_EQ(hexDecodeToString("666F6F626172"), "foobar");
  EXPECT_EQ(hexDecodeToString("00"), std::string(1, '\0'));
}

TEST(HexTest, DecodeRejectsBadInput) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "attempt to decode odd-length hex string"},
      {"zzz", "attempt to decode odd-length hex string"},  // length is checked first
      {"0g", "invalid hex char: g"},
      {"g0", "invalid hex char: g"},
      {"00 1", "invalid hex char:  "},
      {"0x10", "invalid hex char: x"},
      {"ab-c", "invalid hex char: -"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      hexDecode(text);
      ADD_FAILURE() << "decoded without error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_THROW(hexDecodeToString(text), std::runtime_error);
  }
}

TEST(HexTest, EncodesAnyByteContainer) {
  EXPECT_EQ(hexEncodeUnchecked(Bytes{0x00, 0xff, 0x10}), "00ff10");
  EXPECT_EQ(hexEncodeUnchecked(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(hexEncodeUnchecked(std::string()), "");
  EXPECT_EQ(hexEncodeUnchecked(std::array<std::uint8_t, 2>{0xab, 0x01}), "ab01");
  EXPECT_EQ(hexEncodeUnchecked(std::string("foobar")), "666f6f626172");

  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(hexDecodeToString(hexEncodeUnchecked(all)), all);
}

TEST(HexTest, EncodesIntegersZeroFilled) {
  EXPECT_EQ(hexEncodeInt<unsigned long>(255), "00000000000000ff");
  EXPECT_EQ(hexEncodeInt<unsigned long>(0), "0000000000000000");
  EXPECT_EQ(hexEncodeInt<unsigned long>(0x0123456789abcdefUL), "0123456789abcdef");
  EXPECT_EQ(hexEncodeInt<unsigned long>(~0UL), "ffffffffffffffff");
  EXPECT_EQ(hexEncodeIntWithPrefix<unsigned int>(255), "0x000000ff");
  EXPECT_EQ(hexEncodeIntWithPrefix<unsigned int>(0xdeadbeefU), "0xdeadbeef");
  EXPECT_EQ(hexEncodeIntWithPrefix<unsigned int>(0), "0x00000000");
}

}  // namespace
}  // namespace jexobase
