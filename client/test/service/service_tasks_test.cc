/*
 * Runs the service's tasks through a Manager and checks which host callbacks they make, in what
 * order, with what payload, and what they log. Tests push tasks under a worker context, then work
 * the queue off under a main-thread context with ExecuteQueue or Shutdown, and afterwards read the
 * calls and lines a recording app kept. Queue order decides callback order, so most expectations
 * compare whole ordered lists. The later tests cover the code around the tasks: the deletions a
 * logout notice waits for, the change notice a failed async call raises, a manager built on a
 * meeting app, and the logger that forwards lines to the host.
 */
#include "service/service_tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/enum_names.h"
#include "core/recording_logger.h"
#include "facade/retry_init_user_persistent_auth_as_guest_task.h"
#include "runtime/common_tasks.h"
#include "runtime/global_context.h"
#include "runtime/jexo_app_logger.h"
#include "runtime/manager.h"
#include "runtime/on_async_call_error.h"
#include "runtime/on_identity_or_device_changed_task.h"
#include "sigchain/on_approval_modal_task.h"
#include "support/in_memory_secret_store.h"
#include "support/internal_error_matchers.h"
#include "support/recording_jexo_app.h"
#include "support/recording_jexo_app_service.h"
#include "support/recording_jexobase.h"
#include "support/recording_jxmail_app.h"
#include "support/recording_voicemail_app.h"
#include "util/public_type_names.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_util::ThrowsInternalError;

using NullResult = ErrorOrResult<std::nullptr_t, ErrorDesc>;

// Queues are executed and shut down under this context, while the tasks themselves are pushed
// under workerCtx. A test on a meeting manager passes JB_MEETING instead of the default.
std::shared_ptr<Context> mainCtx(Context::SourceApplication src = Context::JB_SERVICE) {
  return Context::NewMainThreadContext(src);
}
std::shared_ptr<Context> workerCtx(Context::SourceApplication src = Context::JB_SERVICE) {
  return Context::NewWorkerThreadContext(src);
}

// Tests that need another kind of app, or a fresh store for each case, build their own Manager
// instead of using this one.
class ServiceTasksTest : public ::testing::Test {
 protected:
  // Works off the queue once, including tasks that a running task adds: the backup key notice
  // below is queued during the run and still delivered by it.
  void run() { manager_.ExecuteQueue(mainCtx(), false); }

  // Host calls other than the log lines.
  std::vector<std::string> hostOps() const {
    // Tasks log as well as call back, so the log calls are left out here; otherwise each expected
    // callback list would have to interleave them. A forwarded log line therefore has to be looked
    // for in logLines().
    std::vector<std::string> ops;
    for (auto const& op : app_.log().Ops()) {
      if (op != "OnJexobaseLog") ops.push_back(op);
    }
    return ops;
  }
  // Keeps the text and drops the level, so a wrong level does not fail a test that compares these
  // lines.
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    for (auto const& l : app_.Logs()) lines.push_back(l.line);
    return lines;
  }

  // The manager is given pointers to the app and the store, so both are declared before it: they
  // are built first and destroyed after it.
  testing::RecordingJexoAppService app_;
  testing::InMemorySecretStore store_;
  Manager manager_{&app_, &store_};
};

