#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/request_context_check.h"

namespace jexobase {

class IClock;

// A clone of a context that is cancelled with it, and also once `bound`
// has passed on `clock`: a wait without a deadline of its own (a key-server
// exchange, which waits for the host's answer until its context is
// cancelled) ends then as though its caller gave up. One library thread
// waits for the bound; the object's end stops and joins it.
class BoundedContext {
 public:
  BoundedContext(const std::shared_ptr<Context>& ctx, IClock& clock,
                 std::chrono::nanoseconds bound);
  ~BoundedContext();
  BoundedContext(const BoundedContext&) = delete;
  BoundedContext& operator=(const BoundedContext&) = delete;

  const std::shared_ptr<Context>& get() const { return clone_; }
  // Whether the bound passed while the object lived.
  bool Passed() const;

 private:
  void watch(std::chrono::nanoseconds bound);

  std::shared_ptr<Context> parent_;
  std::shared_ptr<Context> clone_;
  std::string callback_name_;
  // The clone's waits are the request's own.
  RequestContextFollower follower_;
  IClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool over_ = false;
  bool passed_ = false;
  std::thread watch_;
};

}  // namespace jexobase
