#pragma once

#include <cstdint>
#include <memory>

#include "core/outside_wait.h"
#include "core/request_context_check.h"

namespace jexobase {

// The caller's work, carried to another thread that does part of it while
// the caller waits for it (a job). Made on the caller's thread, it holds
// the watch the caller runs under (OutsideWaitWatch::Running) and the peer's
// request it runs, if any. For a Join's life on the other thread, what that
// thread takes it holds for the carried watch, so that a wait for it stands
// as the caller does, and its waits are checked as the request's own. The
// thread's own waits are told to no watcher: a watcher watches one thread.
// One object carries both, so that no job takes up the one without the
// other.
class CallersWorkHandoff {
 public:
  CallersWorkHandoff();

  class Join;

 private:
  CallersWorkHandoff(std::uint64_t watch, CarriedRequest::Request request);
  // Makes `carried` what the calling thread carries and returns what it
  // carried before.
  static CallersWorkHandoff exchange(const CallersWorkHandoff& carried);

  std::uint64_t watch_;
  CarriedRequest::Request request_;
};

class CallersWorkHandoff::Join {
 public:
  explicit Join(const CallersWorkHandoff& handoff);
  ~Join();
  Join(const Join&) = delete;
  Join& operator=(const Join&) = delete;

 private:
  const CallersWorkHandoff previous_;
};

}  // namespace jexobase