// Each of the six tasks is run once with an empty success and once with an error, to show that
// both reach the same callback and that the request id travels with them.
TEST_F(ServiceTasksTest, EmptyAnswersReachTheirCallbackWithTheRequestIdAndALogLine) {
  struct Case {
    std::string task;
    std::string callback;
    // Hides the concrete task type behind one signature, so that tasks of six unrelated types fit
    // in one table.
    std::function<std::unique_ptr<Task>(std::string, NullResult)> make;
  };
  // The tag is a null pointer that is never dereferenced; just its static type matters. For
  // static_cast<OnRevokeDeviceTask*>(nullptr), T becomes OnRevokeDeviceTask.
  auto factory = [](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    // Captures nothing, so the lambda can outlive the call that made it. Its unique_ptr<T>
    // converts to the unique_ptr<Task> that Case::make returns, which needs T to derive from Task.
    return [](std::string id, NullResult r) { return std::make_unique<T>(std::move(id), r); };
  };
  Case const cases[] = {
      {"OnRevokeDeviceTask", "OnRevokeDevice", factory(static_cast<OnRevokeDeviceTask*>(nullptr))},
      {"OnRotateDeviceKeyTask", "OnRotateDeviceKey",
       factory(static_cast<OnRotateDeviceKeyTask*>(nullptr))},
      {"OnRenameDeviceTask", "OnRenameDevice", factory(static_cast<OnRenameDeviceTask*>(nullptr))},
      {"OnRotatePUKTask", "OnRotatePUK", factory(static_cast<OnRotatePUKTask*>(nullptr))},
      {"OnApproveFromBackupKeyTask", "OnApproveFromBackupKey",
       factory(static_cast<OnApproveFromBackupKeyTask*>(nullptr))},
      {"OnSetLockdownModeTask", "OnSetLockdownMode",
       factory(static_cast<OnSetLockdownModeTask*>(nullptr))},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.task);
    // The recorder is shared by all the cases; without this the second case would find the first
    // one's lines in logLines() and fail.
    app_.log().Clear();
    // One context serves both tasks, so both log lines have to end in the same trace.
    auto ctx = workerCtx();
    manager_.PushTask(ctx, c.make("req-ok", NullResult(nullptr)));
    manager_.PushTask(ctx, c.make("req-err", NullResult(ErrorDesc(20001, "review first"))));
    run();

    auto calls = app_.log().Calls(c.callback);
    // An ASSERT, because the lines below index both calls and would read past the end if one were
    // missing.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].ids[0], "req-ok");
    EXPECT_FALSE(calls[0].error.has_value());
    EXPECT_EQ(calls[1].ids[0], "req-err");
    ASSERT_TRUE(calls[1].error.has_value());
    EXPECT_EQ(calls[1].error->get_error_code(), 20001);
    std::string const trace = " trace=" + ctx->LogTrace();
    // An empty success prints nothing between "result: " and " trace=", which leaves two spaces in
    // the first line. The error line has a single space there, since its message fills the gap.
    EXPECT_THAT(
        logLines(),
        ElementsAre(c.task + "; is_result: true result:  trace=" + ctx->LogTrace(),
                    c.task + "; is_result: false error: <error code:20001>: review first" + trace));
  }
}

// Nine tasks run but eight log lines are expected: OnAccessLossWarningTask calls the host without
// logging a line. A line added to it would break the exact list at the end.
TEST_F(ServiceTasksTest, ValuedAnswersLogTheirResult) {
  auto ctx = workerCtx();
  // The value false is still a successful answer, so the line reads "is_result: true" and then
  // "not provisioned".
  manager_.EmplaceTask<OnDeviceIsProvisionedTask>(ctx, "r1", ErrorOrResult<bool>(false));
  IdentityAndDevices identity;
  identity.seqno = 12;
  identity.fingerprint = "fp";
  manager_.EmplaceTask<OnGetIdentityAndDevicesTask>(ctx, "r2",
                                                    ErrorOrResult<IdentityAndDevices>(identity));
  EnsureDeviceIsProvisionedResult ensured;
  ensured.result = EnsureDeviceIsProvisionedResult::Result::JUST_PROVISIONED;
  manager_.EmplaceTask<OnEnsureDeviceIsProvisionedTask>(
      ctx, "r3", ErrorOrResult<EnsureDeviceIsProvisionedResult>(ensured));
  // The one failed answer in this list. Its line takes the form "error=<error code:5>: stale",
  // with no is_result part, unlike the tasks of the previous test.
  manager_.EmplaceTask<OnReviewIdentityAndDevicesTask>(
      ctx, "r4", ErrorOrResult<ReviewIdentityAndDevicesResult>(ErrorDesc(5, "stale")));
  manager_.EmplaceTask<OnGetDevicesToReviewForBackupKeyTask>(
      ctx, "r5", ErrorOrResult<DevicesToReviewForBackupKey>(DevicesToReviewForBackupKey{}));
  IdentityChanges changes;
  changes.seqno = 3;
  changes.fingerprint = "fp3";
  manager_.EmplaceTask<OnApprovalModalTask>(ctx, changes);
  manager_.EmplaceTask<OnAccessLossWarningTask>(ctx, "r6", AccessLossWarning{1, 99});
  // No deletion was added to this AwaitedDeletions, so nothing stands in the way and the host is
  // told the sign-out is done.
  manager_.EmplaceTask<OnLogoutAndDeprovisionTask>(ctx, UserID("alice"), "hw",
                                                   std::make_shared<AwaitedDeletions>());
  manager_.EmplaceTask<RequestEscrowConsentTask>(ctx, RequestEscrowConsentInfo{});
  run();

  EXPECT_THAT(hostOps(),
              ElementsAre("OnDeviceIsProvisioned", "OnGetIdentityAndDevices",
                          "OnEnsureDeviceIsProvisioned", "OnReviewIdentityAndDevices",
                          "OnGetDevicesToReviewForBackupKey", "OnApprovalModal",
                          "OnAccessLossWarning", "OnLogoutAndDeprovision", "RequestEscrowConsent"));
  EXPECT_EQ(app_.log().Last("OnAccessLossWarning")->ids[0], "r6");
  std::string const trace = " trace=" + ctx->LogTrace();
  EXPECT_THAT(
      logLines(),
      ElementsAre("OnDeviceIsProvisionedTask; is_result: true result: not provisioned" + trace,
                  "OnGetIdentityAndDevicesTask: seqno=12 fingerprint=fp" + trace,
                  "OnEnsureDeviceIsProvisionedTask: result=" +
                      to_string(EnsureDeviceIsProvisionedResult::Result::JUST_PROVISIONED) + trace,
                  "OnReviewIdentityAndDevicesTask: error=<error code:5>: stale" + trace,
                  "OnGetDevicesToReviewForBackupKeyTask: success" + trace,
                  "OnApprovalModalTask: seqno: 3, fingerprint: fp3" + trace,
                  "OnLogoutAndDeprovisionTask: uid: alice" + trace,
                  "RequestEscrowConsentTask; is_result: true result: " + trace));
}

