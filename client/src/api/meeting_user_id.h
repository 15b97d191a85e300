#pragma once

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
};

}  // namespace jexobase
