#include "runtime/secret_store_tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/internal_error.h"
#include "runtime/manager_secret_store_wrapper.h"
#include "runtime/secret_store_get_task.h"
#include "runtime/shutdown_meetings.h"
#include "support/direct_task_host.h"
#include "support/internal_error_matchers.h"
#include "support/push_signalling_manager.h"
#include "support/recording_jexo_app_service.h"
#include "support/recording_secret_store.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_util::ThrowsInternalError;

using Bytes = std::vector<uint8_t>;

std::shared_ptr<Context> mainCtx() { return Context::NewMainThreadContext(Context::JB_SERVICE); }
std::shared_ptr<Context> workerCtx() {
  return Context::NewWorkerThreadContext(Context::JB_SERVICE);
}

std::vector<std::string> opsAndKeys(testing::CallLog const& log) {
  std::vector<std::string> out;
  for (auto const& call : log.All()) out.push_back(call.op + " " + call.ids[0]);
  return out;
}

TEST(ManagerSecretStoreWrapperTest, PrefixesDevelopmentKeysAndLogsEveryAccess) {
  testing::RecordingSecretStore store;
  testing::RecordingJexoAppService app;
  testing::DirectTaskHost host;
  host.secret_store = &store;
  host.secret_store_log = &app;
  ManagerSecretStoreWrapper wrapper(host, false);
  ManagerSecretStoreWrapper dev_wrapper(host, true);

  wrapper.Set("JDK1", {1, 2});
  Bytes value;
  EXPECT_TRUE(wrapper.Get("JDK1", &value));
  EXPECT_EQ(value, (Bytes{1, 2}));
  dev_wrapper.Set("JDK1", {3});
  EXPECT_TRUE(dev_wrapper.Get("absent", &value));
  EXPECT_TRUE(value.empty());
  dev_wrapper.Delete("JDK1");

  EXPECT_THAT(opsAndKeys(store.log()), ElementsAre("Set JDK1", "Get JDK1", "Set dev-JDK1",
                                                   "Get dev-absent", "Delete dev-JDK1"));
  std::vector<std::string> lines;
  for (auto const& l : app.Logs()) {
    EXPECT_EQ(l.level, LogLevel_Debug);
    lines.push_back(l.line);
  }
  EXPECT_THAT(lines, ElementsAre("Set: JDK1", "Get: JDK1", "Set: dev-JDK1", "Get: dev-absent",
                                 "Delete: dev-JDK1"));
  EXPECT_EQ(store.Value("JDK1"), (Bytes{1, 2}));
  EXPECT_FALSE(store.Value("dev-JDK1").has_value());

  store.set_fail_mode(testing::InMemorySecretStore::FailMode::kReadsFail);
  EXPECT_FALSE(wrapper.Get("JDK1", &value));
  EXPECT_EQ(get_ss_key_with_prefix("k", true), "dev-k");
  EXPECT_EQ(get_ss_key_with_prefix("k", false), "k");
}

TEST(ShutdownMeetingsTest, RemembersExactlyTheLeftInstances) {
  ShutdownMeetings meetings;
  MeetingDesc desc;
  desc.meeting_id = "m";
  desc.meeting_uuid = "u";
  MeetingParticipant me;
  me.unique_id = 1;
  MeetingParticipant other;
  other.unique_id = 2;

  meetings.JoinMeeting(desc, me);  // never left: no change
  EXPECT_FALSE(meetings.IsMeetingShutdown(desc, me));
  meetings.ShutdownMeeting(desc, me);
  meetings.ShutdownMeeting(desc, me);
  EXPECT_TRUE(meetings.IsMeetingShutdown(desc, me));
  EXPECT_FALSE(meetings.IsMeetingShutdown(desc, other));
  meetings.JoinMeeting(desc, me);
  EXPECT_FALSE(meetings.IsMeetingShutdown(desc, me));
}

class SecretStoreTasksTest : public ::testing::Test {
 protected:
  void run() { manager_.ExecuteQueue(mainCtx(), false); }

  testing::RecordingJexoAppService app_;
  testing::RecordingSecretStore store_;
  testing::PushSignallingManager manager_{&app_, &store_};
};

TEST_F(SecretStoreTasksTest, SetAndDeleteGoThroughTheWrapperOnTheMainThread) {
  auto ctx = workerCtx();
  auto set = std::make_unique<SecretStoreSetTask>("k1", Bytes{1, 2, 3});
  std::future<void> written = set->SetupOnTaskHandled();
  manager_.PushTask(ctx, std::move(set));
  manager_.EmplaceTask<SecretStoreDeleteTask>(ctx, "k0");
  manager_.SetIsDev(true);
  EXPECT_THAT(store_.log().All(), IsEmpty());
  run();

  EXPECT_NO_THROW(written.get());
  EXPECT_THAT(opsAndKeys(store_.log()), ElementsAre("Set dev-k1", "Delete dev-k0"));
  EXPECT_EQ(store_.Value("dev-k1"), (Bytes{1, 2, 3}));
  std::string const trace = " trace=" + ctx->LogTrace();
  std::vector<std::string> lines;
  for (auto const& l : app_.Logs()) lines.push_back(l.line);
  EXPECT_THAT(lines, ElementsAre("SecretStoreSetTask: k1" + trace, "Set: dev-k1",
                                 "SecretStoreDeleteTask: k0" + trace, "Delete: dev-k0"));
}

