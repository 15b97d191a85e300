#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace jexobase {

class Context;

// What one run of a read reports (the telemetry events it queues) while it
// runs, held with its outcome. A run a rotation overtook runs again, and
// what it reported, having read with a key the rotation replaced, goes with
// its outcome: an incident that is real whichever key meets the next run
// too, which reports it. A kept run's reports go on to the hold of the run
// of an outer read it is part of, or are sent.
class HeldReports {
 public:
  explicit HeldReports(std::shared_ptr<HeldReports> outer) : outer_(std::move(outer)) {}
  HeldReports(const HeldReports&) = delete;
  HeldReports& operator=(const HeldReports&) = delete;

  // Holds `send` until the run's outcome is kept or dropped; false once it
  // was, when the caller sends it at once.
  bool Hold(std::function<void()> send);
  // The run's outcome stands: what it reported is sent, in order.
  void Keep();
  // The run's outcome is dropped, and what it reported with it.
  void Drop();

 private:
  std::vector<std::function<void()>> close();

  const std::shared_ptr<HeldReports> outer_;
  std::mutex mutex_;
  bool open_ = true;
  std::vector<std::function<void()>> held_;
};

// For its life, `ctx` and every clone made of it hold what they report in
// a HeldReports of this run's; dropped unless kept. The hold in place
// before is put back as it goes.
class RunReportHold {
 public:
  explicit RunReportHold(Context& ctx);
  ~RunReportHold();
  RunReportHold(const RunReportHold&) = delete;
  RunReportHold& operator=(const RunReportHold&) = delete;

  void Keep() { held_->Keep(); }

 private:
  Context& ctx_;
  const std::shared_ptr<HeldReports> outer_;
  const std::shared_ptr<HeldReports> held_;
};

}  // namespace jexobase
