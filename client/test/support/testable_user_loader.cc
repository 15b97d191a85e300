#include "support/testable_user_loader.h"

#include <functional>
#include <gsl/util>

namespace jexobase::testing {
void TestableUserLoader::RunRequest(const std::shared_ptr<Context>& ctx, const LoadUserArg& arg,
                                    const std::shared_ptr<UserCacheEntry>& entry,
                                    const Body& body) {
  const auto start = registerOutstandingRequest();
  const auto complete = gsl::finally([&] {
    completeOutstandingRequest(start, {{arg.GetUID(), arg}});
  });
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    addCtxToPendingLocked(ctx);
  }
  UserLoaderTask task(ctx, entry, arg, std::bind(&TestableUserLoader::is_shutdown, this),
                      std::bind(&TestableUserLoader::removeCtxFromPending, this, ctx));
  body(task);
}

std::size_t TestableUserLoader::PendingCount() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return pending_ctx_.size();
}

uint32_t TestableUserLoader::OutstandingCount() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return outstanding_requests_;
}

}  // namespace jexobase::testing
