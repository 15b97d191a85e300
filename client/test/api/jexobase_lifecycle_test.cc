#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/client_exception.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/git_sha1.h"
#include "facade/jexobase.h"
#include "support/clock_waiting_work.h"
#include "support/jexobase_test_host.h"
#include "support/manual_clock.h"
#include "support/querying_app.h"
#include "support/recording_jexo_app.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::JexobaseTestHost;

std::shared_ptr<Context> MainCtx() { return Context::NewMainThreadContext(Context::JB_MEETING); }

class JexobaseLifecycleTest : public ::testing::Test {
 protected:
  JexobaseTestHost host;
  Jexobase& jexobase = host.facade();
};

TEST_F(JexobaseLifecycleTest, InitWithoutSecretStoreMakesNothingAndALaterInitSucceeds) {
  host.RecordLines();
  EXPECT_FALSE(jexobase.Init(&host.app(), nullptr, &host.memory()));
  EXPECT_FALSE(jexobase.IsInited());
  EXPECT_EQ(host.app().log().All().size(), 0u) << "the host was asked something";
  EXPECT_THAT(host.Lines("Jexobase", "Init"),
              ElementsAre("E Init called with secret_store=nullptr"));

  EXPECT_TRUE(host.Init());
  EXPECT_TRUE(jexobase.IsInited());
  EXPECT_TRUE(jexobase.isInited());
}

TEST_F(JexobaseLifecycleTest, InitWithoutHostAppIsRefused) {
  EXPECT_FALSE(jexobase.Init(nullptr, &host.secrets(), &host.memory()));
  EXPECT_FALSE(jexobase.IsInited());
}

// A host whose configuration read throws something that is no
// std::exception; Init fails after it has started its worker pool.
class ThrowingConfigApp : public testing::RecordingJexoApp {
 public:
  std::string GetConfigStr(JexoAppConfigStrTyp const&) override { throw 42; }
};

TEST_F(JexobaseLifecycleTest, InitFailingHalfwayReturnsFalseAndStopsWhatItStarted) {
  ThrowingConfigApp throwing;
  host.RecordLines();
  EXPECT_FALSE(jexobase.Init(&throwing, &host.secrets(), &host.memory()));
  EXPECT_FALSE(jexobase.IsInited());
  ASSERT_EQ(host.Lines("Jexobase", "Init").size(), 1u);
  EXPECT_THAT(host.Lines("Jexobase", "Init")[0],
              ::testing::StartsWith("E Jexobase: error inside Init(): "));
  // The pool the failed Init started was stopped: replacing it does not end
  // the process.
  EXPECT_TRUE(host.Init());
}

TEST_F(JexobaseLifecycleTest, InitHandsTheBuildLineToTheHostAndLogsVersionAndCacheDir) {
  host.app().SetConfigStr(JexoAppConfigStrTyp::CACHE_DIR, "/var/cache/jb");
  ASSERT_TRUE(host.Init());
  const auto logs = host.app().Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0].line, g_GIT_SHA1);
  EXPECT_EQ(logs[0].level, LogLevel_Info);
  EXPECT_THAT(host.HostLines("Jexobase", "Init"),
              ElementsAre("I " + g_GIT_SHA1, "I version: 5.13.0", "I  cache_dir: /var/cache/jb"));
}

// The host may call back in from every callback of Init: its configuration
// read and the lines it is handed at once.
TEST_F(JexobaseLifecycleTest, InitsCallbacksMayCallBackIn) {
  testing::QueryingApp<testing::RecordingJexoApp> querying;
  bool inited_seen = false;
  querying.query = [&] { inited_seen = jexobase.IsInited() || inited_seen; };
  ASSERT_TRUE(jexobase.Init(&querying, &host.secrets(), &host.memory()));
  querying.query = nullptr;
  EXPECT_GE(querying.asked, 2);
  EXPECT_EQ(querying.held_up, 0) << "Init held its lock across " << querying.held_up_in;
  EXPECT_TRUE(inited_seen) << "the build lines came before the facade was initialised";
  jexobase.Uninit();
}

