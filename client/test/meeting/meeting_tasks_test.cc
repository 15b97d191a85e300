/*
 * Queues meeting tasks under a worker context, runs them with run() under a main-thread context,
 * and checks what reached the fake meeting app and the host's log. Board reads go through
 * GetFromBoardTask::RunSync, which hands back a result: under a main-thread context it reads on
 * the spot, under a worker context it blocks until the queue is run, so those tests call it from a
 * second thread and wait for its push first. Shutting the meeting down separates the tasks: queued
 * posts are dropped, notifications and the leave still run, and reads end in an exception.
 */
#include "meeting/meeting_tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/internal_error.h"
#include "core/jexo_app_manager_shutdown_exception.h"
#include "core/jexo_app_meeting_shutdown_exception.h"
#include "core/protocol_constants.h"
#include "devicekeys/identity_poster_tasks.h"
#include "facade/jexo_app_adapter.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "runtime/get_from_board_task.h"
#include "runtime/manager.h"
#include "support/fake_meeting_app.h"
#include "support/freed_memory_watch.h"
#include "support/held_meeting_object.h"
#include "support/in_memory_secret_store.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "support/no_meeting_finder.h"
#include "support/push_signalling_manager.h"
#include "support/recording_jexo_app.h"
#include "support/test_user_context.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing_util::ThrowsInternalError;

// Used both to run the queue and to make a board read that bypasses it.
std::shared_ptr<Context> mainCtx() { return Context::NewMainThreadContext(Context::JB_MEETING); }
std::shared_ptr<Context> workerCtx() {
  return Context::NewWorkerThreadContext(Context::JB_MEETING);
}

// Only the first of the four user ID bytes varies, so 0x11 and 0x22 name two different users; the
// unique and hardware IDs are set apart by the caller.
MeetingParticipant participant(uint8_t id_byte, uint64_t unique_id, std::string hardware_id) {
  MeetingParticipant p;
  p.meeting_user_id = MeetingUserID(std::vector<uint8_t>{id_byte, 0xab, 0xcd, 0xef});
  p.unique_id = unique_id;
  p.hardware_id = std::move(hardware_id);
  return p;
}

// A host whose board cannot be read.
class BrokenBoardApp : public testing::FakeMeetingApp {
 public:
  // The exception's type and its text are both looked for again on the worker's side, so changing
  // either here means changing the test of the failed read.
  std::vector<BulletinBoardItem> GetFromBoard(BulletinBoardFilter const&) override {
    throw std::runtime_error("board offline");
  }
};

class MeetingTasksTest : public ::testing::Test {
 protected:
  MeetingTasksTest() {
    desc_.meeting_id = "meeting-1";
    desc_.meeting_uuid = "0123456789abcdef";
  }

  // Keeps the text and drops the level; a test that cares about the level reads app_.Logs()
  // directly.
  std::vector<std::string> hostLogs() const {
    std::vector<std::string> lines;
    for (auto const& l : app_.Logs()) lines.push_back(l.line);
    return lines;
  }

  // Log lines travel through this queue too: a warning raised during a board read is missing from
  // hostLogs() until this has run.
  void run() { manager_.ExecuteQueue(mainCtx(), false); }

  MeetingDesc desc_;
  MeetingParticipant me_ = participant(0x11, 1, "hardware-me");
  MeetingParticipant other_ = participant(0x22, 2, "hardware-other");
  testing::FakeMeetingApp meeting_;
  testing::RecordingJexoApp app_;
  testing::InMemorySecretStore store_;
  // Takes the addresses of app_ and store_ and is in turn used by held_meeting_. Members are
  // destroyed in reverse order of declaration, so this order keeps everything a member points to
  // alive longer than the member itself.
  testing::PushSignallingManager manager_{&app_, &store_};
  testing::HeldMeetingObject held_meeting_{manager_, meeting_};
};

