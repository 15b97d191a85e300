#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "sigchain/user_loader.h"

namespace jexobase::testing {

// The user loader with its inner members open to tests. The load pipeline
// is not part of it: LoadUser answers through `load_user` (a test's stand-in
// for the own user's nested load, say) and throws without one; LoadUserBatch
// and DebugUser throw. RunRequest runs one request the way the pipeline
// does, so that the accounting and Shutdown can be exercised.
class TestableUserLoader : public UserLoader {
 public:
  using LoadUserFn = std::function<std::shared_ptr<const User>(const std::shared_ptr<Context>&,
                                                               const LoadUserArg&)>;
  // The request's body, run while it holds its task.
  using Body = std::function<void(UserLoaderTask&)>;

  explicit TestableUserLoader(GlobalContext* gctx, unsigned int max_batch_size = 200)
      : UserLoader(gctx, max_batch_size) {}

  std::shared_ptr<const User> LoadUser(const std::shared_ptr<Context>& ctx,
                                       const LoadUserArg& arg) override;
  std::unordered_map<UserID, ErrorOrResult<std::shared_ptr<const User>, ErrorDesc>> LoadUserBatch(
      const std::shared_ptr<Context>& ctx,
      const std::unordered_map<UserID, LoadUserArg>& args) override;
  std::string DebugUser(const std::shared_ptr<Context>& ctx, const UserID& uid,
                        const raradiver::v1::SigchainToken& token) override;

  // Registers, enters the pending set, takes a task on `entry` (waiting
  // while another request of the user runs), runs `body`, ends the task
  // and completes, on every way out; the body's or the wait's error passes
  // through.
  void RunRequest(const std::shared_ptr<Context>& ctx, const LoadUserArg& arg,
                  const std::shared_ptr<UserCacheEntry>& entry, const Body& body);
  std::size_t PendingCount();
  uint32_t OutstandingCount();

  using UserLoader::check_and_store_tail;
  using UserLoader::completeOutstandingRequest;
  using UserLoader::fetch;
  using UserLoader::fetchBatch;
  using UserLoader::getJTTRoot;
  using UserLoader::is_shutdown;
  using UserLoader::makeGetSigchainRequest;
  using UserLoader::registerOutstandingRequest;
  using UserLoader::removeCtxFromPending;
  using UserLoader::validateFetchedUser;
  using UserLoader::validateGetSigchainResponse;
  using UserLoader::verify_account_membership_cross_chain;
  using UserLoader::verifyFetchArgs;

  LoadUserFn load_user;
};

}  // namespace jexobase::testing