// A host thread may take the facade down while the main thread is inside a
// sign-in, here from inside one of its lines: the sign-in ends without
// touching what the Uninit freed.
TEST_F(JexobaseLifecycleTest, AnUninitFromAHostThreadDuringASignInFreesNothingTheSignInUses) {
  testing::QueryingApp<testing::RecordingJexoApp> querying;
  querying.bound = std::chrono::milliseconds(1000);
  ASSERT_TRUE(jexobase.Init(&querying, &host.secrets(), &host.memory()));
  std::atomic<bool> asked{false};
  querying.query = [&] {
    const auto logs = querying.Logs();
    if (logs.empty() || logs.back().line.find("running against") == std::string::npos) return;
    if (asked.exchange(true)) return;
    jexobase.Uninit();
  };
  jexobase.InitUserPersistentAuth(JexobaseTestHost::kUID, JexobaseTestHost::kHardwareID,
                                  JexobaseTestHost::kAccessToken, host.server().Address(), {});
  EXPECT_TRUE(asked.load()) << "the sign-in logged no key-server line";
  querying.query = nullptr;
  jexobase.Uninit();
  EXPECT_FALSE(jexobase.IsInited());
}

// The same for the lines of a sign-in, which reach the host at once: a host
// that asks from there whether the user is signed in is answered, whichever
// thread it asks on.
TEST_F(JexobaseLifecycleTest, SignInsLinesMayCallBackIn) {
  testing::QueryingApp<testing::RecordingJexoApp> querying;
  querying.bound = std::chrono::milliseconds(2000);
  ASSERT_TRUE(jexobase.Init(&querying, &host.secrets(), &host.memory()));
  // Asked from the line that names the key server, once the user is known.
  std::atomic<bool> reached{false};
  querying.query = [&] {
    const auto logs = querying.Logs();
    if (logs.empty() || logs.back().line.find("running against") == std::string::npos) return;
    reached = true;
    (void)jexobase.InitUserPersistentAuthComplete(JexobaseTestHost::kUID);
  };
  jexobase.InitUserPersistentAuth(JexobaseTestHost::kUID, JexobaseTestHost::kHardwareID,
                                  JexobaseTestHost::kAccessToken, host.server().Address(), {});
  querying.query = nullptr;
  EXPECT_EQ(querying.held_up, 0) << "the sign-in held a lock across " << querying.held_up_in;
  EXPECT_TRUE(reached.load()) << "the sign-in logged no key-server line";
  jexobase.Uninit();
}

// The same for a sign-in: the lines it hands the host at once on the main
// thread (the key server it runs against, the telemetry's start) may be
// answered by a host thread that asks about the user being signed in.
TEST_F(JexobaseLifecycleTest, SignInsCallbacksMayCallBackIn) {
  testing::QueryingApp<testing::RecordingJexoApp> querying;
  ASSERT_TRUE(jexobase.Init(&querying, &host.secrets(), &host.memory()));
  // The queries log in turn, and their lines come to the app on its own
  // thread: only the main thread's lines are answered by a query.
  std::atomic<bool> asking{false};
  querying.query = [&] {
    if (asking.exchange(true)) return;
    (void)jexobase.InitUserPersistentAuthComplete(testing::JexobaseTestHost::kUID);
    (void)jexobase.GetHasDeviceKeyInSecretStore(testing::JexobaseTestHost::kUID,
                                                host.hardware_id());
    asking = false;
  };
  host.SignIn();
  querying.query = nullptr;
  EXPECT_GE(querying.asked, 1);
  EXPECT_EQ(querying.held_up, 0) << "the sign-in held a lock across " << querying.held_up_in;
  jexobase.Uninit();
}

TEST_F(JexobaseLifecycleTest, InitOnAnInitialisedFacadeChangesNothing) {
  ASSERT_TRUE(host.Init());
  const std::size_t host_calls = host.app().log().All().size();
  EXPECT_TRUE(host.Init());
  EXPECT_EQ(host.app().log().All().size(), host_calls);
  EXPECT_TRUE(jexobase.IsInited());
}

TEST_F(JexobaseLifecycleTest, SetLoggerBeforeInitIsKeptAndAfterInitIsRefused) {
  host.RecordLines();
  ASSERT_TRUE(host.Init());
  EXPECT_THAT(host.Lines("Jexobase", "Init"), ::testing::Contains("I version: 5.13.0"));
  EXPECT_THAT(host.HostLines("Jexobase", "Init"), IsEmpty()) << "the default logger was made";

  try {
    jexobase.setLogger(std::make_unique<NoopLogger>());
    FAIL() << "a second logger was accepted";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.get_error_code(), 1);
    EXPECT_EQ(e.get_error_msg(), "setLogger: too late to set logger");
  }
  // The installed logger stays.
  jexobase.reportErr(MainCtx(), ErrorDesc(1002, "still here"));
  EXPECT_EQ(host.Lines("Jexobase", "reportErr").size(), 1u);
}

