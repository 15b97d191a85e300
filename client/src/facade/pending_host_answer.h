#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "core/jexo_app_meeting_shutdown_exception.h"
#include "runtime/host_answer_signal.h"

namespace jexobase {

// The answer a worker waits on for a queued host read: fulfilled once, by
// the delivery on the main thread or by the shutdown that stops the read.
template <typename T>
class PendingHostAnswer {
 public:
  // Can be taken once.
  std::future<T> Future() { return promise_.get_future(); }
  // True when the answer came within the limit; throws
  // ContextCanceledException when ctx is cancelled first.
  bool WaitFor(IClock& clock, std::shared_ptr<Context> const& ctx, std::future<T> const& answer,
               std::chrono::nanoseconds limit) {
    return signal_.WaitFor(clock, ctx, answer, limit);
  }
  void Answer(T value) {
    promise_.set_value(std::move(value));
    signal_.Notify();
  }
  // Answers with what `ask` returns, or with what it throws.
  template <typename Ask>
  void AnswerFrom(Ask&& ask) {
    FulfilAndNotify(promise_, &signal_, [&] { promise_.set_value(std::forward<Ask>(ask)()); });
  }
  // Wakes the waiter with `error`.
  void Fail(std::exception_ptr error) {
    promise_.set_exception(std::move(error));
    signal_.Notify();
  }
  // Wakes the waiter with the shutdown exception named after `operation`.
  void Stop(const std::string& operation) {
    Fail(std::make_exception_ptr(JexoAppMeetingShutdownException(operation)));
  }

 private:
  std::promise<T> promise_;
  HostAnswerSignal signal_;
};

}  // namespace jexobase