// One success and one failure yield a single NotifyNeedBackupKey. It comes after the tasks that
// were already waiting, so the notice joins the back of the queue and does not follow its callback
// directly.
TEST_F(ServiceTasksTest, ProvisioningSuccessIsFollowedByTheBackupKeyNotice) {
  auto ctx = workerCtx();
  manager_.EmplaceTask<OnProvisionFirstDeviceTask>(
      ctx, "ok", ErrorOrResult<ProvisionFirstDeviceResult>(ProvisionFirstDeviceResult{}));
  // Stands between the two answers to show where the notice lands: called straight from the
  // success, NotifyNeedBackupKey would come before OnRevokeDevice.
  manager_.EmplaceTask<OnRevokeDeviceTask>(ctx, "queued", NullResult(nullptr));
  manager_.EmplaceTask<OnProvisionFirstDeviceTask>(
      ctx, "failed", ErrorOrResult<ProvisionFirstDeviceResult>(ErrorDesc(1, "no")));
  run();
  EXPECT_THAT(hostOps(), ElementsAre("OnProvisionFirstDevice", "OnRevokeDevice",
                                     "OnProvisionFirstDevice", "NotifyNeedBackupKey"));
  // The trace value is left open by matching the prefix. The double space comes from the notice
  // having no result to print.
  EXPECT_THAT(logLines().back(),
              StartsWith("NotifyNeedBackupKeyTask; is_result: true result:  trace="));
}

// Every answer goes out twice, first to the plain callback with the key as a string and then to
// the Ex callback with the whole result. An error has to reach both, so a host listening to just
// one of them still hears of it.
TEST_F(ServiceTasksTest, BackupKeyResultGoesToBothCallbacks) {
  GenerateBackupKeyResult generated;
  generated.backup_key = "BACKUP KEY TEXT";
  auto ctx = workerCtx();
  manager_.EmplaceTask<OnGenerateBackupKeyTask>(ctx, "ok",
                                                ErrorOrResult<GenerateBackupKeyResult>(generated));
  ErrorDesc const failure(20001, "Review all devices before generating a backup key!");
  manager_.EmplaceTask<OnGenerateBackupKeyTask>(ctx, "err",
                                                ErrorOrResult<GenerateBackupKeyResult>(failure));
  run();

  EXPECT_THAT(hostOps(), ElementsAre("OnGenerateBackupKey", "OnGenerateBackupKeyEx",
                                     "OnGenerateBackupKey", "OnGenerateBackupKeyEx"));
  auto plain = app_.log().Calls("OnGenerateBackupKey");
  EXPECT_EQ(plain[0].As<std::string>(), "BACKUP KEY TEXT");
  ASSERT_TRUE(plain[1].error.has_value());
  EXPECT_EQ(plain[1].error->get_error_code(), failure.get_error_code());
  EXPECT_EQ(plain[1].error->get_error_msg(), failure.get_error_msg());
  EXPECT_EQ(plain[1].error->get_exception_info(), failure.get_exception_info());
  auto extended = app_.log().Calls("OnGenerateBackupKeyEx");
  EXPECT_EQ(extended[0].As<GenerateBackupKeyResult>().backup_key, "BACKUP KEY TEXT");
  EXPECT_EQ(extended[1].error->get_error_msg(), failure.get_error_msg());
  // The trace follows the success flag directly, so the prefix leaves no room for the key text in
  // front of it. Keep it that way: a backup key must not end up in the host's log.
  EXPECT_THAT(logLines(),
              ElementsAre(StartsWith("OnGenerateBackupKeyTask: success: true trace="),
                          StartsWith("OnGenerateBackupKeyTask: success: false trace=")));
}