TEST_F(JexobaseLifecycleTest, InitAfterUninitMakesFreshObjectsAndKeepsALoggerSetBetween) {
  ASSERT_TRUE(host.Init());
  jexobase.Uninit();
  EXPECT_FALSE(jexobase.IsInited());

  host.RecordLines();  // Uninit released the first logger
  ASSERT_TRUE(host.Init());
  EXPECT_TRUE(jexobase.IsInited());
  EXPECT_THAT(host.Lines("Jexobase", "Init"), ::testing::Contains("I version: 5.13.0"));

  // The first manager was shut down: a report now reaches the host only
  // through a new one.
  jexobase.reportErr(MainCtx(), ErrorDesc(7, "after the second Init"));
  jexobase.Heartbeat();
  const auto errors = host.app().Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].get_error_msg(), "after the second Init");
}

TEST_F(JexobaseLifecycleTest, CallsBeforeInitDoNothing) {
  host.RecordLines();
  jexobase.Heartbeat();
  jexobase.Uninit();
  jexobase.IncomingIPCMessage("frame");
  jexobase.OnUserCompletedInputAuthInfo(JxLxProxyServer{}, true);
  jexobase.pumpIPC(MainCtx());
  jexobase.InitUserPersistentAuth(UserID("alice"), "hw", "token", "https://ks.example", {});
  jexobase.Logout(UserID("alice"), "hw");
  EXPECT_FALSE(jexobase.InitUserPersistentAuthComplete(UserID("alice")));
  EXPECT_FALSE(jexobase.GetHasDeviceKeyInSecretStore(UserID("alice"), "hw"));
  EXPECT_FALSE(jexobase.IsInited());
  EXPECT_EQ(host.app().log().All().size(), 0u);
  EXPECT_TRUE(host.lines().entries().empty());
}

TEST_F(JexobaseLifecycleTest, UninitLogsItsEndAndReleasesTheLogger) {
  host.RecordLines();
  ASSERT_TRUE(host.Init());
  jexobase.Uninit();
  EXPECT_THAT(host.Lines("Jexobase", "Uninit"), ElementsAre("D Uninit end."));
  EXPECT_FALSE(jexobase.IsInited());
  // Released: a new logger may be set, and lines meanwhile go nowhere.
  const std::size_t before = host.lines().entries().size();
  jexobase.reportErr(MainCtx(), ErrorDesc(7, "dropped"));
  EXPECT_EQ(host.lines().entries().size(), before);
  EXPECT_NO_THROW(jexobase.setLogger(std::make_unique<NoopLogger>()));
}

TEST_F(JexobaseLifecycleTest, ReportErrOnlyLogsMeetingNotFoundAndHandsOtherErrorsToTheHost) {
  host.RecordLines();
  ASSERT_TRUE(host.Init());

  jexobase.reportErr(MainCtx(), ErrorDesc(1002, "GetMeeting: meeting not found"));
  jexobase.Heartbeat();
  EXPECT_THAT(host.app().Errors(), IsEmpty());
  EXPECT_EQ(host.Lines("Jexobase", "reportErr").size(), 1u);
  EXPECT_EQ(host.Lines("Jexobase", "reportErr")[0].substr(0, 2), "I ");

  jexobase.reportErr(MainCtx(), ErrorDesc(7, "boom"));
  EXPECT_THAT(host.app().Errors(), IsEmpty()) << "delivered before the next Heartbeat";
  jexobase.Heartbeat();
  const auto errors = host.app().Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].get_error_code(), 7);
  const auto lines = host.Lines("Jexobase", "reportErr");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].substr(0, 2), "E ");
  EXPECT_EQ(lines[2].substr(0, 2), "I ");  // level 0 prints as I
  EXPECT_EQ(lines[1].substr(2), lines[2].substr(2));
  EXPECT_NE(lines[1].find("boom"), std::string::npos);
}

TEST_F(JexobaseLifecycleTest, ReportErrBeforeInitOnlyLogs) {
  host.RecordLines();
  jexobase.reportErr(MainCtx(), ErrorDesc(7, "early"));
  EXPECT_EQ(host.Lines("Jexobase", "reportErr").size(), 2u);
  EXPECT_EQ(host.app().log().All().size(), 0u);
}

