#pragma once

#include <cstdint>

namespace jexobase {

// What the local contact history knows of a meeting participant.
enum class ContactHistoryStatus : std::int32_t {
  PENDING = 0,
  NO_IDENTITY = 1,
  UNKNOWN_CONTACT = 2,
  KNOWN_CONTACT_NEW_DEVICE = 3,
  KNOWN_CONTACT_AND_DEVICE = 4,
};

}  // namespace jexobase
