#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/jb_device_id.h"
#include "api/user_id.h"
#include "core/internal_error_extended_code.h"
#include "core/labeling_logger.h"
#include "raradiver/v1/key_boxes.pb.h"
#include "raradiver/v1/link_envelope.pb.h"
#include "raradiver/v1/raradiver_p2.pb.h"
#include "raradiver/wiped_request.h"
#include "runtime/contextified.h"
#include "sigchain/history_tree_root_and_epoch_record.h"
#include "sigchain/i_user_loader.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/lru_cache.h"
#include "sigchain/retry_settings.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user_cache_entry.h"
#include "sigchain/user_loader_error_codes.h"
#include "sigchain/user_loader_task.h"

namespace jexobase {

class ChainLoaderInstrumenter;
class Context;
class DeviceKey;
struct DeviceInfo;
struct UserRoot;
class GlobalContext;
class User;

namespace sigchain_utils {
class IChainState;
}  // namespace sigchain_utils

namespace user_sigchain {
class State;
}  // namespace user_sigchain

// The user loader of a process that talks to the key server itself: users
// in memory (one load of a user at a time) and on disk, fetched from the key
// server and verified there. It counts the requests under way so that
// Shutdown can cancel them, wait for them and refuse later ones.
class UserLoader : public IUserLoader, public Contextified, public LabelingLogger {
 public:
  using OptionalRoot = std::optional<jtt::HistoryTreeRootAndEpochRecord>;

  // One request on its way through the pipeline.
  struct LoadUserContext {
    // The caller's request, widened to every chain for the own user.
    LoadUserArg arg;
    // The request's hold on its cache entry; its user is the one the load
    // starts from and, once verified, the loaded one.
    std::unique_ptr<UserLoaderTask> task;
    // The account chain is fetched and verified from its start.
    bool account_reload = false;
    // The cached user answers; nothing is fetched.
    bool use_cache = false;
    // Loading the own user posted a per-user-key rotation: load once more.
    bool puk_rotated = false;
  };

  static constexpr uint64_t kCacheCapacity = 256;

  // Whether a load of the own user goes on to the own user's duties (see
  // postProcessUserLoad). A loader that only reads the chain, such as one
  // checking which device key the chain holds, skips them.
  enum class OwnUserDuties { kPerform, kSkip };

  // Nothing is read from disk until a user is asked for.
  UserLoader(GlobalContext* gctx, unsigned int max_batch_size,
             OwnUserDuties own_user_duties = OwnUserDuties::kPerform);
  ~UserLoader() override;

  UserLoader(const UserLoader&) = delete;
  UserLoader& operator=(const UserLoader&) = delete;

  // Once only (InternalError 1/120 on a second call): cancels every load
  // that holds or waits for a cache entry and returns when every
  // registered request has completed. Later requests fail at registration.
  void Shutdown(const std::shared_ptr<Context>& ctx) override;
  const RetrySettings& GetRetrySettings() const override { return retry_settings_; }

  // From the cache when the cached user answers the request; otherwise the
  // missing links are fetched, verified and stored. Loading the own user is
  // followed by its duties (see postProcessUserLoad).
  std::shared_ptr<const User> LoadUser(const std::shared_ptr<Context>& ctx,
                                       const LoadUserArg& arg) override;
  // The users the cache cannot answer are fetched in batches of at most
  // max_batch_size. Requests are taken in ascending user-id order, the own
  // user first as a batch of its own, so that batches holding entries never
  // wait on each other or on the own user's entry that verifying a user
  // may need. A batch fetch that fails throws; any other failure is that
  // user's result.
  std::unordered_map<UserID, ErrorOrResult<std::shared_ptr<const User>, ErrorDesc>> LoadUserBatch(
      const std::shared_ptr<Context>& ctx,
      const std::unordered_map<UserID, LoadUserArg>& requests) override;
  // The report of sigchain_debug_report over all of the user's chains as
  // the key server holds them now, fetched under `token`; nothing is
  // verified, cached or stored. Shutdown cancels the fetch.
  std::string DebugUser(const std::shared_ptr<Context>& ctx, const UserID& uid,
                        const raradiver::v1::SigchainToken& token) override;

  // Provisioning and backup-key approval: jobs outside the load path that
  // keep nothing between calls and talk to the key server on the calling
  // worker thread.

