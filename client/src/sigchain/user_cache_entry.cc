#include "sigchain/user_cache_entry.h"

#include <utility>

#include "core/await_unless_canceled.h"
#include "core/context.h"
#include "core/internal_error.h"
#include "core/outside_wait.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/user_loader_error_codes.h"

namespace jexobase {
UserCacheEntry::UserCacheEntry(std::shared_ptr<User> user) : user_(std::move(user)) {}

UserCacheEntry::~UserCacheEntry() = default;

std::shared_ptr<User> UserCacheEntry::StartRequest(const std::shared_ptr<Context>& ctx,
                                                   const LoadUserArg& request,
                                                   const std::function<bool()>& is_shutdown) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (request.NoNetwork()) return user_;
  AwaitUnlessCanceled(
      *ctx, cond_, lock, [&] { return !request_in_flight_ || is_shutdown(); },
      [this] { return loader_; });
  if (is_shutdown()) {
    throw InternalError(1, "User cache request aborted because it was shutdown",
                        kUserLoaderRefusal);
  }
  ctx->ThrowOnCanceled();
  request_in_flight_ = true;
  loader_ = OutsideWaitWatch::Running();
  return user_;
}

void UserCacheEntry::FinishRequest(const std::shared_ptr<User>& user) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    user_ = user;
    request_in_flight_ = false;
    loader_ = 0;
  }
  cond_.notify_all();
}

}  // namespace jexobase
