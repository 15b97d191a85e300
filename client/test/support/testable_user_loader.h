#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "sigchain/user_loader.h"

namespace jexobase::testing {

// The user loader with its inner members open to tests. RunRequest runs one
// request the way the pipeline does around a body of the test's, so that the
// accounting and Shutdown can be exercised on their own.
class TestableUserLoader : public UserLoader {
 public:
  // The request's body, run while it holds its task.
  using Body = std::function<void(UserLoaderTask&)>;

  explicit TestableUserLoader(GlobalContext* gctx, unsigned int max_batch_size = 200)
      : UserLoader(gctx, max_batch_size) {}

  // Registers, enters the pending set, takes a task on `entry` (waiting
  // while another request of the user runs), runs `body`, ends the task
  // and completes, on every way out; the body's or the wait's error passes
  // through.
  void RunRequest(const std::shared_ptr<Context>& ctx, const LoadUserArg& arg,
                  const std::shared_ptr<UserCacheEntry>& entry, const Body& body);
  std::size_t PendingCount();
  uint32_t OutstandingCount();

  using UserLoader::completeOutstandingRequest;
  using UserLoader::fetch;
  using UserLoader::fetchBatch;
  using UserLoader::getJTTRoot;
  using UserLoader::getUserTask;
  using UserLoader::is_shutdown;
  using UserLoader::makeGetSigchainRequest;
  using UserLoader::postProcessUserLoad;
  using UserLoader::preprocessLoadRequest;
  using UserLoader::registerOutstandingRequest;
  using UserLoader::removeCtxFromPending;
  using UserLoader::validateFetchedUser;
  using UserLoader::validateGetSigchainResponse;
  using UserLoader::verify_account_membership_cross_chain;
  using UserLoader::verifyFetchArgs;
};

}  // namespace jexobase::testing