// Shutdown works off what is still queued but delivers just the flushable tasks. Of the five here,
// the log line, the error and the logout notice go out; the revoke answer and the backup key
// notice are skipped, each leaving a line that names it.
TEST_F(ServiceTasksTest, AFlushDeliversOnlyLogLinesErrorsAndTheLogoutNotice) {
  auto ctx = workerCtx();
  manager_.EmplaceTask<OnRevokeDeviceTask>(ctx, "r", NullResult(nullptr));
  manager_.EmplaceTask<OnJexobaseLogTask>(ctx, "last words", LogLevel_Info);
  manager_.EmplaceTask<OnJexobaseErrorTask>(ctx, ErrorDesc(9, "late error"));
  manager_.EmplaceTask<OnLogoutAndDeprovisionTask>(ctx, UserID("alice"), "hw",
                                                   std::make_shared<AwaitedDeletions>());
  manager_.EmplaceTask<NotifyNeedBackupKeyTask>(ctx);
  manager_.Shutdown(mainCtx());

  // "last words" was delivered too, but hostOps() filters log calls out, so it shows up in the
  // lines below.
  EXPECT_THAT(hostOps(), ElementsAre("OnJexobaseError", "OnLogoutAndDeprovision"));
  EXPECT_THAT(logLines(),
              ElementsAre("flushing queue, skipping non-flushable task: OnRevokeDeviceTask",
                          "last words", StartsWith("OnLogoutAndDeprovisionTask: uid: alice"),
                          "flushing queue, skipping non-flushable task: NotifyNeedBackupKeyTask"));
}

