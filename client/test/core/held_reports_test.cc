#include "core/held_reports.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"

namespace jexobase {
namespace {

// Reports on `on` as telemetry does: held with the run it is part of, or
// sent at once.
void Report(const Context& on, const std::function<void()>& send) {
  const std::shared_ptr<HeldReports> held = on.ReportHold();
  if (!held || !held->Hold(send)) send();
}

// What each run of a read (an outer one, and one nested in it) reports,
// and which runs' outcomes stand: a report is sent only when the run that
// made it, and every run it is part of, stood; one made after its run
// ended, on a context that outlived the run, is sent at once.
TEST(HeldReportsTest, AReportGoesOnlyWithTheOutcomesThatStand) {
  struct Case {
    const char* name;
    bool inner_kept;
    bool outer_kept;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"BothStand", true, true, {"outer", "inner", "late"}},
      {"TheInnerRunOvertaken", false, true, {"outer", "late"}},
      {"TheOuterRunOvertaken", true, false, {"late"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sent;
    const std::shared_ptr<Context> ctx = Context::NewWorkerThreadContext(Context::NONE);
    const auto report = [&sent](const std::shared_ptr<Context>& on, const std::string& what) {
      Report(*on, [&sent, what] { sent.push_back(what); });
    };
    std::shared_ptr<Context> outliving;
    {
      RunReportHold outer(*ctx);
      report(ctx, "outer");
      {
        // The inner run reads on a clone, as a keyed load does.
        const std::shared_ptr<Context> clone = ctx->CloneToWorker();
        RunReportHold inner(*clone);
        report(clone->Clone(), "inner");
        outliving = clone->Clone();
        if (c.inner_kept) inner.Keep();
      }
      EXPECT_TRUE(sent.empty()) << "sent before the outer run's outcome stood";
      if (c.outer_kept) outer.Keep();
    }
    EXPECT_EQ(ctx->ReportHold(), nullptr) << "the hold outlived its run";
    report(outliving, "late");
    EXPECT_EQ(sent, c.sent);
  }
}

// A thread of its own that runs each step it is handed, one at a time,
// and answers once the step has run: the order of the steps of several
// such threads is the order the test hands them out.
class StepThread {
 public:
  StepThread() : thread_([this] { loop(); }) {}
  ~StepThread() {
    Run(nullptr);
    thread_.join();
  }
  StepThread(const StepThread&) = delete;
  StepThread& operator=(const StepThread&) = delete;

  // Runs `step` on the thread (none: the thread ends) and waits for it.
  void Run(std::function<void()> step) {
    std::unique_lock<std::mutex> lock(mutex_);
    step_.emplace(std::move(step));
    changed_.notify_all();
    changed_.wait(lock, [this] { return !step_; });
  }

 private:
  void loop() {
    for (bool running = true; running;) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return step_.has_value(); });
      running = static_cast<bool>(*step_);
      if (running) (*step_)();
      step_.reset();
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::function<void()>> step_;
  // Last: it starts once the rest is there.
  std::thread thread_;
};

// Two reads run on one context from two threads, their holds put back in
// either order, and a plain report made on a third thread beside them:
// each read's report goes with its own outcome, the plain one is sent at
// once, and once both reads ended nothing on the context is held.
TEST(HeldReportsTest, EachThreadsReportsGoWithItsOwnRun) {
  struct Case {
    const char* name;
    bool first_kept;
    bool first_ends_first;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"TheFirstKeptAndEndingFirst", true, true, {"plain", "first", "after"}},
      {"TheFirstKeptAndEndingLast", true, false, {"plain", "first", "after"}},
      {"TheSecondKeptAndEndingLast", false, true, {"plain", "second", "after"}},
      {"TheSecondKeptAndEndingFirst", false, false, {"plain", "second", "after"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex sent_mutex;
    std::vector<std::string> sent;
    const std::shared_ptr<Context> ctx = Context::NewWorkerThreadContext(Context::NONE);
    const auto report = [&](const std::string& what) {
      Report(*ctx, [&sent_mutex, &sent, what] {
        const std::lock_guard<std::mutex> lock(sent_mutex);
        sent.push_back(what);
      });
    };
    struct Read {
      const char* name;
      bool kept;
      StepThread thread;
      std::optional<RunReportHold> hold;
    };
    Read first{"first", c.first_kept, {}, {}};
    Read second{"second", !c.first_kept, {}, {}};
    for (Read* read : {&first, &second}) read->thread.Run([&] { read->hold.emplace(*ctx); });
    for (Read* read : {&first, &second}) read->thread.Run([&] { report(read->name); });
    StepThread plain;
    plain.Run([&] { report("plain"); });
    Read* const ends_first = c.first_ends_first ? &first : &second;
    Read* const ends_last = c.first_ends_first ? &second : &first;
    for (Read* read : {ends_first, ends_last}) {
      read->thread.Run([&] {
        if (read->kept) read->hold->Keep();
        read->hold.reset();
      });
    }
    plain.Run([&] { report("after"); });
    for (Read* read : {&first, &second}) {
      read->thread.Run([&] { EXPECT_EQ(ctx->ReportHold(), nullptr) << "a hold outlived its run"; });
    }
    const std::lock_guard<std::mutex> lock(sent_mutex);
    EXPECT_EQ(sent, c.sent);
  }
}

// What was sent, in the order sent, from whichever thread reported it.
class SentReports {
 public:
  void Report(const Context& on, const std::string& what) {
    jexobase::Report(on, [this, what] {
      const std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(what);
    });
  }
  std::vector<std::string> Sent() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

// Runs of reads nested on this thread, the outermost on `ctx`, each inner
// one on a clone of the one around it, each kept as `kept` says from the
// outermost in; `hand` is given a clone of the innermost's context.
void nestRuns(const std::shared_ptr<Context>& ctx, const std::vector<bool>& kept, size_t at,
              const std::function<void(std::shared_ptr<Context>)>& hand) {
  RunReportHold run(*ctx);
  if (at + 1 < kept.size()) {
    nestRuns(ctx->CloneToWorker(), kept, at + 1, hand);
  } else {
    hand(ctx->CloneToWorker());
  }
  if (kept[at]) run.Keep();
}

// A read hands a worker a clone of its context, and the worker's run on it
// ends only after the read's own run has ended (the read stopped waiting for
// it), and after the runs the read is part of (nested three deep) ended too:
// what the worker's run reported, before the read's run ended and after,
// goes only if every one of those runs' outcomes stood.
TEST(HeldReportsTest, AWorkersRunEndingAfterTheReadsRunGoesWithBothOutcomes) {
  struct Case {
    const char* name;
    // The reads' runs, from the outermost in.
    std::vector<bool> reads_kept;
    bool worker_kept;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"BothStand", {true}, true, {"before", "after"}},
      {"TheReadsRunOvertaken", {false}, true, {}},
      {"TheWorkersRunOvertaken", {true}, false, {}},
      {"ThreeDeepAllStand", {true, true, true}, true, {"before", "after"}},
      {"ThreeDeepTheOuterOvertaken", {false, true, true}, true, {}},
      {"ThreeDeepTheMiddleOvertaken", {true, false, true}, true, {}},
      {"ThreeDeepTheInnerOvertaken", {true, true, false}, true, {}},
      {"ThreeDeepTheWorkersOvertaken", {true, true, true}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SentReports sent;
    std::shared_ptr<Context> clone;
    StepThread worker;
    std::optional<RunReportHold> worker_run;
    nestRuns(Context::NewWorkerThreadContext(Context::NONE), c.reads_kept, 0,
             [&](std::shared_ptr<Context> handed) {
               clone = std::move(handed);
               worker.Run([&] {
                 worker_run.emplace(*clone);
                 sent.Report(*clone, "before");
               });
             });
    worker.Run([&] {
      sent.Report(*clone, "after");
      if (c.worker_kept) worker_run->Keep();
      worker_run.reset();
    });
    EXPECT_EQ(sent.Sent(), c.sent);
  }
}

}  // namespace
}  // namespace jexobase
