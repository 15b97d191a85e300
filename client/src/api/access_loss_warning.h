#pragma once

#include <cstdint>

namespace jexobase {

// Tells the host that revoking devices would leave data that no remaining
// device can read. The host acknowledges by repeating its call with the
// acknowledgement flag and this sequence number.
struct AccessLossWarning {
  // What would be lost.
  std::uint8_t access_loss = 0;
  // The user's chain sequence number at which the loss was computed.
  std::uint64_t seqno = 0;
};

}  // namespace jexobase
