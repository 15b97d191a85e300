#pragma once

// The lists of devices that a user-chain link revokes, in the forms the
// link makers, the boxer and the chain state take them.

#include <unordered_set>
#include <vector>

#include "api/jb_device_id.h"
#include "raradiver/v1/types.pb.h"
#include "sigchain/user_sigchain_state.h"

namespace jexobase {

// One DeviceID message per id, in order.
std::vector<raradiver::v1::DeviceID> wrapDeviceIDs(const std::vector<JBDeviceID>& ids);

// The ids of the messages; a repeated id throws ClientException 1/123.
std::unordered_set<JBDeviceID> idMsgsToIDSet(const std::vector<raradiver::v1::DeviceID>& ids);

// The messages as the chain state's revocation checks take them.
user_sigchain::RevokedDevices toRevokedDevices(const std::vector<raradiver::v1::DeviceID>& ids);

}  // namespace jexobase