TEST_F(MeetingTasksTest, PostsCarryTheVersionByteAndLogTheirSizeWithoutIt) {
  std::vector<uint8_t> key_pack(100, 0x5a);
  auto ctx = workerCtx();
  manager_.EmplaceTask<PostPKPTask>(ctx, &meeting_, desc_, me_, key_pack);
  manager_.EmplaceTask<PostISTTask>(ctx, &meeting_, desc_, me_, std::vector<uint8_t>{9});
  manager_.EmplaceTask<BroadcastToBoardTask>(ctx, &meeting_, desc_, me_,
                                             BulletinBoardItem(other_, "mk", {1, 2, 3}));
  manager_.EmplaceTask<PostToUserTask>(ctx, &meeting_, desc_, me_,
                                       BulletinBoardItem(me_, "mr", {4}), other_);
  // Queueing alone must not touch the host; the posts happen in run().
  EXPECT_TRUE(meeting_.Board().empty());
  run();

  auto board = meeting_.Board();
  ASSERT_EQ(board.size(), 3u);
  EXPECT_EQ(board[0].category, kBulletinBoardCategoryParticipantKeyPack);
  EXPECT_EQ(board[0].author, me_);
  // The version byte 1 comes in front of the 100 bytes of the key pack, which makes 101 on the
  // board, while the log line further down still reports 100.
  ASSERT_EQ(board[0].payload.size(), 101u);
  EXPECT_EQ(board[0].payload[0], 1);
  EXPECT_EQ(std::vector<uint8_t>(board[0].payload.begin() + 1, board[0].payload.end()), key_pack);
  EXPECT_EQ(board[1].category, kBulletinBoardCategoryIdentitySharingToken);
  EXPECT_EQ(board[1].payload, (std::vector<uint8_t>{1, 9}));
  // The author on the board is the item's own, not me_, the participant the task was queued for.
  // The two differ here so that mixing them up would show.
  EXPECT_EQ(board[2].author, other_);
  EXPECT_EQ(board[2].category, "mk");
  EXPECT_EQ(board[2].payload, (std::vector<uint8_t>{1, 1, 2, 3}));
  auto direct = meeting_.DirectPosts();
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].item.payload, (std::vector<uint8_t>{1, 4}));
  EXPECT_EQ(direct[0].target, other_);

  std::string const desc = desc_.printf_short();
  std::string const trace = " trace=" + ctx->LogTrace();
  // All four tasks share one context and therefore one trace. ElementsAre also fixes the order:
  // the lines appear as the tasks were queued.
  EXPECT_THAT(hostLogs(),
              ElementsAre("PostPKPTask: meeting_desc: " + desc + ", author: " + me_.printf_short() +
                              ", size(bytes): 100" + trace,
                          "PostISTTask: meeting_desc: " + desc + ", author: " + me_.printf_short() +
                              ", size(bytes): 1" + trace,
                          "BroadcastToBoardTask: meeting_desc_: " + desc +
                              ", item author: " + other_.printf_short() +
                              ", item category: mk, item size(bytes): 3" + trace,
                          "PostToUserTask: meeting_desc_: " + desc + ", item author: " +
                              me_.printf_short() + ", item category: mr, item size(bytes): 1" +
                              ", target: " + other_.printf_short() + trace));
}

TEST_F(MeetingTasksTest, NotificationsReachTheMeetingApp) {
  auto ctx = workerCtx();
  // Generation 7 and the value 1500 come back below as the recorded pair, and the generation also
  // appears in the log line.
  manager_.EmplaceTask<OnKeyRotationTask>(ctx, &meeting_, desc_, me_, 7u, uint64_t{1500});
  manager_.EmplaceTask<OnMeetingKeyReadyTask>(ctx, &meeting_, desc_, me_);
  manager_.EmplaceTask<OnLeaderSecurityCodeChangedTask>(ctx, &meeting_, desc_, me_);
  manager_.EmplaceTask<SendMCMCryptoSessionMessageTask>(ctx, &meeting_, desc_, me_,
                                                        std::string("hello"), uint64_t{42});
  // An error result is delivered to the app like a success would be; code 3 and its text also end
  // up in the log line, ahead of the trace.
  manager_.EmplaceTask<OnIdentityAttestationPostResultTask>(
      ctx, &meeting_, desc_, me_,
      ErrorOrResult<IdentityAttestationPostResult, ErrorDesc>(ErrorDesc(3, "denied")));
  run();

  // One call for each task, in the order of queueing.
  EXPECT_THAT(
      meeting_.log().Ops(),
      ElementsAre("OnKeyRotation", "OnMeetingKeyReady", "OnLeaderSecurityCodeChanged",
                  "SendMCMCryptoSessionMessage", "OnIdentityAttestationPostResultForMeeting"));
  auto rotation = meeting_.log().Calls("OnKeyRotation")[0].As<std::pair<uint32_t, uint64_t>>();
  EXPECT_EQ(rotation.first, 7u);
  EXPECT_EQ(rotation.second, 1500u);
  auto logs = hostLogs();
  ASSERT_EQ(logs.size(), 5u);
  std::string const desc = desc_.printf_short();
  EXPECT_THAT(logs[0], StartsWith("OnKeyRotationTask: meeting_desc: " + desc + " gen: 7 trace="));
  EXPECT_THAT(logs[3],
              StartsWith("SendMCMCryptoSessionMessageTask: meeting_desc: " + desc + " trace="));
  EXPECT_THAT(logs[4], StartsWith("OnIdentityAttestationPostResultTask: meeting_desc: " + desc +
                                  ": error: <error code:3>: denied trace="));
}

