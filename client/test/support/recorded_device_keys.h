#pragma once

#include <vector>

#include "api/user_id.h"
#include "support/fake_key_server.h"
#include "support/in_memory_secret_store.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

// The device keys the phase-2 record of `uid` in `store` names: the one in
// force, then the one a rotation left pending, each opened under the
// key-wrapping key `server` holds for the record's device; none without a
// record. The user's file is to be under one of them. Made on the host's
// side: the copies are the test's.
std::vector<DeviceKey> RecordedDeviceKeys(const FakeKeyServer& server,
                                          const InMemorySecretStore& store, const UserID& uid);

}  // namespace jexobase::testing
