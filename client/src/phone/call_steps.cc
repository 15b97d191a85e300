#include "phone/call_steps.h"

#include <string>
#include <utility>

#include "core/check_report.h"

namespace jexobase::phone {

namespace {

#ifdef JEXOBASE_CALL_STEP_CHECK
constexpr bool kChecked = true;
#else
constexpr bool kChecked = false;
#endif

// The steps whose step this thread is running, of the innermost step: a
// step's host callback may run a step of another call on this thread, and
// the outer step's mark is back once that returns.
thread_local const CallSteps* t_in_step = nullptr;

class InStep {
 public:
  explicit InStep(const CallSteps* steps)
      : outer_(kChecked ? std::exchange(t_in_step, steps) : nullptr) {}
  ~InStep() {
    if (kChecked) t_in_step = outer_;
  }
  InStep(const InStep&) = delete;
  InStep& operator=(const InStep&) = delete;

 private:
  const CallSteps* const outer_;
};

}  // namespace

void CallSteps::Run(std::function<void()> step) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(std::move(step));
    if (running_) return;
    running_ = true;
  }
  for (;;) {
    std::function<void()> next;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (waiting_.empty()) {
        running_ = false;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    try {
      const InStep in_step(this);
      next();
    } catch (...) {
      // A step reports its own failure; one it could not report leaves the
      // steps behind it to run all the same.
    }
  }
}

void CallSteps::CheckInStep(const char* what) const {
  if (!kChecked || t_in_step == this) return;
  ReportFailedCheck(std::string("a call's state changed outside a step of that call: ") + what);
}

}  // namespace jexobase::phone