// The message carries the meeting's key to the media channel: the task
// that holds it frees no copy, whether it ran or was dropped unrun.
TEST_F(MeetingTasksTest, AKeyMessageTaskLeavesNoCopyOfItsMessage) {
  if (!testing_util::FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  // At 56 bytes (13 + 40 + 3) the message is too long for the small buffer inside a std::string,
  // so each copy lives on the heap, where a freed block can be examined.
  const std::string message = "key message: " + std::string(40, '\x5c') + "end";
  const std::vector<std::vector<uint8_t>> patterns{{message.begin(), message.end()}};
  {
    // The message and the patterns are declared outside both blocks and outlive each watch, so
    // freeing the test's own copies is not counted.
    const testing_util::FreedMemoryWatch watch(patterns);
    manager_.EmplaceTask<SendMCMCryptoSessionMessageTask>(workerCtx(), &meeting_, desc_, me_,
                                                          message, uint64_t{42});
    run();
    EXPECT_EQ(meeting_.log().Count("SendMCMCryptoSessionMessage"), 1u);
    EXPECT_EQ(watch.Hits(), 0) << "run";
  }
  {
    const testing_util::FreedMemoryWatch watch(patterns);
    // Destroys the task without it ever entering a queue or running, so its cleanup cannot depend
    // on having run.
    std::make_unique<SendMCMCryptoSessionMessageTask>(&meeting_, desc_, me_, message, 42).reset();
    EXPECT_EQ(watch.Hits(), 0) << "dropped unrun";
  }
}

TEST_F(MeetingTasksTest, AfterTheMeetingIsLeftPostsAreDroppedAndNotificationsStillArrive) {
  auto ctx = workerCtx();
  manager_.EmplaceTask<PostToUserTask>(ctx, &meeting_, desc_, me_,
                                       BulletinBoardItem(me_, "mr", {4}), other_);
  manager_.EmplaceTask<PostPKPTask>(ctx, &meeting_, desc_, me_, std::vector<uint8_t>{1});
  manager_.EmplaceTask<OnKeyRotationTask>(ctx, &meeting_, desc_, me_, 3u, uint64_t{0});
  // Comes after the queueing and before run(): the manager has already accepted the tasks, so what
  // happens is decided when each one comes up. Shutting down first would make EmplaceTask throw,
  // as the end of this test shows.
  manager_.ShutdownMeeting(desc_, me_);
  run();

  EXPECT_TRUE(meeting_.DirectPosts().empty());
  EXPECT_TRUE(meeting_.Board().empty());
  EXPECT_THAT(meeting_.log().Ops(), ElementsAre("OnKeyRotation"));
  // The single line belongs to the notification; the two dropped posts leave no log line either.
  ASSERT_EQ(hostLogs().size(), 1u);
  EXPECT_THAT(hostLogs()[0], StartsWith("OnKeyRotationTask: "));

  // New tasks of the left meeting are refused outright.
  EXPECT_THAT([&] { manager_.EmplaceTask<OnMeetingKeyReadyTask>(ctx, &meeting_, desc_, me_); },
              ThrowsInternalError<JexoAppMeetingShutdownException>(
                  1, 10, "OnMeetingKeyReadyTask aborted because the meeting has been shutdown"));
}

TEST_F(MeetingTasksTest, LeavingGoesToTheAdapterWhichTheTaskKeepsAlive) {
  // A user's meeting that was never joined: leaving it only logs.
  testing::TestUserContext user;
  JexoAppAdapter ja{nullptr, nullptr, &user.manager};
  user.gctx.setJa(&ja);
  testing::NoMeetingFinder finder;
  auto adapter = std::make_shared<MeetingAdapter>(
      nullptr, std::make_shared<Meeting>(&user.gctx, &meeting_, &finder, desc_));
  // The adapter logs to the user's own logger, not to app_, so leaves are counted there, apart
  // from the task's line in hostLogs().
  auto const leaves = [&] {
    return testing::LoggedMessages(user.logger, "MeetingAdapter", "Leave").size();
  };
  // Observes the adapter without owning it, so that after the reset below the queued task is what
  // keeps it alive.
  std::weak_ptr<MeetingAdapter> const watched = adapter;
  auto ctx = workerCtx();
  manager_.EmplaceTask<LeaveMeetingTask>(ctx, &meeting_, desc_, me_, adapter);
  adapter.reset();
  // Shut down after queueing: the leave still happens.
  manager_.ShutdownMeeting(desc_, me_);
  ASSERT_FALSE(watched.expired());
  EXPECT_EQ(leaves(), 0u);

  // Taken before run() so that the adapter outlives the task and the leave is counted while it
  // still exists. Once held is released, expired() proves that the finished task kept no
  // reference.
  std::shared_ptr<MeetingAdapter> held = watched.lock();
  run();
  EXPECT_EQ(leaves(), 1u);
  EXPECT_TRUE(meeting_.log().Ops().empty());
  ASSERT_EQ(hostLogs().size(), 1u);
  EXPECT_THAT(hostLogs()[0], StartsWith("LeaveMeetingTask: meeting_desc: " + desc_.printf_short() +
                                        " trace=" + ctx->LogTrace()));
  held.reset();
  EXPECT_TRUE(watched.expired());

  // The constructor itself rejects a null adapter, so such a task can never be queued.
  EXPECT_THAT(
      [&] { LeaveMeetingTask(&meeting_, desc_, me_, nullptr); },
      ThrowsInternalError<InternalError>(1, 0, "LeaveMeetingTask: meeting adapter is a nullptr"));
}

TEST_F(MeetingTasksTest, BoardReadOnTheMainThreadRunsAtOnce) {
  // An empty board gives an empty result, so the call count below is what proves that the host was
  // really asked.
  EXPECT_TRUE(
      GetFromBoardTask::RunSync(manager_, *g_systemClock, mainCtx(), &meeting_, desc_, me_, {})
          .empty());
  EXPECT_EQ(meeting_.log().Count("GetFromBoard"), 1u);
  // Nothing was queued. Waiting for the queue here would block the very thread that has to run it.
  EXPECT_EQ(manager_.pushes(), 0u);
}

TEST_F(MeetingTasksTest, BoardReadStripsVersionsAndDropsBadItems) {
  // Only the first of these four items comes back, as {0xaa, 0xbb} without its version byte. The
  // second has version 2, the third is too short to have a version at all, and the fourth is of a
  // category the filter does not ask for.
  meeting_.PostToBoard(BulletinBoardItem(other_, "pkp", {1, 0xaa, 0xbb}));
  meeting_.PostToBoard(BulletinBoardItem(other_, "pkp", {2, 0xcc}));
  meeting_.PostToBoard(BulletinBoardItem(other_, "pkp", {}));
  meeting_.PostToBoard(BulletinBoardItem(me_, "ist", {1, 0x01}));

  std::string const category = "pkp";
  BulletinBoardFilter filter;
  // The filter stores a pointer, so the string must live at least until the read returns.
  filter.category = &category;
  auto items =
      GetFromBoardTask::RunSync(manager_, *g_systemClock, mainCtx(), &meeting_, desc_, me_, filter);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].author, other_);
  EXPECT_EQ(items[0].payload, (std::vector<uint8_t>{0xaa, 0xbb}));
  // The host saw the caller's filter.
  EXPECT_EQ(meeting_.log().Calls("GetFromBoard")[0].ids[0], "pkp");

  // One warning, queued for the next Heartbeat.
  EXPECT_TRUE(hostLogs().empty());
  run();
  auto logs = app_.Logs();
  // Two items were dropped, the one of version 2 and the empty one, yet there is a single line.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0].line, StartsWith("Ignoring BB post from " + other_.printf_short() +
                                       " because of bad version: "));
  EXPECT_EQ(logs[0].level, LogLevel_Warning);
}

