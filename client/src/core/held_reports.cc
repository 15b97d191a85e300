#include "core/held_reports.h"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/context.h"

namespace jexobase {

bool HeldReports::Hold(std::function<void()> send) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) return false;
  held_.push_back(std::move(send));
  return true;
}

std::vector<std::function<void()>> HeldReports::close(bool dropped) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A run kept goes out of scope as well: its outcome is the first one.
  if (open_) dropped_ = dropped;
  open_ = false;
  return std::exchange(held_, {});
}

void HeldReports::carry(std::function<void()> send) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (open_) {
      held_.push_back(std::move(send));
      return;
    }
    if (dropped_) return;
  }
  // Sent outside the mutex: sending queues a task, which may log.
  if (outer_) {
    outer_->carry(std::move(send));
  } else {
    send();
  }
}

void HeldReports::Keep() {
  for (std::function<void()>& send : close(false)) {
    if (outer_) {
      outer_->carry(std::move(send));
    } else {
      send();
    }
  }
}

void HeldReports::Drop() { (void)close(true); }

namespace {

// This thread's innermost run, and through each run's enclosing_ the runs
// it is part of.
thread_local RunReportHold* innermost_run = nullptr;

}  // namespace

RunReportHold::RunReportHold(const Context& ctx)
    : ctx_(ctx), enclosing_(innermost_run), held_(std::make_shared<HeldReports>(ctx.ReportHold())) {
  innermost_run = this;
}

RunReportHold::~RunReportHold() {
  // Runs are scoped on one thread, so this one is the innermost.
  innermost_run = enclosing_;
  held_->Drop();
}

std::shared_ptr<HeldReports> RunReportHold::OnThisThread(const Context& ctx) {
  for (const RunReportHold* run = innermost_run; run; run = run->enclosing_) {
    if (&run->ctx_ == &ctx) return run->held_;
  }
  return nullptr;
}

}  // namespace jexobase
