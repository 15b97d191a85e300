#include "support/device_key_service_run.h"

#include <exception>
#include <gsl/util>
#include <utility>

#include "runtime/db/conn.h"
#include "runtime/db/user_db.h"
#include "sigchain/local_sigchain_inbox.h"
#include "sigchain/user_loader.h"
#include "support/heartbeat_pump.h"

namespace jexobase::testing {

DeviceKeyServiceRun::DeviceKeyServiceRun(const std::string& uid, FakeKeyServer& server,
                                         InMemorySecretStore& host_store, std::string dir,
                                         ProcessDevicePosts& process)
    : uid_(uid),
      dir_(std::move(dir)),
      process_(process),
      user(uid, host_store),
      env(user, server, DeviceKey::KeyGen()) {}

void DeviceKeyServiceRun::OnWorker(const std::function<void()>& work) {
  HeartbeatPump pump([&] { user.manager.ExecuteQueue(main_ctx, false); }, {&user.clock});
  if (time_runs_) {
    pump.RunWhileTimeRuns(work);
  } else {
    pump.RunWhilePumping(work);
  }
}

void DeviceKeyServiceRun::WhileTimeRuns(const std::function<void()>& call) {
  time_runs_ = true;
  const auto stands_still_again = gsl::finally([this] { time_runs_ = false; });
  call();
}

void DeviceKeyServiceRun::Ensure(const InitUserPersistentAuthOptions& options) {
  OnWorker([&] { poster.EnsureDeviceKey(user.ctx, provider, options); });
}

void DeviceKeyServiceRun::Start() {
  Ensure();
  user.gctx.setDB(&provider, dir_);
  user.gctx.setSigchainInbox(std::make_unique<LocalSigchainInbox>(&user.gctx));
  user.gctx.setUserLoader(std::make_unique<UserLoader>(&user.gctx, 200));
}

std::shared_ptr<Context> DeviceKeyServiceRun::KeyedCtx() const {
  std::shared_ptr<Context> ctx = Context::NewWorkerThreadContext(Context::JB_SERVICE);
  ctx->SetDeviceKey(provider.GetDeviceKey());
  return ctx;
}

void DeviceKeyServiceRun::Rotate() {
  const std::shared_ptr<Context> ctx = KeyedCtx();
  OnWorker([&] { poster.RotateDeviceKey(ctx, provider); });
}

std::shared_ptr<const User> DeviceKeyServiceRun::LoadOwn() {
  return user.gctx.GetUserLoader()->LoadUser(KeyedCtx(),
                                             LoadUserArg(UserID(uid_)).SetForceLatest());
}

std::uint32_t DeviceKeyServiceRun::ChainGeneration() {
  return LoadOwn()
      ->find_device_by_id(user.gctx.GetJBDeviceID(), user_sigchain::ShouldAllowRevoked::kRefuse)
      .key_generation();
}

bool DeviceKeyServiceRun::DBOpensUnder(const DeviceKey& key) {
  db::UserDBLocation location{dir_, uid_, user.gctx.GetJBDeviceID(), env.client().IsDev()};
  try {
    db::Conn conn(db::UserDBFilepath(location).c_str(), db::UserDBKey(key));
    conn.Exec("SELECT count(*) FROM sqlite_master");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace jexobase::testing
