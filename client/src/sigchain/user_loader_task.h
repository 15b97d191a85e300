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
// request of the user runs; destroying it stores the task's user in the
// entry and lets the next request of the user go.
class UserLoaderTask {
 public:
  // Starts the request on `entry` (see UserCacheEntry::StartRequest). When
  // that throws, `on_done` runs before the error leaves the constructor.
  UserLoaderTask(const std::shared_ptr<Context>& ctx, const std::shared_ptr<UserCacheEntry>& entry,
                 const LoadUserArg& request, const std::function<bool()>& is_shutdown,
                 const std::function<void()>& on_done);
  // A task that took the entry's mark stores its user there, whatever the
  // load's outcome, and releases the mark; a no-network task leaves the
  // entry alone. Then `on_done` runs; it must not throw.
  ~UserLoaderTask();

  UserLoaderTask(const UserLoaderTask&) = delete;
  UserLoaderTask& operator=(const UserLoaderTask&) = delete;

  // The user the request starts from, null for none.
  const std::shared_ptr<User>& GetUser() const { return user_; }
  // The newly verified user, or null to reload from scratch.
  void SetUser(std::shared_ptr<User> user) { user_ = std::move(user); }

 private:
  std::shared_ptr<UserCacheEntry> entry_;
  std::shared_ptr<User> user_;
  std::function<void()> on_done_;
  bool holds_mark_;
};

}  // namespace jexobase
