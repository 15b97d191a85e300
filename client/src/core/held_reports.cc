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

std::vector<std::function<void()>> HeldReports::close() {
  const std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
  return std::exchange(held_, {});
}

void HeldReports::Keep() {
  // Sent outside the mutex: sending queues a task, which may log.
  for (std::function<void()>& send : close()) {
    if (!outer_ || !outer_->Hold(send)) send();
  }
}

void HeldReports::Drop() { (void)close(); }

RunReportHold::RunReportHold(Context& ctx)
    : ctx_(ctx),
      outer_(ctx.ReportHold()),
      held_(std::make_shared<HeldReports>(outer_)) {
  ctx_.HoldReportsIn(held_);
}

RunReportHold::~RunReportHold() {
  ctx_.HoldReportsIn(outer_);
  held_->Drop();
}

}  // namespace jexobase