TEST_F(MeetingTasksTest, BoardReadOnAWorkerReturnsWhenTheHostRunsTheQueue) {
  meeting_.PostToBoard(BulletinBoardItem(other_, "pkp", {1, 0x42}));
  // launch::async forces a real second thread. A deferred call would start only at result.get(),
  // and the wait for its push would be in vain.
  std::future<std::vector<BulletinBoardItem>> result = std::async(std::launch::async, [&] {
    return GetFromBoardTask::RunSync(manager_, *g_systemClock, workerCtx(), &meeting_, desc_, me_,
                                     {});
  });
  // The read must be in the queue before run(). Otherwise run() could find nothing to do, and
  // result.get() would wait for a read that nobody carries out.
  ASSERT_TRUE(manager_.WaitForPushes(1));
  // The worker is still blocked at this point: its task is queued, but the host has not been
  // asked.
  EXPECT_EQ(meeting_.log().Count("GetFromBoard"), 0u);
  run();
  auto items = result.get();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].payload, (std::vector<uint8_t>{0x42}));
}

TEST_F(MeetingTasksTest, BoardReadHandsTheHostsFailureToTheWorker) {
  BrokenBoardApp broken;
  // This app is not the fixture's, so it gets a holder of its own, declared after it and therefore
  // destroyed before it.
  const testing::HeldMeetingObject held_broken(manager_, broken);
  auto result = std::async(std::launch::async, [&] {
    return GetFromBoardTask::RunSync(manager_, *g_systemClock, workerCtx(), &broken, desc_, me_,
                                     {});
  });
  ASSERT_TRUE(manager_.WaitForPushes(1));
  run();
  // The exception crosses from the thread that runs the queue to the worker, and from there
  // through the async future to this one. Catching it by hand allows its text to be checked as
  // well as its type.
  try {
    result.get();
    ADD_FAILURE() << "expected the host's exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "board offline");
  }
  // The failed read stays with the Manager for its hold time; the host is not
  // told about it as an error, the caller was.
  EXPECT_EQ(manager_.NumDelayedTasks(), 1u);
  EXPECT_TRUE(app_.Errors().empty());

  // On the main thread the failure is rethrown as well.
  EXPECT_THROW(
      GetFromBoardTask::RunSync(manager_, *g_systemClock, mainCtx(), &broken, desc_, me_, {}),
      std::runtime_error);
}

