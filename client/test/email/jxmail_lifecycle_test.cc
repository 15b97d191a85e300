/*
 * Takes the e-mail object through its states, from created to initialised to ready and back by
 * Uninit, and checks which calls act in each one. Most tests start from probedOptions, which
 * builds a subclass exposing the two readiness checks, and then call Init and SignIn themselves or
 * ask for a user that is already ready. Sign-in answers arrive through the pumped queue, so tests
 * pump before reading them, while log lines and recorded inbox calls show what happened inside.
 * Uninit must undo the registrations and drop the log label, yet it keeps the logger and key
 * finder for a later Init. The last test leaves the fixture and gets its objects from a real
 * service host.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/i_jxmail.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/error_desc.h"
#include "core/recording_logger.h"
#include "email/jxmail.h"
#include "runtime/global_context.h"
#include "support/email_test_user.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "support/manual_clock.h"
#include "support/recording_inbox_storage.h"
#include "support/recording_jxmail_app.h"
#include "support/service_test_host.h"
#include "support/thread_count.h"

namespace jexobase::jxmail {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::EmailTestUser;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::RecordingJxmailApp;
using ::testing::StartsWith;
using testing_util::ThrowsInternalError;

// Shows the readiness tests every public call starts with.
class ProbedJxmail : public Jxmail {
 public:
  using Jxmail::isInited;
  using Jxmail::isInitedAndAuthed;
};

// The factory is what makes the cast in probed() valid. With ready false the test must call Init
// and SignIn itself; with ready true the first successful sign-in answer is already in the app's
// log.
EmailTestUser::Options probedOptions(bool ready) {
  EmailTestUser::Options options;
  options.ready = ready;
  options.make_jxmail = [] { return std::make_unique<ProbedJxmail>(); };
  return options;
}

// The cast is unchecked, so it may be used only on a user built from probedOptions.
ProbedJxmail& probed(EmailTestUser& user) { return static_cast<ProbedJxmail&>(user.jxmail()); }

std::vector<std::string> inboxOps(EmailTestUser& user) { return user.context.inbox_calls.Ops(); }

TEST(JxmailLifecycleTest, EachStateActsOnlyOnItsCalls) {
  EmailTestUser user(probedOptions(/*ready=*/false));
  ProbedJxmail& jxmail = probed(user);
  testing::ManualClock other_clock;

  // Created: only the hand-over, the hooks and Init act.
  user.jxmail().InitUserPersistentAuth(UserID(user.options.uid), user.options.hardware_id, "t",
                                       "ks", user.AuthOptions());
  // None of these calls may act before Init. The Pump that follows gives a wrongly queued answer
  // the chance to show up before the checks for emptiness.
  user.jxmail().Heartbeat();
  user.jxmail().SetClock(&other_clock);
  user.jxmail().Uninit();
  user.Pump();
  EXPECT_FALSE(jxmail.isInited());
  EXPECT_FALSE(jxmail.InitUserPersistentAuthComplete(UserID(user.options.uid)));
  EXPECT_THAT(user.app.InitAnswers(), IsEmpty());
  EXPECT_THAT(user.app.Logs(), IsEmpty());
  EXPECT_EQ(user.context.gctx.GetClock(), &user.context.clock);

  // Initialised: sign-in, Heartbeat, SetClock and Uninit act; calls do not.
  user.Init();
  EXPECT_TRUE(jxmail.isInited());
  EXPECT_FALSE(jxmail.isInitedAndAuthed());
  EXPECT_FALSE(jxmail.InitUserPersistentAuthComplete(UserID(user.options.uid)));
  user.jxmail().Heartbeat();
  // A count of 1 also proves that the Heartbeat sent before Init was not counted.
  EXPECT_THAT(user.HostLines("Heartbeat"), ElementsAre(StartsWith("D count: 1; freq: ")));
  user.jxmail().SetClock(&other_clock);
  EXPECT_EQ(user.context.gctx.GetClock(), &other_clock);

  // Ready.
  ASSERT_TRUE(user.SignIn());
  EXPECT_TRUE(jxmail.isInitedAndAuthed());
  EXPECT_TRUE(jxmail.InitUserPersistentAuthComplete(UserID(user.options.uid)));
  // Being ready is not enough: the id asked about must also be that of the signed-in user.
  EXPECT_FALSE(jxmail.InitUserPersistentAuthComplete(UserID("someone-else")));

  // Uninit returns to Created.
  user.jxmail().Uninit();
  EXPECT_FALSE(jxmail.isInited());
  EXPECT_FALSE(jxmail.isInitedAndAuthed());
  EXPECT_FALSE(jxmail.InitUserPersistentAuthComplete(UserID(user.options.uid)));
}

