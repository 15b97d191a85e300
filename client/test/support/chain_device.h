#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sigchain/retry_settings.h"
#include "support/call_log.h"
#include "support/fake_key_server.h"
#include "support/key_server_test_env.h"

namespace jexobase {
class Context;
class DeviceKey;
class User;
}  // namespace jexobase

namespace jexobase::testing {

// One sign-in of a user on a shared fake key server, as one of the user's
// devices (device id: 16 times `id_byte`): its loader reads a user's chain
// back from the server (ServedChainUserLoader, retrying posts as `settings`
// say), its inbox records what it is told, and its database lives in memory.
// It is another instance of the library: its posts pass its own gate, even
// when a hook of the server makes them inside a call of the object under
// test.
class ChainDevice {
 public:
  ChainDevice(FakeKeyServer& server, const std::string& uid, uint8_t id_byte,
              RetrySettings settings = {});

  // `uid`, or the signed-in user when empty.
  std::shared_ptr<const User> Load(const std::string& uid = "");
  // The signed-in user before its root.
  User Unrooted();
  // Takes a new device key, as a rotation's device-key post would.
  void UseKey(const DeviceKey& key);

  const std::shared_ptr<Context>& ctx() const { return ctx_; }
  DeviceKey key() const;
  JBDeviceID id();
  KeyServerTestEnv& env() { return env_; }

 private:
  CallLog inbox_calls_;  // outlives the inbox in env_
  KeyServerTestEnv env_;
  std::shared_ptr<Context> ctx_;
};

}  // namespace jexobase::testing