// The logout notice waits behind the device key's deletions: the host hears
// the user is signed out only once every one of them ran, and is told the
// failure instead when one threw or went unrun, whether the notice came
// before or after them.
TEST_F(ServiceTasksTest, TheLogoutNoticeTellsTheHostDoneOnlyOnceItsDeletionsRan) {
  // Each flag changes one condition, and the outcome follows from the first two: the host may hear
  // "done" only if both are false. The third moves the notice in time and must not change the
  // outcome.
  struct Case {
    const char* name;
    // The host's store throws on the second record's delete.
    bool delete_throws;
    // The second deletion is dropped before it is queued (its queue
    // refused it).
    bool second_unrun;
    // The notice comes only once the queue ran the deletions.
    bool notice_after_run;
  };
  // In "TheStoreThrows", k0 is deleted, the delete of k1 throws, and the waiting notice becomes a
  // failure. In "OneUnrun", k0 is deleted and k1 is never tried, which must count as a failure
  // just the same.
  const std::vector<Case> cases = {
      {"BothRanWithTheNoticeWaiting", false, false, false},
      {"BothRanBeforeTheNotice", false, false, true},
      {"TheStoreThrows", true, false, false},
      {"TheStoreThrowsBeforeTheNotice", true, false, true},
      {"OneUnrun", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own app, store and manager, because leftover keys or errors of an earlier
    // case would spoil the checks for an empty store and an empty error list.
    testing::RecordingJexoAppService app;
    testing::InMemorySecretStore store;
    Manager manager{&app, &store};
    store.Set("k0", {1});
    store.Set("k1", {2});
    if (c.delete_throws) store.ThrowOnDeleteOf("k1");
    auto deletions = std::make_shared<AwaitedDeletions>();
    std::vector<std::unique_ptr<SecretStoreDeletion>> queued;
    for (const char* key : {"k0", "k1"}) {
      queued.push_back(std::make_unique<SecretStoreDeleteTask>(key));
      // Added while the vector still owns the task: the push loop below moves the pointers out,
      // and there would be nothing left to dereference.
      deletions->Add(*queued.back());
    }
    // Destroys the second deletion after it was added to the set, so the set is waiting for a task
    // that can no longer run. The notice must then turn into a failure rather than wait forever.
    if (c.second_unrun) queued.pop_back();
    for (auto& deletion : queued) manager.PushTask(workerCtx(), std::move(deletion));
    // Behind may hand a task back, which is pushed here, or return null, in which case there is
    // nothing to push now. Callers have to handle both, since the answer depends on how far the
    // deletions have got.
    const auto notice = [&] {
      if (std::unique_ptr<Task> now = deletions->Behind(
              std::make_unique<OnLogoutAndDeprovisionTask>(UserID("alice"), "hw", deletions))) {
        manager.PushTask(workerCtx(), std::move(now));
      }
    };
    if (!c.notice_after_run) notice();
    // The first pass runs the deletions. A notice that comes after it still sits in the queue, so
    // the second pass is what delivers it in the notice_after_run cases.
    manager.ExecuteQueue(mainCtx(), false);
    if (c.notice_after_run) notice();
    manager.ExecuteQueue(mainCtx(), false);

    const bool done = !c.delete_throws && !c.second_unrun;
    EXPECT_EQ(app.log().Count("OnLogoutAndDeprovision"), done ? 1u : 0u);
    const std::vector<ErrorDesc> errors = app.Errors();
    if (done) {
      EXPECT_THAT(errors, IsEmpty());
      EXPECT_THAT(store.Keys(), IsEmpty());
    } else {
      // The last word is the notice's (the store's own failure comes first
      // when no notice waited yet).
      ASSERT_FALSE(errors.empty());
      // Checks the last error instead of the count: with "TheStoreThrowsBeforeTheNotice" the
      // store's own error may stand in front of the notice's.
      EXPECT_THAT(errors.back().get_error_msg(), HasSubstr("OnLogoutAndDeprovisionTask failed"));
    }
  }
}

// One manager serves three apps, and the source application in the task's context picks the one
// that is told. Each app must be called exactly once, so a notice sent to the wrong app fails two
// counts.
TEST_F(ServiceTasksTest, DeviceApprovedGoesToTheAppOfTheSourceApplication) {
  testing::RecordingJxmailApp jxmail;
  testing::RecordingVoicemailApp voicemail;
  manager_.SetJxmailApp(&jxmail);
  manager_.SetVoicemailApp(&voicemail);

  manager_.EmplaceTask<NotifyDeviceApprovedTask>(workerCtx(Context::JB_SERVICE),
                                                 DeviceApprovedInfo{true});
  // Pushed without a DeviceApprovedInfo, so for this app just the call itself is checked and not a
  // payload.
  manager_.EmplaceTask<NotifyDeviceApprovedTask>(workerCtx(Context::JB_JXMAIL));
  manager_.EmplaceTask<NotifyDeviceApprovedTask>(workerCtx(Context::JB_VOICEMAIL),
                                                 DeviceApprovedInfo{true});
  run();
  ASSERT_EQ(app_.log().Count("NotifyDeviceApproved"), 1u);
  EXPECT_TRUE(app_.log().Last("NotifyDeviceApproved")->As<DeviceApprovedInfo>().backup_key);
  EXPECT_EQ(jxmail.log().Count("NotifyDeviceApproved"), 1u);
  ASSERT_EQ(voicemail.log().Count("NotifyDeviceApproved"), 1u);
  EXPECT_TRUE(voicemail.log().Last("NotifyDeviceApproved")->As<DeviceApprovedInfo>().backup_key);
  // The log line is routed like the notice: each of these apps has the line naming its own source
  // as its first.
  EXPECT_THAT(app_.Logs()[0].line, StartsWith("NotifyDeviceApprovedTask: app:JB_SERVICE trace="));
  EXPECT_THAT(jxmail.Logs()[0].line, StartsWith("NotifyDeviceApprovedTask: app:JB_JXMAIL trace="));
}

// The change notice has to come before the failed answer, so that the host knows of the change by
// the time it handles the error.
TEST_F(ServiceTasksTest, AsyncCallErrorsThatNeedAReviewRaiseTheChangeNoticeFirst) {
  GlobalContext gctx;
  gctx.setManager(&manager_);
  struct Case {
    int code;
    bool notice;
  };
  // Just 50005 and 20001 raise the notice. Their neighbours 20000, 20002 and 50004 are listed to
  // catch a range check put in place of the exact match.
  Case const cases[] = {{50005, true},  {20001, true},  {0, false},    {1, false},
                        {20000, false}, {20002, false}, {50004, false}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.code);
    app_.log().Clear();
    auto ctx = workerCtx();
    // Called before the answer is pushed; the queue keeps that order, and swapping the two lines
    // would swap the expected callbacks.
    onAsyncCallError(&gctx, ctx, c.code);
    manager_.EmplaceTask<OnRotatePUKTask>(ctx, "req", NullResult(ErrorDesc(c.code, "failed")));
    run();
    if (c.notice) {
      EXPECT_THAT(hostOps(), ElementsAre("OnIdentityOrDeviceChanged", "OnRotatePUK"));
    } else {
      EXPECT_THAT(hostOps(), ElementsAre("OnRotatePUK"));
    }
    ASSERT_EQ(app_.log().Calls("OnRotatePUK").size(), 1u);
    EXPECT_EQ(app_.log().Calls("OnRotatePUK")[0].error->get_error_code(), c.code);
  }
}