TEST_F(MeetingTasksTest, BoardReadOfALeftMeetingFailsAtOnceOrWhenItComesUp) {
  // Left before the read: the Manager refuses the task without waiting.
  manager_.ShutdownMeeting(desc_, me_);
  // Called without a second thread because the refusal comes before any waiting; a read that was
  // queued here would block the test, as nothing would run the queue.
  EXPECT_THROW(
      GetFromBoardTask::RunSync(manager_, *g_systemClock, workerCtx(), &meeting_, desc_, me_, {}),
      JexoAppMeetingShutdownException);
  // On the main thread the task itself finds the meeting shut down.
  EXPECT_THAT(
      [&] {
        // A main-thread read skips the queue, and with it the refusal at queueing, so the check
        // made by the task is the one that answers, with the task's name in the message.
        GetFromBoardTask::RunSync(manager_, *g_systemClock, mainCtx(), &meeting_, desc_, me_, {});
      },
      ThrowsInternalError<JexoAppMeetingShutdownException>(
          1, 10, "GetFromBoardTask aborted because the meeting has been shutdown"));
  // Neither attempt got as far as the host.
  EXPECT_EQ(meeting_.log().Count("GetFromBoard"), 0u);
}

TEST_F(MeetingTasksTest, BoardReadEndsWithABrokenPromiseWhenItsTaskIsFlushed) {
  auto result = std::async(std::launch::async, [&] {
    return GetFromBoardTask::RunSync(manager_, *g_systemClock, workerCtx(), &meeting_, desc_, me_,
                                     {});
  });
  ASSERT_TRUE(manager_.WaitForPushes(1));
  // Takes the place of run(): the waiting task is discarded with its promise unfulfilled, which
  // wakes the worker with std::future_error instead of leaving it blocked.
  manager_.Shutdown(mainCtx());
  EXPECT_THROW(result.get(), std::future_error);
  EXPECT_EQ(meeting_.log().Count("GetFromBoard"), 0u);

  // Once the manager is shut down, a new read is turned away at once, and with a different
  // exception than for a meeting that was left, so callers can tell the two cases apart.
  EXPECT_THROW(
      GetFromBoardTask::RunSync(manager_, *g_systemClock, workerCtx(), &meeting_, desc_, me_, {}),
      JexoAppManagerShutdownException);
}

}  // namespace
}  // namespace jexobase
