#include "support/service_handler_env.h"

#include <chrono>
#include <exception>
#include <future>
#include <utility>

#include "api/device_type.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/phase2_local_device_key_poster.h"
#include "runtime/global_context.h"
#include "sigchain/local_sigchain_inbox.h"
#include "sigchain/reloading_user_loader.h"
#include "sigchain/user_loader.h"
#include "support/heartbeat_pump.h"
#include "support/post_user_root.h"
#include "transport/server_keys.h"

namespace jexobase::testing {

namespace {

std::unique_ptr<GlobalContextWithDeviceKey> signedOutService(Manager& manager) {
  auto service = std::make_unique<GlobalContextWithDeviceKey>();
  service->GetGCtx()->setUID(UserID(ServiceHandlerEnv::kServiceUID));
  service->GetGCtx()->setManager(&manager);
  return service;
}

}  // namespace

ServiceHandlerEnv::ServiceHandlerEnv()
    : service_(signedOutService(manager_)),
      key_server_(*service_->GetGCtx(), log_, server_),
      pool_(std::make_shared<WorkerThreadPool>(&log_, &manager_, Context::JB_SERVICE, 2)) {
  server_.StoreChains();
  key_server_.web().SetHTTPHandler(server_.AsHandlerBeside(other_server_, &key_server_.web()));
  pool_->Start("service_thread");
  pool_running_ = true;
  GlobalContext* gctx = service_->GetGCtx();
  DeviceKeyProvider* provider = service_->GetDeviceKeyProvider();
  gctx->setDeviceKeyPoster(std::make_unique<Phase2LocalDeviceKeyPoster>(gctx, cache_, dir_path_));
  OnPool([&](const std::shared_ptr<Context>& ctx) {
    gctx->GetDeviceKeyPoster()->EnsureDeviceKey(ctx, *provider, gctx->GetInitAuthOptions());
  });
  gctx->setDB(provider, dir_path_);
  gctx->setUserLoader(
      std::make_unique<ReloadingUserLoader>(gctx, std::make_unique<UserLoader>(gctx, 200)));
  gctx->setSigchainInbox(std::make_unique<LocalSigchainInbox>(gctx));
  gctx->setServerKeys(std::make_unique<ServerKeys>(gctx));
  gctx->setInitUserPersistentAuth();
  handler_ = std::make_unique<ServiceHandler>(pool_, service_.get(), &manager_, &log_, cache_,
                                              dir_path_, key_server_.curly(), sign_in_turn_);
}

ServiceHandlerEnv::~ServiceHandlerEnv() {
  StopPool();
  handler_.reset();
  service_->GetGCtx()->Shutdown(Context::NewMainThreadContext(Context::JB_SERVICE));
}

void ServiceHandlerEnv::StopPool() {
  if (pool_running_) pool_->Stop();
  pool_running_ = false;
}

void ServiceHandlerEnv::OnPool(const std::function<void(const std::shared_ptr<Context>&)>& work) {
  std::exception_ptr failure;
  // The failure travels beside the task, so the pool reports nothing to
  // the host.
  std::future<void> done = pool_->PushTask(Context::NewAnyThreadContext(Context::JB_SERVICE),
                                           [&](const std::shared_ptr<Context>& ctx) {
                                             try {
                                               work(ctx);
                                             } catch (...) {
                                               failure = std::current_exception();
                                             }
                                           });
  const std::shared_ptr<Context> main_ctx = Context::NewMainThreadContext(Context::JB_SERVICE);
  HeartbeatPump pump([&] { manager_.ExecuteQueue(main_ctx, false); });
  if (!pump.PumpUntil(
          [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) {
    // The task still uses this frame: wait for it rather than leave it
    // dangling.
    done.wait();
  }
  done.get();
  pump.Pump();
  if (failure) std::rethrow_exception(failure);
}

client::SetInitUserArgsRPCRequest ServiceHandlerEnv::InitArgs(const std::string& uid) const {
  client::SetInitUserArgsRPCRequest request;
  request.set_uid(uid);
  request.set_hardware_id(kPeerHardwareID);
  request.set_access_token(kPeerAccessToken);
  request.set_address(server_.Address());
  request.set_device_name("peer device");
  request.set_device_type(static_cast<int64_t>(DeviceType::DESKTOP));
  return request;
}

GlobalContextWithDeviceKey* ServiceHandlerEnv::SignInPeer(const std::string& uid, PeerID peer) {
  GlobalContextWithDeviceKey* user = nullptr;
  OnPool([&](const std::shared_ptr<Context>& ctx) {
    handler_->handleSetInitUserArgs(ctx, peer, InitArgs(uid));
    client::EnsureDeviceKeyRPCRequest ensure;
    ensure.set_uid(uid);
    handler_->handleEnsureDeviceKey(ctx, peer, ensure);
    user = handler_->GetUserGCtx(ctx, UserID(uid), peer).get();
  });
  return user;
}

std::shared_ptr<Context> ServiceHandlerEnv::UserCtx(const GlobalContextWithDeviceKey& user) {
  return user.GetDeviceKeyProvider()->WorkerCtx(Context::NONE);
}

void ServiceHandlerEnv::PostRoot(GlobalContextWithDeviceKey& user) {
  PostUserRoot(server_.StoreChains(), *user.GetGCtx(), UserCtx(user), "desktop");
}

std::string ServiceHandlerEnv::AllLogs() const {
  std::string all;
  for (const RecordingLogger::Entry& entry : log_.entries()) all += entry.line + "\n";
  return all;
}

}  // namespace jexobase::testing
