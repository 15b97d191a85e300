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
  // The run's outcome stands: what it reported goes on, in order, as the
  // outer run's own report would (held with its outcome while it runs), or
  // is sent.
  void Keep();
  // The run's outcome is dropped, and what it reported with it.
  void Drop();

 private:
  std::vector<std::function<void()>> close(bool dropped);
  // What a run that is part of this one kept: held while this run is open;
  // after, it goes on as this run's outcome went, dropped with it too (a
  // worker's run may end after the read that handed it a clone).
  void carry(std::function<void()> send);

  const std::shared_ptr<HeldReports> outer_;
  std::mutex mutex_;
  bool open_ = true;
  bool dropped_ = false;
  std::vector<std::function<void()>> held_;
};

// For its life, what `ctx` reports on this thread, and what every clone
// made of it here reports, is held in a HeldReports of this run's; dropped
// unless kept. The hold is this thread's own: another thread's reports on
// `ctx` are not held by it. Runs nest per thread, the one in place before
// put back as a run goes.
class RunReportHold {
 public:
  explicit RunReportHold(const Context& ctx);
  ~RunReportHold();
  RunReportHold(const RunReportHold&) = delete;
  RunReportHold& operator=(const RunReportHold&) = delete;

  void Keep() { held_->Keep(); }

  // The hold of the innermost run on this thread that holds `ctx`'s
  // reports; none outside every such run.
  static std::shared_ptr<HeldReports> OnThisThread(const Context& ctx);

 private:
  const Context& ctx_;
  // The run this thread was in when this one began.
  RunReportHold* const enclosing_;
  const std::shared_ptr<HeldReports> held_;
};

}  // namespace jexobase