TEST(JxmailLifecycleTest, ContextHandOverIsRefusedWhileInited) {
  EmailTestUser user(probedOptions(/*ready=*/false));
  user.Init();
  // The object is already using its context after Init, so replacing it is refused with an
  // exception and not ignored. The same goes for the device key provider, even when the new value
  // is null.
  EXPECT_THAT([&] { user.jxmail().SetGlobalContext(&user.context.gctx); },
              ThrowsInternalError<ClientException>(1, 0, "SetGlobalContext: already inited"));
  EXPECT_THAT([&] { user.jxmail().SetDeviceKeyProvider(nullptr); },
              ThrowsInternalError<ClientException>(1, 0, "SetDeviceKeyProvider: already inited"));

  user.jxmail().Uninit();
  // Uninit lifts the refusal; handing over the same context again or a null provider is accepted.
  EXPECT_NO_THROW(user.jxmail().SetGlobalContext(&user.context.gctx));
  EXPECT_NO_THROW(user.jxmail().SetDeviceKeyProvider(nullptr));
}

TEST(JxmailLifecycleTest, LogLinesOfInitSignInAndUninit) {
  EmailTestUser user(probedOptions(/*ready=*/false));
  user.Init();
  // The fatal size check guards the indexing below. The first line may say anything except the
  // version, which pins the version to the second line and the cache directory to the third.
  ASSERT_THAT(user.HostLines("Init"), ::testing::SizeIs(3));
  EXPECT_THAT(user.HostLines("Init")[0], Not(HasSubstr("version")));
  EXPECT_EQ(user.HostLines("Init")[1], "I version: 5.13.0");
  EXPECT_EQ(user.HostLines("Init")[2], "I  cache_dir: :memory:");

  ASSERT_TRUE(user.SignIn());
  const std::vector<std::string> sign_in = user.HostLines("InitUserPersistentAuth");
  ASSERT_THAT(sign_in, ::testing::SizeIs(2));
  EXPECT_THAT(sign_in[0], StartsWith("D + keyserver: https://keys.example.com uid: alice-uid hwid: "
                                     "alice-hwMeeting opts: "));
  EXPECT_THAT(sign_in[1], StartsWith("D - keyserver: https://keys.example.com"));
  // The sign-in lines print the key server, user id and hardware id, but the access token must not
  // appear in any line the host receives, whichever function logged it.
  for (const testing::LogLine& line : user.app.Logs()) {
    EXPECT_THAT(line.line, Not(HasSubstr(user.options.access_token)));
  }

  user.jxmail().Uninit();
  EXPECT_THAT(user.HostLines("Uninit"), ElementsAre("I Uninit begin"));
}