  // Every chain of `uid` from its first link, unverified; the request names
  // `device_key`'s signing key (if any) so that its seed boxes come along.
  static raradiver::v1::GetSigchainResponse GetFullSigchainForUser(
      const std::shared_ptr<Context>& ctx, const GlobalContext* gctx, const UserID& uid,
      const std::optional<DeviceKey>& device_key);
  // Posts the root of the signed-in user's chain from this device, bound to
  // the e-mail and account chains the server holds. A chain that already
  // has a root throws ClientException 20009. `root` holds the root once it
  // is made: an attempt that finds it there sends it again, so that one
  // provisioning signs one root whatever the key server answered before.
  // `before_post` runs before each send of the root, once every check
  // passed; what it throws ends the attempt unsent.
  static void ProvisionRoot(const std::shared_ptr<Context>& ctx, GlobalContext* gctx,
                            const DeviceInfo& info, std::optional<UserRoot>& root,
                            const std::function<void()>& before_post = {});
  // False when another device's root was there first.
  static bool maybeProvisionRoot(const std::shared_ptr<Context>& ctx, GlobalContext* gctx,
                                 const DeviceInfo& info, std::optional<UserRoot>& root,
                                 const std::function<void()>& before_post);
  // Attempts again after a retryable key-server refusal (a root posted at
  // the same moment), each attempt from a fresh fetch and with the same
  // root.
  static bool MaybeProvisionRootWithRetry(const std::shared_ptr<Context>& ctx, GlobalContext* gctx,
                                          const DeviceInfo& info,
                                          const std::function<void()>& before_post = {});
  // The chain's backup-key device approves, its seeds opened with
  // `backup_key`; `devices` is the approval's revoke list. `user` must hold
  // the server's whole chain (ClientException 20005 otherwise) and is not
  // changed.
  static void ApproveFromBackupKey(const std::shared_ptr<Context>& ctx, GlobalContext* gctx,
                                   const User* user, const DeviceKey& backup_key,
                                   const std::vector<JBDeviceID>& devices);

 protected:
  using BatchResults =
      std::unordered_map<UserID, ErrorOrResult<std::shared_ptr<const User>, ErrorDesc>>;

  // The request pipeline.

  // Finds or makes the user's cache entry (reading the disk on a miss,
  // under mutex_) and takes a task on it, waiting while another load of the
  // user runs.
  std::unique_ptr<UserLoaderTask> getUserTask(const std::shared_ptr<Context>& ctx,
                                              const LoadUserArg& arg);
  // Takes the request's task and decides whether the cached user answers
  // it and, if not, what is fetched again.
  LoadUserContext preprocessLoadRequest(const std::shared_ptr<Context>& ctx,
                                        const LoadUserArg& request);
  // One single-user fetch, verification and post-processing.
  void loadOnce(const std::shared_ptr<Context>& ctx, LoadUserContext& lctx);
  // After a load of the own user: logout when this device is revoked, else
  // the inbox's notifications, then the approval modal while changes are
  // unread or a per-user-key rotation when one is owed.
  void postProcessUserLoad(const std::shared_ptr<Context>& ctx, LoadUserContext& lctx);
  // Sends one batch and gives each of its users a result.
  void sendBatch(const std::shared_ptr<Context>& ctx,
                 const std::unordered_map<UserID, LoadUserArg>& requests,
                 std::unordered_map<UserID, LoadUserContext>& batch, OptionalRoot& root,
                 BatchResults& results);
  void handleBatchResult(const std::shared_ptr<Context>& ctx, const LoadUserArg& request,
                         LoadUserContext& lctx, const raradiver::v1::SigchainBatchResponse& answer,
                         OptionalRoot& root);

