#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/hex.h"

namespace jexobase {

// Identifies one user inside one meeting: raw bytes chosen by the meeting,
// zero bytes included, with a type of its own so that it is not mixed up with
// other byte strings.
class MeetingUserID : public std::vector<uint8_t> {
 public:
  using std::vector<uint8_t>::vector;
  MeetingUserID() = default;
  explicit MeetingUserID(std::vector<uint8_t> bytes) : std::vector<uint8_t>(std::move(bytes)) {}

  // The bytes unchanged, as a string of the same length.
  std::string toString() const { return std::string(begin(), end()); }

  // Lower-case hex, two characters a byte; empty for an empty id.
  std::string printf() const { return hexEncodeUnchecked(*this); }

  // The vector's order (unsigned bytes, a proper prefix first), spelled out:
  // GCC 12 at -O3 reads the library's memcmp form, once inlined into a map's
  // insert, as a read past every object, and warnings are errors here.
  friend bool operator<(const MeetingUserID& a, const MeetingUserID& b) {
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i) {
      if (a[i] != b[i]) return a[i] < b[i];
    }
    return a.size() < b.size();
  }
};

}  // namespace jexobase