// Code 1 passes without a manager because no notice is needed for it. The notice codes do need
// one, and a missing manager or a null context then throws an InternalError that names what is
// missing.
TEST(AsyncCallErrorTest, AContextWithoutAManagerIsAnErrorOnlyForTheNoticeCodes) {
  GlobalContext gctx;
  auto ctx = workerCtx();
  EXPECT_NO_THROW(onAsyncCallError(&gctx, ctx, 1));
  EXPECT_THAT([&] { onAsyncCallError(&gctx, ctx, 20001); },
              ThrowsInternalError<InternalError>(1, 70, "GlobalContext: manager_ is a nullptr"));
  EXPECT_THAT([&] { onAsyncCallError(nullptr, ctx, 50005); },
              ThrowsInternalError<InternalError>(1, 70, "onAsyncCallError: gctx is a nullptr"));
}

TEST_F(ServiceTasksTest, AsyncCallErrorsAfterTheManagerShutDownAreOnlyLogged) {
  // A worker may still finish a failed call after the user was torn down.
  testing::RecordingLogger logger;
  GlobalContext gctx;
  gctx.setManager(&manager_);
  gctx.SetLog(&logger);
  manager_.Shutdown(mainCtx());
  // With a live manager this code would queue the notice. After Shutdown the refusal must not
  // escape as an exception into the worker; it becomes one line in the context's logger.
  EXPECT_NO_THROW(onAsyncCallError(&gctx, workerCtx(), 20001));
  auto const entries = logger.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0].line,
              HasSubstr("OnIdentityOrDeviceChangedTask aborted because the manager has been "
                        "shutdown"));
  // The line went to the logger set on gctx, and the host got no callback for the aborted notice.
  EXPECT_THAT(hostOps(), IsEmpty());

  // Without a logger the notice is dropped silently.
  gctx.SetLog(nullptr);
  EXPECT_NO_THROW(onAsyncCallError(&gctx, workerCtx(), 50005));
}

// The manager here has a plain app and no service app. A failing task does not stop the queue:
// NotifyDeviceApprovedTask fails and OnRevokeDeviceTask behind it still runs and reports its own
// error.
TEST(MeetingManagerTasksTest, ServiceTasksOnAMeetingManager) {
  testing::RecordingJexoApp app;
  testing::InMemorySecretStore store;
  Manager manager(&app, &store);
  auto ctx = workerCtx(Context::JB_MEETING);
  manager.EmplaceTask<OnIdentityOrDeviceChangedTask>(ctx, IdentityOrDeviceChangedData{});
  manager.EmplaceTask<OnApprovalModalTask>(ctx, IdentityChanges{});
  manager.EmplaceTask<NotifyDeviceApprovedTask>(ctx);
  manager.EmplaceTask<OnRevokeDeviceTask>(ctx, "r", NullResult(nullptr));
  manager.ExecuteQueue(mainCtx(Context::JB_MEETING), false);

  // The first two are skipped silently; the other two fail clearly.
  auto errors = app.Errors();
  // Two errors for four tasks, in queue order; a third would mean that one of the first two tasks
  // had stopped being skipped silently.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].get_error_msg(),
            "unexpected source app context (JB_MEETING) in NotifyDeviceApprovedTask");
  EXPECT_EQ(errors[1].get_error_msg(), "OnRevokeDeviceTask: no service app");
}

