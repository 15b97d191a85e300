#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/rpc_requests.pb.h"
#include "core/context.h"
#include "core/recording_logger.h"
#include "core/worker_only_mutex.h"
#include "devicekeys/global_context_with_device_key.h"
#include "devicekeys/local_device_secret_storage_cache.h"
#include "runtime/db_test_support.h"
#include "runtime/manager.h"
#include "runtime/worker_thread_pool.h"
#include "service/service_handler.h"
#include "support/fake_key_server.h"
#include "support/in_memory_secret_store.h"
#include "support/key_server_test_env.h"
#include "support/recording_jexo_app_service.h"

namespace jexobase::testing {

// The serving side of the library's IPC: the identity-and-device service's
// own context, signed in as kServiceUID on a fake key server the way the
// service signs in (the phase-2 poster makes and posts its device key, then
// its SQLCipher database in a temporary directory, user loader, inbox and
// server keys), the service's host task queue, device-secret cache and
// worker pool "service_thread" of two threads, and a ServiceHandler over
// them whose shadows reach the same server. The server serves the chains
// posted to it: a user whose root was posted loads with a chain, any other
// has none. The test thread plays the host's main thread: OnPool runs work
// on the pool while it runs the queued host tasks.
class ServiceHandlerEnv {
 public:
  using PeerID = ServiceHandler::PeerID;

  static inline const std::string kServiceUID = KeyServerTestEnv::kUID;
  // What peers send: a token that no log line may show, and their hardware
  // id.
  static inline const std::string kPeerAccessToken = "peer-token-7c1d9e2a4b";
  static inline const std::string kPeerHardwareID = "hw-peer";
  static constexpr PeerID kPeer = 7;
  static constexpr PeerID kOtherPeer = 8;
  // Another key server a peer may name, which takes every token.
  static inline const std::string kOtherAddress = "https://keys.elsewhere.test";

  ServiceHandlerEnv();
  // Stops the pool, then destroys the handler.
  ~ServiceHandlerEnv();
  ServiceHandlerEnv(const ServiceHandlerEnv&) = delete;
  ServiceHandlerEnv& operator=(const ServiceHandlerEnv&) = delete;

  // Runs `work` on a pool thread with the worker context the pool gives a
  // handler's task, while this thread runs the host's queue; returns when
  // it ends and rethrows its failure.
  void OnPool(const std::function<void(const std::shared_ptr<Context>&)>& work);

  // A peer's SetInitUserArgs for `uid`: its hardware id, the fake server's
  // address and kPeerAccessToken, a phase-2 (not one-shot) sign-in.
  client::SetInitUserArgsRPCRequest InitArgs(const std::string& uid) const;
  // A peer's SetInitUserArgs then EnsureDeviceKey for `uid`, through the
  // handlers on the pool; returns the context the handler then uses: a
  // shadow, or for kServiceUID the service's own, whose key server accepts
  // the peer's token and so proves the peer.
  GlobalContextWithDeviceKey* SignInPeer(const std::string& uid, PeerID peer = kPeer);
  // A worker context carrying the device key of `user`, as the handlers
  // that need a user's key run with.
  static std::shared_ptr<Context> UserCtx(const GlobalContextWithDeviceKey& user);
  // Posts the chain root of `user` (signed in, so with device key and id)
  // from its device, so that loads of that user find a chain.
  void PostRoot(GlobalContextWithDeviceKey& user);

  // Stops the pool, once: every task pushed so far has run, every later one
  // is dropped.
  void StopPool();

  // Destroys the handler as its service does, shutting its shadows down.
  void DestroyHandler() { handler_.reset(); }

  // Every line logged so far, one per line.
  std::string AllLogs() const;

  ServiceHandler& handler() { return *handler_; }
  GlobalContextWithDeviceKey& service() { return *service_; }
  FakeKeyServer& server() { return server_; }
  RecordingLogger& log() { return log_; }
  RecordingJexoAppService& app() { return app_; }
  Manager& manager() { return manager_; }
  // The host's secret store, which the handler's tasks reach.
  InMemorySecretStore& store() { return store_; }
  LocalDeviceSecretStorageCache& cache() { return cache_; }
  WorkerThreadPool& pool() { return *pool_; }
  const std::string& dir() const { return dir_path_; }

 private:
  RecordingLogger log_;
  RecordingJexoAppService app_;
  InMemorySecretStore store_;
  // Shared, as a queue that sets a task aside is (Manager::SetAside).
  std::shared_ptr<Manager> shared_manager_ = std::make_shared<Manager>(&app_, &store_);
  Manager& manager_ = *shared_manager_;
  FakeKeyServer server_;
  FakeKeyServer other_server_{kOtherAddress};
  TempDir dir_;
  const std::string dir_path_ = dir_.str();
  std::unique_ptr<GlobalContextWithDeviceKey> service_;
  KeyServerTestEnv key_server_;
  LocalDeviceSecretStorageCache cache_;
  std::shared_ptr<WorkerThreadPool> pool_;
  bool pool_running_ = false;
  // The service's sign-ins' turn, which the handler takes to key the
  // service's context again.
  WorkerOnlyMutex sign_in_turn_;
  std::unique_ptr<ServiceHandler> handler_;
};

}  // namespace jexobase::testing