TEST(JxmailLifecycleTest, InstanceLabelTakesFiveCharactersOfEachIdAndGoesAtUninit) {
  struct Case {
    std::string uid;
    std::string hardware_id;
    std::string label;
  };
  // Each id is cut to its first five characters: "alice-uid" and "alice-hw" both become "alice",
  // "hw-12" is exactly five long and stays whole, and "bob" and "h1" are shorter and are used
  // without padding.
  const std::vector<Case> cases = {
      {"alice-uid", "alice-hw", "([u:alice d:alice])"},
      {"bob", "h1", "([u:bob d:h1])"},
      {"carol", "hw-12", "([u:carol d:hw-12])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    EmailTestUser::Options options = probedOptions(/*ready=*/true);
    options.uid = c.uid;
    options.hardware_id = c.hardware_id;
    EmailTestUser user(std::move(options));
    const std::vector<testing::LogLine> logs = user.app.Logs();
    // The label comes last inside the bracketed part of a line, hence the comma before it and the
    // closing bracket after it in the expected text.
    EXPECT_THAT(logs.back().line, HasSubstr(", " + c.label + "]"));

    user.jxmail().Uninit();
    // Lines from the signed-in period rightly carry the label, so they are removed before looking
    // at what the second Init logs.
    user.app.log().Clear();
    user.Init();
    ASSERT_THAT(user.HostLines("Init"), Not(IsEmpty()));
    for (const testing::LogLine& line : user.app.Logs()) {
      EXPECT_THAT(line.line, Not(HasSubstr("[u:")));
    }
  }
}

TEST(JxmailLifecycleTest, SignInRefusesAnotherUserOrDevice) {
  struct Case {
    std::string uid;
    std::string hardware_id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"mallory", "alice-hw",
       "internal error during InitUserPersistentAuth: InitUserPersistentAuth: GCtx previously "
       "inited with alice-uid unable to re-init with mallory"},
      {"alice-uid", "other-hw",
       "internal error during InitUserPersistentAuth: InitUserPersistentAuth: GCtx previously "
       "inited hardware ID alice-hw unable to re-init with other-hw"},
  };
  // The user starts out signed in as alice-uid on alice-hw, and each case changes just one of the
  // two ids, so each refusal can be told apart by its own message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EmailTestUser user(probedOptions(/*ready=*/true));
    user.jxmail().InitUserPersistentAuth(UserID(c.uid), c.hardware_id, "t", "ks",
                                         user.AuthOptions());
    // The first answer belongs to the successful sign-in during setup; the refusal is the second,
    // so waiting for just one would read the wrong answer.
    ASSERT_TRUE(user.PumpUntil([&] { return user.app.InitAnswers().size() == 2; }));
    const testing::InitAnswer answer = user.app.InitAnswers().back();
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.error, c.error);
    // The answer names the context's user, not the refused one.
    EXPECT_EQ(answer.user, UserID("alice-uid"));
    EXPECT_EQ(answer.hardware_id, "alice-hw");
    // A failed sign-in returns the object to Initialised.
    EXPECT_TRUE(probed(user).isInited());
    EXPECT_FALSE(probed(user).isInitedAndAuthed());
    // The refused attempt also ends the earlier sign-in: even the original user no longer counts
    // as complete.
    EXPECT_FALSE(user.jxmail().InitUserPersistentAuthComplete(UserID("alice-uid")));
  }
}

TEST(JxmailLifecycleTest, SecondInitIsLoggedAndChangesNothing) {
  EmailTestUser user(probedOptions(/*ready=*/true));
  RecordingJxmailApp other_app;
  // The complaint goes to the app that is already registered, and the app offered here hears
  // nothing, since the second Init stops before taking it on.
  user.jxmail().Init(&other_app, &user.context.store);
  EXPECT_THAT(user.HostLines("Init"), Contains("E already inited, aborting"));
  EXPECT_TRUE(probed(user).isInitedAndAuthed());
  EXPECT_THAT(other_app.Logs(), IsEmpty());
}

TEST(JxmailLifecycleTest, InitWithoutAppOrSecretStoreDoesNothing) {
  EmailTestUser user(probedOptions(/*ready=*/false));
  // One argument is missing at a time, so each null is shown to be enough to stop Init. The app
  // given in the second call gets no log line or other call either.
  user.jxmail().Init(nullptr, &user.context.store);
  user.jxmail().Init(&user.app, nullptr);
  EXPECT_FALSE(probed(user).isInited());
  EXPECT_THAT(user.app.log().All(), IsEmpty());
}

