#pragma once

// A user-chain state, written field by field, whose device 8 is the user's
// active escrow device, for the tests of the oneshot-mode poster.

#include <optional>
#include <string>
#include <vector>

#include "client/sigchains.pb.h"
#include "sigchain/user_state_fixture.h"
#include "support/forged_user_chain.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

inline const std::string kEscrowDeviceID = "device-eeeeeee08";

inline std::string SerializedDeviceKey(const DeviceKey& key) {
  const std::vector<uint8_t> bytes = key.Serialize();
  return std::string(bytes.begin(), bytes.end());
}

// Device 1 is an ordinary desktop; the state holds `escrow_key` as the
// escrow device's key, or nothing when none is given.
inline client::UserChainState EscrowChainState(const std::optional<std::string>& escrow_key) {
  client::UserChainState state = UserChain({{1, "device-aaaaaaa01", 1}, {8, kEscrowDeviceID, 8}});
  (*state.mutable_devices())[8].mutable_device_type()->set_enum_value(kEscrowDevice);
  state.mutable_escrow_device_seqno()->set_seqno(8);
  if (escrow_key) (*state.mutable_escrow_device_keys())[8] = *escrow_key;
  return state;
}

}  // namespace jexobase::testing
