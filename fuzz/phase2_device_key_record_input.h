#pragma once

// The input of the phase-2 device-key record fuzz target, which the seed
// writer also uses: a first byte whose bit 0 makes the user ephemeral, then
// the bytes the host's secret store holds under the phase-2 name. The
// target's key server holds kKeyWrappingKey for kDeviceID.

#include <cstdint>
#include <string>

namespace jexobase::fuzz_input {

constexpr std::uint8_t kEphemeralUser = 1;
inline const std::string kDeviceRecordUid = "u1";
inline const std::string kDeviceID(16, '\x5d');
inline const std::string kKeyWrappingKey(32, 'k');

}  // namespace jexobase::fuzz_input