  // Request accounting: every LoadUser, LoadUserBatch and DebugUser
  // registers first (ClientException 1/120 after Shutdown) and completes on
  // every way out, after its tasks have ended; completion reports each
  // request with the call's whole time.
  bool is_shutdown();
  std::chrono::steady_clock::time_point registerOutstandingRequest();
  void completeOutstandingRequest(std::chrono::steady_clock::time_point start,
                                  const std::unordered_map<UserID, LoadUserArg>& requests);
  // Null, with a log line under `caller`, for a context without
  // instrumentation: the loader's counts never fail a request.
  // It shares the ownership of the instrumenter it belongs to.
  std::shared_ptr<ChainLoaderInstrumenter> chainLoaderInstrumenter(const char* caller) const;
  // Contexts of loads that hold or wait for a cache entry, one occurrence
  // per task; Shutdown cancels them. The first needs mutex_ held.
  void addCtxToPendingLocked(const std::shared_ptr<Context>& ctx);
  void removeCtxFromPending(const std::shared_ptr<Context>& ctx);

  // Fetching from the key server. Nothing is cached or stored; every check
  // but the answer's runs before anything is sent.

  // Always empty: no transparency-tree root has a source yet.
  OptionalRoot getJTTRoot(const std::shared_ptr<Context>& ctx) const;
  // InvalidLoadUserArgException when the argument is inconsistent or
  // `user` (may be null) is another user.
  void verifyFetchArgs(const LoadUserArg& arg, const std::shared_ptr<const User>& user) const;
  // The chains `arg` needs, each from where `user` (may be null) holds it,
  // under the access token the request calls for. `root` is not read.
  WipedRequest<raradiver::v1::GetSigchainRequest> makeGetSigchainRequest(
      const LoadUserArg& arg, const std::shared_ptr<const User>& user, bool account_reload,
      const OptionalRoot& root) const;
  // ClientException 1/120 when an answer that starts at the user chain's
  // root names another user.
  void validateGetSigchainResponse(const LoadUserArg& arg, const std::shared_ptr<const User>& user,
                                   const raradiver::v1::GetSigchainResponse& response) const;
  // One user's chains; `root` is left as it is.
  raradiver::v1::GetSigchainResponse fetch(const std::shared_ptr<Context>& ctx,
                                           const LoadUserArg& arg,
                                           const std::shared_ptr<const User>& user,
                                           bool account_reload, OptionalRoot& root) const;
  raradiver::v1::GetSigchainResponse fetch(const std::shared_ptr<Context>& ctx,
                                           const LoadUserContext& lctx, OptionalRoot& root) const;
  // Up to max_batch_size users in one request (ClientException 1/120 above
  // it); one bad entry stops the whole batch before it is sent. The answer
  // is not checked here.
  raradiver::v1::GetSigchainBatchResponse fetchBatch(
      const std::shared_ptr<Context>& ctx,
      const std::unordered_map<UserID, LoadUserContext>& contexts, OptionalRoot& root) const;

  // Verifying a fetched user.

  // Verifies `response` on top of the task's user, stores the result and
  // gives the task the new user; throws when verification fails.
  void validateFetchedUser(const std::shared_ptr<Context>& ctx, const LoadUserContext& lctx,
                           const raradiver::v1::GetSigchainResponse& response,
                           const OptionalRoot& root);
  void verify_account_membership_cross_chain(
      const std::shared_ptr<Context>& ctx,
      const google::protobuf::RepeatedPtrField<raradiver::v1::LinkGeneric>& membershipChain,
      const user_sigchain::State& state, const UserID& uid) const;

  // Guards cache_, pending_ctx_ and outstanding_requests_; taken before
  // shutdown_mutex_.
  std::mutex mutex_;
  LRUCache<UserID, UserCacheEntry> cache_{kCacheCapacity};
  SigchainStorage storage_;
  uint32_t outstanding_requests_ = 0;
  // Notified at every completion; only Shutdown waits on it.
  std::condition_variable outstanding_cond_;
  const uint32_t max_batch_size_;
  const OwnUserDuties own_user_duties_;
  const RetrySettings retry_settings_{};
  std::mutex shutdown_mutex_;
  bool shutdown_ = false;
  std::unordered_multiset<std::shared_ptr<Context>> pending_ctx_;
};

// Adds to `state` every per-user-key seed of `boxes` that one of `keys`
// opens; a box that does not open is reported to telemetry and logged, never
// thrown.
void try_add_puk_seeds(const std::shared_ptr<Context>& ctx, GlobalContext* gctx,
                       const std::vector<DeviceKey>& keys, user_sigchain::State& state,
                       const google::protobuf::RepeatedPtrField<raradiver::v1::UserKeyBox>& boxes);

}  // namespace jexobase
