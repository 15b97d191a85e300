#include "api/bounded_memory.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>

namespace {

constexpr size_t kLimit = 104857600;

std::array<uint8_t, 16> filled(uint8_t v) {
  std::array<uint8_t, 16> a;
  a.fill(v);
  return a;
}

TEST(BoundedMemory, CopyReturnCodesAndClearing) {
  std::array<uint8_t, 16> src;
  std::iota(src.begin(), src.end(), uint8_t{1});
  enum Dest { kValid, kNull };
  enum Src { kSrc, kNullSrc, kDestPlus2, kDestItself };
  struct Case {
    const char* name;
    Dest dest;
    size_t destmax;
    Src source;
    size_t count;
    int memcpy_rc;
    int memmove_rc;
    size_t cleared;  // leading bytes of dest cleared on refusal
  };
  const Case cases[] = {
      {"copy", kValid, 10, kSrc, 10, 0, 0, 0},
      {"count above capacity", kValid, 10, kSrc, 11, 406, 406, 10},
      {"null source", kValid, 10, kNullSrc, 5, 400, 400, 10},
      {"null dest", kNull, 10, kSrc, 5, 400, 400, 0},
      {"zero count", kValid, 10, kSrc, 0, 402, 402, 10},
      {"zero capacity", kValid, 0, kSrc, 5, 402, 402, 0},
      {"capacity above limit", kValid, kLimit + 1, kSrc, 5, 403, 403, 0},
      {"null source, capacity above limit", kValid, kLimit + 1, kNullSrc, 5, 400, 400, 0},
      {"overlapping", kValid, 10, kDestPlus2, 5, 404, 0, 10},
      {"same buffer", kValid, 10, kDestItself, 5, 404, 0, 10},
  };
  for (const auto& c : cases) {
    for (bool move : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (move ? " (memmove_s)" : " (memcpy_s)"));
      auto dest = filled(0xEE);
      void* d = c.dest == kNull ? nullptr : dest.data();
      const void* s = c.source == kSrc          ? static_cast<const void*>(src.data())
                      : c.source == kDestPlus2  ? static_cast<const void*>(dest.data() + 2)
                      : c.source == kDestItself ? static_cast<const void*>(dest.data())
                                                : nullptr;
      const int rc =
          move ? memmove_s(d, c.destmax, s, c.count) : memcpy_s(d, c.destmax, s, c.count);
      EXPECT_EQ(rc, move ? c.memmove_rc : c.memcpy_rc);
      if (rc == 0) continue;
      for (size_t i = 0; i < dest.size(); ++i) {
        EXPECT_EQ(dest[i], i < c.cleared ? 0 : 0xEE) << i;
      }
    }
  }

  // Copies land, memmove_s also across an overlap.
  auto dest = filled(0);
  ASSERT_EQ(memcpy_s(dest.data(), 16, src.data(), 4), 0);
  EXPECT_EQ(dest[3], 4);
  EXPECT_EQ(dest[4], 0);
  auto buf = src;
  ASSERT_EQ(memmove_s(buf.data() + 2, 14, buf.data(), 5), 0);
  EXPECT_EQ((std::array<uint8_t, 7>{buf[0], buf[1], buf[2], buf[3], buf[4], buf[5], buf[6]}),
            (std::array<uint8_t, 7>{1, 2, 1, 2, 3, 4, 5}));
  // Adjacent ranges do not overlap.
  ASSERT_EQ(memcpy_s(buf.data(), 4, buf.data() + 4, 4), 0);
}

TEST(BoundedMemory, FillReturnCodes) {
  using Fn = int (*)(void*, size_t, int, size_t);
  for (Fn fn : {Fn{&memset_s}, Fn{&jx_memset_s}}) {
    auto d = filled(0xEE);
    EXPECT_EQ(fn(d.data(), 0, 'x', 5), 0);  // nothing written
    EXPECT_EQ(d, filled(0xEE));
    EXPECT_EQ(fn(d.data(), 10, 'x', 0), 0);
    EXPECT_EQ(d, filled(0xEE));
    EXPECT_EQ(fn(nullptr, 0, 'x', 0), 0);
    EXPECT_EQ(fn(nullptr, 10, 'x', 5), 400);
    EXPECT_EQ(fn(d.data(), kLimit + 1, 'x', 5), 403);
    EXPECT_EQ(d, filled(0xEE));

    EXPECT_EQ(fn(d.data(), 10, 'x', 4), 0);
    EXPECT_EQ(d[3], 'x');
    EXPECT_EQ(d[4], 0xEE);
    // Too long a fill fills the whole capacity and reports it.
    EXPECT_EQ(fn(d.data(), 10, 0, 11), 406);
    EXPECT_EQ(d[9], 0);
    EXPECT_EQ(d[10], 0xEE);
    EXPECT_EQ(fn(d.data(), kLimit, 0x1FF, 2), 0);  // the value is taken as a byte
    EXPECT_EQ(d[1], 0xFF);
  }
}

TEST(BoundedMemory, CompareReturnCodes) {
  const std::array<uint8_t, 5> a{1, 2, 3, 4, 5};
  const std::array<uint8_t, 5> b{1, 2, 9, 4, 5};
  int diff = 42;
  EXPECT_EQ(memcmp_s(a.data(), 4, b.data(), 5, &diff), 402);
  EXPECT_EQ(memcmp_s(a.data(), 5, b.data(), 0, &diff), 402);
  EXPECT_EQ(memcmp_s(nullptr, 5, b.data(), 5, &diff), 400);
  EXPECT_EQ(memcmp_s(a.data(), 5, nullptr, 5, &diff), 400);
  EXPECT_EQ(memcmp_s(a.data(), 5, b.data(), 5, nullptr), 400);
  EXPECT_EQ(memcmp_s(a.data(), kLimit + 1, b.data(), 5, &diff), 403);
  EXPECT_EQ(diff, 42);

  EXPECT_EQ(memcmp_s(a.data(), 5, b.data(), 2, &diff), 0);
  EXPECT_EQ(diff, 0);
  EXPECT_EQ(memcmp_s(a.data(), 5, b.data(), 5, &diff), 0);
  EXPECT_EQ(diff, -1);
  EXPECT_EQ(memcmp_s(b.data(), 5, a.data(), 5, &diff), 0);
  EXPECT_EQ(diff, 1);
}

}  // namespace
