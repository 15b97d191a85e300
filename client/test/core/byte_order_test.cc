#include "core/byte_order.h"

#include <gtest/gtest.h>

#include <cstring>

namespace jexobase {
namespace {

TEST(ByteOrderTest, ConvertsToAndFromNetworkOrder) {
  EXPECT_EQ(jbhtonl(0x01020304u), 0x04030201u);
  EXPECT_EQ(jbntohl(0x04030201u), 0x01020304u);
  EXPECT_EQ(jbhtons(0x0102), 0x0201);
  EXPECT_EQ(jbntohs(0x0201), 0x0102);
  EXPECT_EQ(jbntohl(jbhtonl(0xdeadbeefu)), 0xdeadbeefu);
  EXPECT_EQ(jbntohs(jbhtons(0xbeef)), 0xbeef);

  // Network order means the most significant byte comes first in memory.
  const std::uint32_t wire32 = jbhtonl(0x0a0b0c0du);
  unsigned char bytes[4];
  std::memcpy(bytes, &wire32, sizeof bytes);
  EXPECT_EQ(bytes[0], 0x0a);
  EXPECT_EQ(bytes[3], 0x0d);
  const std::uint16_t wire16 = jbhtons(0x0a0b);
  std::memcpy(bytes, &wire16, sizeof wire16);
  EXPECT_EQ(bytes[0], 0x0a);
  EXPECT_EQ(bytes[1], 0x0b);
}

}  // namespace
}  // namespace jexobase