// A shutdown's flush still deletes, so that a sign-out's deletion queued
// before it never leaves the secret stored, and never writes.
TEST_F(SecretStoreTasksTest, AFlushAtShutdownDeletesButNeverWrites) {
  store_.Set("k0", Bytes{7});
  auto ctx = workerCtx();
  manager_.EmplaceTask<SecretStoreSetTask>(ctx, "k1", Bytes{1});
  manager_.EmplaceTask<SecretStoreDeleteTask>(ctx, "k0");
  store_.log().Clear();
  manager_.Shutdown(mainCtx());

  EXPECT_THAT(opsAndKeys(store_.log()), ElementsAre("Delete k0"));
  EXPECT_THAT(store_.Keys(), IsEmpty());
}

TEST_F(SecretStoreTasksTest, AFailingHostStoreIsReportedByTheQueue) {
  store_.set_fail_mode(testing::InMemorySecretStore::FailMode::kThrows);
  manager_.EmplaceTask<SecretStoreSetTask>(workerCtx(), "k", Bytes{1});
  run();
  ASSERT_EQ(app_.Errors().size(), 1u);
  EXPECT_EQ(app_.Errors()[0].get_error_msg(), "secret store unavailable");
}

TEST_F(SecretStoreTasksTest, ReadOnTheMainThreadRunsAtOnce) {
  store_.InMemorySecretStore::Set("present", {4, 5});
  Bytes value{9, 9};
  EXPECT_TRUE(SecretStoreGetTask::RunSync(manager_, *g_systemClock, mainCtx(), "present", value));
  EXPECT_EQ(value, (Bytes{4, 5}));

  // An absent entry is no failure: not found, and the caller's bytes go.
  EXPECT_FALSE(SecretStoreGetTask::RunSync(manager_, *g_systemClock, mainCtx(), "absent", value));
  EXPECT_TRUE(value.empty());
  EXPECT_EQ(manager_.pushes(), 0u);

  store_.set_fail_mode(testing::InMemorySecretStore::FailMode::kReadsFail);
  EXPECT_THAT(
      [&] { SecretStoreGetTask::RunSync(manager_, *g_systemClock, mainCtx(), "present", value); },
      ThrowsInternalError<InternalError>(1, 88, "failed to access secret store"));
}

TEST_F(SecretStoreTasksTest, ReadOnAWorkerReturnsWhenTheHostRunsTheQueue) {
  store_.InMemorySecretStore::Set("present", {4, 5});
  auto found = std::async(std::launch::async, [&] {
    Bytes value;
    bool f = SecretStoreGetTask::RunSync(manager_, *g_systemClock, workerCtx(), "present", value);
    return std::make_pair(f, value);
  });
  ASSERT_TRUE(manager_.WaitForPushes(1));
  run();
  auto [was_found, value] = found.get();
  EXPECT_TRUE(was_found);
  EXPECT_EQ(value, (Bytes{4, 5}));
}

TEST_F(SecretStoreTasksTest, AFailedReadOnAWorkerIsRethrownAndTheTaskKeptForTheHoldTime) {
  store_.set_fail_mode(testing::InMemorySecretStore::FailMode::kReadsFail);
  auto read = std::async(std::launch::async, [&] {
    Bytes value;
    return SecretStoreGetTask::RunSync(manager_, *g_systemClock, workerCtx(), "k", value);
  });
  ASSERT_TRUE(manager_.WaitForPushes(1));
  run();
  EXPECT_THAT([&] { read.get(); },
              ThrowsInternalError<InternalError>(1, 88, "failed to access secret store"));
  EXPECT_EQ(manager_.NumDelayedTasks(), 1u);
}

TEST_F(SecretStoreTasksTest, AReadRefusedOrFlushedEndsWithoutWaiting) {
  auto read = std::async(std::launch::async, [&] {
    Bytes value;
    return SecretStoreGetTask::RunSync(manager_, *g_systemClock, workerCtx(), "k", value);
  });
  ASSERT_TRUE(manager_.WaitForPushes(1));
  manager_.Shutdown(mainCtx());
  EXPECT_THROW(read.get(), std::future_error);

  Bytes value;
  EXPECT_THROW(SecretStoreGetTask::RunSync(manager_, *g_systemClock, workerCtx(), "k", value),
               InternalError);
}

}  // namespace
}  // namespace jexobase