// Refused before the object has a logger, the Init is told to its own app
// all the same.
TEST(JxmailLifecycleTest, InitBeforeTheServiceSignedInIsToldToItsAppThenSucceeds) {
  EmailTestUser user(probedOptions(/*ready=*/false));
  user.context.gctx.unsetInitUserPersistentAuth();
  // Baseline for two checks: the refused Init must leave the number of threads as it was, and the
  // successful one must raise it.
  const std::size_t threads = testing::ThreadCount();
  user.Init();
  EXPECT_FALSE(probed(user).isInited());
  ASSERT_EQ(user.app.Logs().size(), 1U);
  EXPECT_EQ(user.app.Logs()[0].level, LogLevel_Error);
  EXPECT_THAT(user.app.Logs()[0].line,
              HasSubstr("InitUserPersistentAuth must first be called on the Service"));
  EXPECT_EQ(testing::ThreadCount(), threads);

  // The refusal leaves nothing behind that blocks another try, so the same object can be
  // initialised once the service's flag is set.
  user.context.gctx.setInitUserPersistentAuth();
  user.Init();
  EXPECT_TRUE(probed(user).isInited());
  EXPECT_THAT(user.HostLines("Init"), Contains("I version: 5.13.0"));
  EXPECT_GT(testing::ThreadCount(), threads);
}