// Three tasks with different targets: the sign-in answer and the IPC frame go to the app, while
// the guest retry calls InitUserPersistentAuth on the Jexobase object it was given.
TEST(CommonTasksTest, SignInAnswersIPCAndGuestRetryReachTheirTargets) {
  testing::RecordingJexoApp app;
  testing::InMemorySecretStore store;
  testing::RecordingJexobase jexobase;
  Manager manager(&app, &store);
  auto ctx = workerCtx(Context::JB_MEETING);
  // The false and "denied" come back below as the answer's success flag and error text. A refused
  // sign-in is an ordinary answer, so app.Errors() stays empty.
  manager.EmplaceTask<OnInitUserPersistentAuthTask>(ctx, UserID("u"), "hw", "token", "addr", false,
                                                    "denied");
  manager.EmplaceTask<SendIPCMessageTask>(ctx, std::string("frame"));
  InitUserPersistentAuthOptions options;
  // Has to survive the trip through the task: the retried call must still carry the flag that
  // marks it as a guest retry.
  options.is_guest_retry = true;
  manager.EmplaceTask<RetryInitUserPersistentAuthAsGuestTask>(ctx, &jexobase, UserID("u"), "hw",
                                                              "token", "addr", options);
  manager.ExecuteQueue(mainCtx(Context::JB_MEETING), false);

  auto answers = app.InitAnswers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].user, UserID("u"));
  EXPECT_EQ(answers[0].hardware_id, "hw");
  EXPECT_EQ(answers[0].access_token, "token");
  EXPECT_EQ(answers[0].key_server_address, "addr");
  EXPECT_FALSE(answers[0].success);
  EXPECT_EQ(answers[0].error, "denied");
  ASSERT_EQ(app.log().Count("SendIPCMessage"), 1u);
  EXPECT_EQ(app.log().Last("SendIPCMessage")->As<std::string>(), "frame");
  auto retries = jexobase.log().Calls("InitUserPersistentAuth");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_THAT(retries[0].ids, ElementsAre("u", "hw", "token", "addr"));
  EXPECT_TRUE(retries[0].As<InitUserPersistentAuthOptions>().is_guest_retry);
  EXPECT_THAT(app.Errors(), IsEmpty());
}

// Where a line is logged from decides when the host gets it: at once under the main-thread
// context, or with the next ExecuteQueue from a worker.
TEST(JexoAppLoggerTest, LinesReachTheHostAtOnceOrOnHeartbeatAndAreDroppedAfterShutdown) {
  testing::RecordingJexoAppService app;
  testing::InMemorySecretStore store;
  Manager manager(&app, &store);
  JexoAppLogger logger(&manager);

  logger.Log(mainCtx(), "on main", LogLevel_Info);
  std::thread worker([&] { logger.Log(workerCtx(), "from worker", LogLevel_Warning); });
  worker.join();
  // The worker has been joined, so its line was already handed over, yet the host has just "on
  // main". A count of 2 here would mean the host had been called from the worker's thread.
  ASSERT_EQ(app.Logs().size(), 1u);
  manager.ExecuteQueue(mainCtx(), false);
  auto logs = app.Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].line, "from worker");
  EXPECT_EQ(logs[1].level, LogLevel_Warning);

  manager.Shutdown(mainCtx());
  // After Shutdown a late worker may still log. The line is dropped without an exception, which
  // would otherwise end the process on this thread, and without an error to the host.
  std::thread late([&] { EXPECT_NO_THROW(logger.Log(workerCtx(), "dropped", LogLevel_Info)); });
  late.join();
  EXPECT_EQ(app.Logs().size(), 2u);
  EXPECT_THAT(app.Errors(), IsEmpty());
}

}  // namespace
}  // namespace jexobase
