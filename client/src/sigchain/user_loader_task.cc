/*
 * Ties one load request to its user's cache entry for an object's lifetime: the constructor starts
 * the request there, and the destructor hands a user back and then reports the end.
 */
#include "sigchain/user_loader_task.h"

#include "sigchain/load_user_arg.h"
#include "sigchain/user_cache_entry.h"

namespace jexobase {

UserLoaderTask::UserLoaderTask(const std::shared_ptr<Context>& ctx,
                               const std::shared_ptr<UserCacheEntry>& entry,
                               const LoadUserArg& request, const std::function<bool()>& is_shutdown,
                               const std::function<void()>& on_done)
    : entry_(entry), on_done_(on_done), holds_mark_(!request.NoNetwork()) {
  try {
    held_ = entry_->StartRequest(ctx, request, is_shutdown);
    if (request.NoNetwork() || !request.FromScratch()) user_ = held_;
  } catch (...) {
    // No destructor runs for an object whose constructor threw, so on this path the callback has
    // to run here.
    if (on_done_) on_done_();
    throw;
  }
}

UserLoaderTask::~UserLoaderTask() {
  // The flag decides, not `user_`, which may be null after StartFromScratch while `held_` still
  // has the user to keep.
  if (holds_mark_) entry_->FinishRequest(verified_ ? user_ : held_);
  if (on_done_) on_done_();
}

}  // namespace jexobase
