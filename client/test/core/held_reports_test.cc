#include "core/held_reports.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"

namespace jexobase {
namespace {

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
      const std::shared_ptr<HeldReports> held = on->ReportHold();
      const auto send = [&sent, what] { sent.push_back(what); };
      if (!held || !held->Hold(send)) send();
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

}  // namespace
}  // namespace jexobase
