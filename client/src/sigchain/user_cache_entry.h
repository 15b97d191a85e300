#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace jexobase {

class Context;
class LoadUserArg;
class User;

// One user's slot in the loader's cache: the user as last stored and whether
// a request for that user is running. Requests of one user run one at a
// time; a waiter starts from what the previous one left here.
class UserCacheEntry {
 public:
  // `user` may be null: nothing known of the user yet.
  explicit UserCacheEntry(std::shared_ptr<User> user);
  ~UserCacheEntry();

  UserCacheEntry(const UserCacheEntry&) = delete;
  UserCacheEntry& operator=(const UserCacheEntry&) = delete;

  // A no-network request gets the stored user at once and takes no mark.
  // Any other waits until no request of the user runs, then takes the mark
  // and gets the stored user. While
  // waiting, cancelling `ctx` wakes it. Throws, without taking the mark,
  // InternalError 1/120 once `is_shutdown` returns true (it is called with
  // the entry's lock held), else ContextCanceledException when `ctx` is
  // cancelled.
  std::shared_ptr<User> StartRequest(const std::shared_ptr<Context>& ctx,
                                     const LoadUserArg& request,
                                     const std::function<bool()>& is_shutdown);
  // Stores `user` (may be null), clears the mark and wakes every waiter to
  // check again, so that one which gives up strands no other.
  void FinishRequest(const std::shared_ptr<User>& user);

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::shared_ptr<User> user_;
  bool request_in_flight_ = false;
  // The watch the running request's thread runs under, which a waiter
  // names.
  std::uint64_t loader_ = 0;
};

}  // namespace jexobase
