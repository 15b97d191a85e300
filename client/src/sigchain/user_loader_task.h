#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace jexobase {

class Context;
class LoadUserArg;
class User;
class UserCacheEntry;

// What one running load request holds on its user's cache entry, from the
// moment it may start until it ends. Building it waits until no other
// request of the user runs; destroying it leaves in the entry the user
// verified by this request, or, when none was, the user the entry held: a
// refused answer never removes what was verified before. Then the next
// request of the user may go.
class UserLoaderTask {
 public:
  // Starts the request on `entry` (see UserCacheEntry::StartRequest); a
  // from-scratch request starts from no user. When that throws, `on_done`
  // runs before the error leaves the constructor.
  UserLoaderTask(const std::shared_ptr<Context>& ctx, const std::shared_ptr<UserCacheEntry>& entry,
                 const LoadUserArg& request, const std::function<bool()>& is_shutdown,
                 const std::function<void()>& on_done);
  // A task that took the entry's mark leaves its verified user there, or
  // the one the entry held, and releases the mark; a no-network task leaves
  // the entry alone. Then `on_done` runs; it must not throw.
  ~UserLoaderTask();

  UserLoaderTask(const UserLoaderTask&) = delete;
  UserLoaderTask& operator=(const UserLoaderTask&) = delete;

  // The user the request starts from, or the one it verified; null for none.
  const std::shared_ptr<User>& GetUser() const { return user_; }
  // The newly verified user: what the entry holds once the task ends.
  void SetUser(std::shared_ptr<User> user) {
    user_ = std::move(user);
    verified_ = true;
  }
  // The request goes on from no user (a reload from scratch); the entry
  // keeps what it held unless a new user is verified.
  void StartFromScratch() { user_ = nullptr; }

 private:
  std::shared_ptr<UserCacheEntry> entry_;
  // What the entry held when the request started.
  std::shared_ptr<User> held_;
  std::shared_ptr<User> user_;
  std::function<void()> on_done_;
  bool holds_mark_;
  bool verified_ = false;
};

}  // namespace jexobase