TEST(JxmailLifecycleTest, InitFailuresAreLoggedOnceALoggerExists) {
  // A host that throws something other than a standard exception.
  struct ThrowingApp : RecordingJxmailApp {
    // An int is not derived from std::exception, so it has no message to report and ends up as the
    // "unknown exception type" line.
    std::string GetConfigStr(JexoAppConfigStrTyp const& /*kind*/) override { throw 7; }
  };
  struct Case {
    bool service_signed_in;
    std::string line;
  };
  // Both cases use the throwing app, yet the first reports the missing service sign-in. That check
  // therefore comes before the host is asked for its configuration.
  const std::vector<Case> cases = {
      {false,
       "E error inside Init(): 1: Init: InitUserPersistentAuth must first be called on the "
       "Service"},
      {true, "E error inside Init(): <unknown exception type>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EmailTestUser user(probedOptions(/*ready=*/false));
    if (!c.service_signed_in) user.context.gctx.unsetInitUserPersistentAuth();
    auto logger = std::make_unique<testing::RecordingLogger>();
    // Ownership moves to the object in the next step, so this plain pointer is kept for reading
    // the lines afterwards and is valid only while the object holds the logger.
    const testing::RecordingLogger* lines = logger.get();
    user.jxmail().setLogger(std::move(logger));
    ThrowingApp app;
    user.jxmail().Init(&app, &user.context.store);
    EXPECT_FALSE(probed(user).isInited());
    EXPECT_THAT(testing::LoggedLevelsAndMessages(*lines, "Jxmail", "Init"), ElementsAre(c.line));
  }
}

TEST(JxmailLifecycleTest, InitAsksTheHostForItsCacheDirectoryWithoutHoldingItsLock) {
  // A host that looks at the object from inside GetConfigStr.
  struct ReentrantApp : RecordingJxmailApp {
    std::string GetConfigStr(JexoAppConfigStrTyp const& kind) override {
      // Calls back into the object on the same thread in the middle of Init. If Init held a
      // non-recursive lock that this method also takes, the test would hang here.
      if (jxmail != nullptr) saw_complete = jxmail->InitUserPersistentAuthComplete(UserID("x"));
      return RecordingJxmailApp::GetConfigStr(kind);
    }
    Jxmail* jxmail = nullptr;
    // Starts as true so that the false expected at the end can come only from the call inside
    // GetConfigStr.
    bool saw_complete = true;
  };
  EmailTestUser user(probedOptions(/*ready=*/false));
  ReentrantApp app;
  app.jxmail = &user.jxmail();
  user.jxmail().Init(&app, &user.context.store);
  EXPECT_TRUE(probed(user).isInited());
  EXPECT_FALSE(app.saw_complete);
  // The app is declared after the user and so is destroyed first; Uninit makes the object let go
  // of it while it still exists.
  user.jxmail().Uninit();
}

TEST(JxmailLifecycleTest, OwnAddressMayBeEmptyButNotMalformed) {
  struct Case {
    std::string address;
    bool success;
  };
  // An empty address counts as none given and sign-in goes ahead, whereas "no at sign" is present
  // but cannot be parsed and makes sign-in fail. The mixed-case address shows that capitals are
  // accepted.
  const std::vector<Case> cases = {{"", true}, {"Alice@Example.com", true}, {"no at sign", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EmailTestUser::Options options = probedOptions(/*ready=*/false);
    options.own_address = c.address;
    EmailTestUser user(std::move(options));
    user.Init();
    EXPECT_EQ(user.SignIn(), c.success);
    EXPECT_EQ(probed(user).isInitedAndAuthed(), c.success);
    if (!c.success) {
      EXPECT_THAT(user.app.InitAnswers().back().error,
                  StartsWith("internal error during InitUserPersistentAuth: "));
    }
  }
}

TEST(JxmailLifecycleTest, SignInNeedsTheServiceSignedIn) {
  EmailTestUser user(probedOptions(/*ready=*/false));
  user.Init();
  // The flag is withdrawn after Init has passed its own check, which shows that sign-in tests it
  // again and does not rely on the earlier result.
  user.context.gctx.unsetInitUserPersistentAuth();
  EXPECT_FALSE(user.SignIn());
  // The method name appears twice because the thrown message already begins with it and the answer
  // puts "internal error during InitUserPersistentAuth: " in front.
  EXPECT_EQ(user.app.InitAnswers().back().error,
            "internal error during InitUserPersistentAuth: InitUserPersistentAuth: "
            "InitUserPersistentAuth must first be called on the Service");
}

TEST(JxmailLifecycleTest, TestHooksRefuseLateCalls) {
  EmailTestUser user(probedOptions(/*ready=*/false));
  user.Init();
  // Kept as a lambda so that the identical call can be tried both after Init and after Uninit.
  // Init has given the object a logger by then, and that is what closes the hook.
  const auto late_logger = [&] {
    user.jxmail().setLogger(std::make_unique<testing::RecordingLogger>());
  };
  EXPECT_THAT(late_logger,
              ThrowsInternalError<ClientException>(1, 0, "setLogger: too late to setLogger"));
  ASSERT_TRUE(user.SignIn());
  // The key finder hook stays open longer than the logger hook: it closes at sign-in, not at Init.
  EXPECT_THAT([&] { user.jxmail().setKeyFinder(std::make_unique<testing::FakeEmailKeyFinder>()); },
              ThrowsInternalError<ClientException>(
                  1, 0, "setKeyFinder: must be called before InitUserPersistentAuth"));

  // The logger outlives Uninit, so the hook stays closed.
  user.jxmail().Uninit();
  EXPECT_THAT(late_logger,
              ThrowsInternalError<ClientException>(1, 0, "setLogger: too late to setLogger"));
}

TEST(JxmailLifecycleTest, ReInitKeepsLoggerAndKeyFinder) {
  EmailTestUser user(probedOptions(/*ready=*/true));
  // Remembered for an identity check: after Uninit and a new sign-in the object must still hold
  // this same finder, and must not log that it is making another.
  testing::FakeEmailKeyFinder* const finder = user.key_finder();
  user.jxmail().Uninit();
  user.app.log().Clear();

  user.Init();
  EXPECT_THAT(user.HostLines("Init"), Contains("I version: 5.13.0"));
  ASSERT_TRUE(user.SignIn());
  EXPECT_EQ(user.key_finder(), finder);
  EXPECT_THAT(user.HostLines("InitUserPersistentAuth"),
              Not(Contains("I making sigchain keyfinder")));
}

TEST(JxmailLifecycleTest, ALoggerLentToTheContextIsTakenBackWhenTheObjectGoes) {
  EmailTestUser user(probedOptions(/*ready=*/false));
  GlobalContext& gctx = user.context.gctx;
  // With no log in the context, Init lends it the object's own logger. The context then holds a
  // pointer it does not own, so that logger has to outlive the pointer.
  gctx.SetLog(nullptr);
  user.Init();
  ASSERT_TRUE(gctx.HasLog());
  ILogger* const lent = gctx.GetLog();
  user.jxmail().Uninit();
  // Kept across Uninit, so the context's pointer stays good.
  EXPECT_EQ(gctx.GetLog(), lent);
  // Destroys the object and its logger with it. The context must have lost its pointer by then, or
  // its next log call would use freed memory.
  user.DropJxmail();
  EXPECT_FALSE(gctx.HasLog());
}

TEST(JxmailLifecycleTest, UninitDeregistersFromTheInboxOnlyAfterRegistering) {
  EmailTestUser user(probedOptions(/*ready=*/false));
  user.Init();
  // This sign-in is refused because the context belongs to another user. It never gets as far as
  // registering, so the Uninit that follows has nothing to take back from the inbox.
  user.jxmail().InitUserPersistentAuth(UserID("mallory"), user.options.hardware_id, "t", "ks",
                                       user.AuthOptions());
  user.jxmail().Uninit();
  EXPECT_THAT(inboxOps(user), IsEmpty());
  EXPECT_THAT(user.HostLines("Uninit"), ElementsAre("I Uninit begin"));

  user.Init();
  ASSERT_TRUE(user.SignIn());
  user.jxmail().Uninit();
  // The exact list shows one registration followed by one removal, and also that the failed
  // attempt before it added nothing.
  EXPECT_THAT(inboxOps(user),
              ElementsAre("InboxStorage::RegisterHandler", "InboxStorage::DeregisterHandler"));
  EXPECT_EQ(user.jxmail().GetSigchainInboxHandlerType(), sigchain_inbox::HandlerType::JXMAIL);
}

TEST(JxmailLifecycleTest, UninitFlushesAndClearsTheLabelAfterAFailingStep) {
  EmailTestUser user(probedOptions(/*ready=*/false));
  // Set before the pool exists: the registration reads it on a pool thread.
  user.inbox()->on_call = [](std::string_view op) {
    // Throws for the removal alone, so that registration at sign-in still works and the failure
    // falls inside Uninit.
    if (op == "DeregisterHandler") throw std::runtime_error("inbox gone");
  };
  user.Init();
  ASSERT_TRUE(user.SignIn());
  // An answer still waiting in the Manager.
  user.jxmail().InitUserPersistentAuth(UserID(user.options.uid), user.options.hardware_id, "t",
                                       "ks", user.AuthOptions());
  // Also removes the first, successful sign-in answer, so the later check for no answers is about
  // the one still waiting.
  user.app.log().Clear();
  user.jxmail().Uninit();
  // The exception does not leave Uninit. It is logged as an error with code 1 and the remaining
  // steps still run, as the checks below show.
  EXPECT_THAT(user.HostLines("Uninit"),
              ElementsAre("I Uninit begin", "E <error code:1>: error during Uninit: inbox gone"));
  std::vector<std::string> raw;
  for (const testing::LogLine& line : user.app.Logs()) raw.push_back(line.line);
  // The waiting answer is dropped and not delivered, and the flush names the task it skipped. The
  // Pump after this confirms that nothing arrives late.
  EXPECT_THAT(raw, Contains("flushing queue, skipping non-flushable task: "
                            "OnInitUserPersistentAuthTask"));
  user.Pump();
  EXPECT_THAT(user.app.InitAnswers(), IsEmpty());
  // The label went: a later Init logs without it.
  user.app.log().Clear();
  user.Init();
  ASSERT_THAT(user.HostLines("Init"), Not(IsEmpty()));
  for (const testing::LogLine& line : user.app.Logs()) {
    EXPECT_THAT(line.line, Not(HasSubstr("[u:")));
  }
}

TEST(JxmailLifecycleTest, UninitUnregistersTheHostApp) {
  EmailTestUser user(probedOptions(/*ready=*/true));
  user.jxmail().Uninit();
  // An error for the e-mail host no longer reaches it.
  user.jxmail().reportErr(Context::NewMainThreadContext(Context::JB_JXMAIL), ErrorDesc(7, "late"));
  EXPECT_THAT(user.app.Errors(), IsEmpty());
}

TEST(JxmailLifecycleTest, ReportErrLogsAndTellsTheHost) {
  EmailTestUser user(probedOptions(/*ready=*/true));
  user.jxmail().reportErr(Context::NewMainThreadContext(Context::JB_JXMAIL), ErrorDesc(7, "boom"));
  // The same error takes two routes, a log line with its code and a direct call to the host app,
  // and both are complete without a Pump.
  EXPECT_THAT(user.HostLines("reportErr"), ElementsAre("E <error code:7>: boom"));
  ASSERT_THAT(user.app.Errors(), ::testing::SizeIs(1));
  EXPECT_EQ(user.app.Errors()[0].get_error_code(), 7);
}

// The service hands out an object over its own user that signs in with the
// signature-chain key finder.
TEST(JxmailLifecycleTest, ServiceMadeObjectBecomesReadyWithTheSigchainFinder) {
  // The host's e-mail apps outlive the service, which may still hold lines
  // for them when it goes.
  RecordingJxmailApp app;
  RecordingJxmailApp shared_app;
  // Locals are destroyed in reverse order, so the host declared here goes before the two apps
  // above it. Moving it up would break that.
  testing::ServiceTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  // The caller owns this raw pointer and must give it back through DestroyJxmail, as happens below
  // before the shared form is tried.
  IJxmail* jxmail = host.service().CreateJxmail();
  ASSERT_NE(jxmail, nullptr);
  jxmail->Init(&app, &host.secrets());
  InitUserPersistentAuthOptions options = testing::ServiceTestHost::Options();
  // Here email_opts carries the user's own address; the same options serve both objects.
  options.email_opts = "alice@example.com";
  jxmail->InitUserPersistentAuth(testing::ServiceTestHost::kUID,
                                 testing::ServiceTestHost::kHardwareID, "mail-token",
                                 "https://keys.example.com", options);
  ASSERT_TRUE(host.PumpUntil([&] { return !app.InitAnswers().empty(); }));
  EXPECT_TRUE(app.InitAnswers()[0].success) << app.InitAnswers()[0].error;
  EXPECT_TRUE(jxmail->InitUserPersistentAuthComplete(testing::ServiceTestHost::kUID));
  testing::RecordingLogger lines;
  // The app keeps whole lines, while the helper used next picks messages by class and function
  // from a RecordingLogger, so the lines are replayed into one. No context is needed for that,
  // hence the null.
  for (const testing::LogLine& line : app.Logs()) lines.Log(nullptr, line.line, line.level);
  EXPECT_THAT(testing::LoggedLevelsAndMessages(lines, "Jxmail", "InitUserPersistentAuth"),
              Contains("I making sigchain keyfinder"));
  DestroyJxmail(jxmail);

  // The shared form, released without Uninit.
  std::shared_ptr<IJxmail> shared = host.service().CreateJxmailShared();
  ASSERT_NE(shared, nullptr);
  shared->Init(&shared_app, &host.secrets());
  shared->InitUserPersistentAuth(testing::ServiceTestHost::kUID,
                                 testing::ServiceTestHost::kHardwareID, "mail-token",
                                 "https://keys.example.com", options);
  ASSERT_TRUE(host.PumpUntil([&] { return !shared_app.InitAnswers().empty(); }));
  EXPECT_TRUE(shared_app.InitAnswers()[0].success);
  // Lets go of the object while it is still initialised and signed in. The service and shared_app
  // are both alive at this point, so its teardown can still reach them.
  shared.reset();
}

}  // namespace
}  // namespace jexobase::jxmail
