#pragma once

#include <cstdint>

namespace jexobase {

// How far a meeting participant's identity has been verified.
enum class ParticipantVerificationStatus : std::int32_t {
  PENDING = 0,
  NO_IDENTITY = 1,
  FAILED_VERIFICATION = 2,
  VERIFIED = 3,
};

}  // namespace jexobase
