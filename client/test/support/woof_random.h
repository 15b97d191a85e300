#pragma once

// Random message contents for the differential WOOF tests: values that land
// on the CBOR head limits, signs and empties, and fields drawn absent, set
// empty or filled.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>

#include "woof_spare_fields/woof_spare_fields.pb.h"

namespace jexobase::woof_random {

class Random {
 public:
  explicit Random(uint64_t seed) : gen_(seed) {}

  bool Coin(int percent = 50) { return Below(100) < static_cast<uint64_t>(percent); }
  uint64_t Below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen_); }

  std::string Blob() {
    static const size_t kLengths[] = {0, 1, 2, 23, 24, 31, 32, 34, 64, 255, 256};
    const size_t length = Coin(20) ? Below(300) : kLengths[Below(std::size(kLengths))];
    std::string out(length, '\0');
    for (char& c : out) c = static_cast<char>(Below(256));
    return out;
  }

  uint64_t UInt64() {
    static const uint64_t kValues[] = {0,     1,     23,         24,          255,       256,
                                       65535, 65536, 0xffffffff, 0x100000000, UINT64_MAX};
    return Coin(30) ? gen_() >> Below(64) : kValues[Below(std::size(kValues))];
  }

  uint32_t UInt32() { return static_cast<uint32_t>(UInt64()); }

  int64_t Int64() {
    static const int64_t kValues[] = {0,   1,   -1,   23,   24,     -24,       -25,
                                      255, 256, -256, -257, -65537, INT64_MIN, INT64_MAX};
    return Coin(30) ? static_cast<int64_t>(gen_()) >> Below(64)
                    : kValues[Below(std::size(kValues))];
  }

  // Occasionally more than 23 elements, for the two-byte array head.
  int Count() { return Coin(5) ? 24 + static_cast<int>(Below(3)) : static_cast<int>(Below(4)); }

 private:
  std::mt19937_64 gen_;
};

inline void Fill(Random& r, woof_spare_fields::WOOFSpareFields& s) {
  for (int i = r.Count(); i > 0; --i) s.add_bools(r.Coin());
  for (int i = r.Count(); i > 0; --i) s.add_int32s(static_cast<int32_t>(r.Int64()));
  for (int i = r.Count(); i > 0; --i) s.add_uint32s(r.UInt32());
  for (int i = r.Count(); i > 0; --i) s.add_int64s(r.Int64());
  for (int i = r.Count(); i > 0; --i) s.add_uint64s(r.UInt64());
  for (int i = r.Count(); i > 0; --i) s.add_strings(r.Blob());
  for (int i = r.Count(); i > 0; --i) s.add_bytes_values(r.Blob());
}

// The two common fields: field 14, reached through `spare_14(m)`, absent,
// present and empty, or filled; field 15 absent or filled.
template <typename M, typename Spare14>
void FillSparesAt(Random& r, M& m, Spare14 spare_14) {
  if (r.Coin(30)) {
    auto* spare = spare_14(m);
    if (r.Coin()) Fill(r, *spare);
  }
  if (r.Coin(30)) m.set_spare_bytes(r.Blob());
}

template <typename M>
void FillSpares(Random& r, M& m) {
  FillSparesAt(r, m, [](M& x) { return x.mutable_spare_fields(); });
}

// The same for messages whose field 14 is spare_fields_broken_do_not_use.
template <typename M>
void FillBrokenSpares(Random& r, M& m) {
  FillSparesAt(r, m, [](M& x) { return x.mutable_spare_fields_broken_do_not_use(); });
}

// The same for messages whose field 14 is spare_fields_unused.
template <typename M>
void FillUnusedSpares(Random& r, M& m) {
  FillSparesAt(r, m, [](M& x) { return x.mutable_spare_fields_unused(); });
}

// Each generated setter reached through a lambda, so absent, empty and set
// are all drawn.
template <typename Set>
void Maybe(Random& r, Set set) {
  if (r.Coin(70)) set();
}

}  // namespace jexobase::woof_random
