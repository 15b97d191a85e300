#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/jb_device_id.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user.h"
#include "support/heartbeat_pump.h"
#include "support/key_server_test_env.h"
#include "support/test_user_context.h"
#include "support/testable_user_loader.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

class FakeChainStorage;
class FakeKeyServer;

// The generations whose seeds `user` holds, in increasing order.
std::vector<uint32_t> SeededGenerations(const User& user);

// What outlives one run of the library on a device: the user, the device's
// id and key, and the directory of its database file.
struct DeviceIdentity {
  std::string uid;
  JBDeviceID id;
  DeviceKey key = DeviceKey::KeyGen();
  std::string dir;
};
// Device `id_byte` of `uid`: sixteen such bytes for its id, a fresh key and
// its database in `dir`.
DeviceIdentity MakeDeviceIdentity(const std::string& uid, char id_byte, const std::string& dir);

// One run of the library on one device of a user, as the service sets it
// up: a per-user context on the device's own SQLCipher file, signed in to a
// shared fake key server, with the local signature-chain inbox and a user
// loader installed, a logout handler that counts its calls and the host's
// heartbeat. Destroying it is a stop without any further save; another
// object of the same identity is the restart.
class DeviceProcess {
 public:
  DeviceProcess(FakeKeyServer& server, const DeviceIdentity& identity);

  // The own user through the installed loader; by default with the latest
  // links from the key server.
  std::shared_ptr<const User> LoadOwn();
  std::shared_ptr<const User> LoadOwn(const LoadUserArg& arg);
  // The signed-in user before its root.
  User Unrooted();
  // PostUserRoot from this device.
  void PostRoot(FakeChainStorage& store, const std::string& name);
  // One heartbeat of the host: runs what the library queued for it.
  void Heartbeat() { pump_.Pump(); }

  SigchainInbox& inbox() { return *user_.gctx.GetSigchainInbox(); }
  // The seqnos of the inbox's items, in order.
  std::vector<uint64_t> InboxItemSeqnos();

  JBDeviceID device_id() const { return user_.gctx.GetJBDeviceID(); }
  // The path of the device's database file.
  const std::string& database_file() const { return database_file_; }
  const std::shared_ptr<Context>& ctx() const { return ctx_; }
  TestUserContext& user() { return user_; }
  KeyServerTestEnv& env() { return env_; }
  TestableUserLoader& loader() { return *loader_; }
  int logouts() const { return logouts_; }

 private:
  TestUserContext user_;
  KeyServerTestEnv env_;
  std::shared_ptr<Context> ctx_;
  TestableUserLoader* loader_ = nullptr;
  std::string database_file_;
  int logouts_ = 0;
  HeartbeatPump pump_;
};

}  // namespace jexobase::testing