TEST_F(JexobaseLifecycleTest, RunWithReportErrReportsWhatTheWorkThrows) {
  host.RecordLines();
  ASSERT_TRUE(host.Init());
  EXPECT_TRUE(jexobase.runWithReportErr(MainCtx(), "Work", [] {}));
  EXPECT_FALSE(jexobase.runWithReportErr(MainCtx(), "Work",
                                         [] { throw std::runtime_error("work failed"); }));
  EXPECT_FALSE(jexobase.runWithReportErr(MainCtx(), "Work", [] { throw 42; }));
  jexobase.Heartbeat();
  const auto errors = host.app().Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].get_error_msg(), "error during Work: work failed");
  EXPECT_EQ(errors[1].get_error_msg(), "an unexpected error has occurred during Work");
}

// Heartbeat's summary line follows the runtime clock.
class JexobaseHeartbeatTest : public JexobaseLifecycleTest {
 protected:
  void SetUp() override {
    saved_clock_ = g_systemClock;
    g_systemClock = &clock_;
    host.RecordLines();
    ASSERT_TRUE(host.Init());
  }
  void TearDown() override {
    jexobase.Uninit();
    g_systemClock = saved_clock_;
  }
  std::size_t summaries() const { return host.Lines("Jexobase", "Heartbeat").size(); }

  testing::ManualClock clock_;
  IClock* saved_clock_ = nullptr;
};

TEST_F(JexobaseHeartbeatTest, FirstHeartbeatReportsAtOnceLaterOnesAtMostEveryTenSeconds) {
  jexobase.Heartbeat();
  ASSERT_EQ(summaries(), 1u);
  EXPECT_EQ(host.Lines("Jexobase", "Heartbeat")[0].rfind("D count: 1; freq: ", 0), 0u);

  clock_.Advance(std::chrono::seconds(5));
  jexobase.Heartbeat();
  clock_.Advance(std::chrono::seconds(5));
  jexobase.Heartbeat();
  EXPECT_EQ(summaries(), 1u) << "reported within ten seconds";

  clock_.Advance(std::chrono::seconds(1));
  jexobase.Heartbeat();
  ASSERT_EQ(summaries(), 2u);
  EXPECT_EQ(host.Lines("Jexobase", "Heartbeat")[1].rfind("D count: 3; freq: 0.27", 0), 0u);
}

// The users the host signs in run on its clock, which its pump moves: work
// the pump runs that waits on that clock fails the row and is ended, rather
// than hanging it.
TEST(JexobaseTestHostTest, WorkWaitingOnTheHostsClockFailsTheRowAndEnds) {
  JexobaseTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  EXPECT_EQ(host.facade().getUserGCtx(JexobaseTestHost::kUID)->GetClock(), &host.clock());
  testing::ExpectPumpEndsWorkWaitingOn(host.pump(), host.clock());
}

// However a row signs a user in, the user runs on the host's clock: work
// waiting on that user's clock fails the row and is ended, rather than
// hanging it.
TEST(JexobaseTestHostTest, WorkOfAUserTheFacadeSignsInFailsTheRowAndEnds) {
  const UserID bob{"bob"};
  struct Way {
    const char* name;
    std::function<void(JexobaseTestHost&)> before;
  };
  const Way ways[] = {
      {"the facade's own call", [](JexobaseTestHost& host) { ASSERT_TRUE(host.Init()); }},
      {"beside a user the host signed in",
       [](JexobaseTestHost& host) { ASSERT_TRUE(host.InitAndSignIn()); }},
      {"after a restart",
       [](JexobaseTestHost& host) {
         host.Restart();
         ASSERT_TRUE(host.Init());
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    JexobaseTestHost host;
    way.before(host);
    if (::testing::Test::HasFatalFailure()) continue;
    const std::size_t answers = host.app().InitAnswers().size();
    host.jexobase().InitUserPersistentAuth(bob, host.hardware_id(), JexobaseTestHost::kAccessToken,
                                           host.server().Address(), {});
    ASSERT_TRUE(host.PumpUntilAnswers(answers + 1));
    EXPECT_TRUE(host.app().InitAnswers().back().success);
    testing::ExpectPumpEndsWorkWaitingOn(host.pump(), host.clock(),
                                         *host.facade().getUserGCtx(bob)->GetClock());
  }
}

}  // namespace
}  // namespace jexobase
