#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "email/jxmail.h"
#include "email/jxmail_run_async.h"
#include "keymaterial/email/normalized_jxmail_address.h"
#include "runtime/task.h"
#include "runtime/task_input.h"
#include "support/email_test_user.h"
#include "support/for_object.h"
#include "support/recording_jexo_app_service.h"
#include "support/recording_jxmail_app.h"
#include "support/wait_for_cancel.h"
#include "zududur/cpp/key_find_options.h"

namespace jexobase::jxmail {
namespace {

using ::testing::ElementsAre;
using testing::EmailTestUser;
using ::testing::IsEmpty;
using testing::RecordedCall;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAreArray;

using Result = ErrorOrResult<std::string, ErrorDesc>;
using Body = std::function<Result(std::shared_ptr<Context> const&)>;

constexpr char kAnswer[] = "OnLabelEncrypted";
constexpr char kTaskRun[] = "TaskRun";

// What an answer task saw when the Manager ran it.
struct TaskRunInfo {
  std::thread::id thread;
  // How many identity-or-device notices the service's host had by then.
  std::size_t identity_changes_before = 0;
};

// Records its run in the e-mail host's log, then answers through
// OnLabelEncrypted.
class TestAnswerTask : public Task {
 public:
  TestAnswerTask(std::string call_id, Result result)
      : call_id_(std::move(call_id)), result_(std::move(result)) {}

  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override {
    {
      const HostCall<jxmail::IJxmailApp> held = input.JxmailApp();
      auto* app = dynamic_cast<testing::RecordingJxmailApp*>(held.get());
      // As the library's own answers, nothing is answered without an app.
      if (app == nullptr) return {};
      auto* service_app = dynamic_cast<testing::RecordingJexoAppService*>(input.ServiceApp().get());
      TaskRunInfo info{std::this_thread::get_id(),
                       service_app->log().Count("OnIdentityOrDeviceChanged")};
      app->log().Add(RecordedCall{kTaskRun, {call_id_}, std::nullopt, info});
    }
    if (const HostCall<jxmail::IJxmailApp> app = input.JxmailApp()) {
      app->OnLabelEncrypted(call_id_, result_);
    }
    return {};
  }
  std::string GetType() const override { return "TestAnswerTask"; }

 private:
  std::string call_id_;
  Result result_;
};

class TestSettingTask : public Task {
 public:
  TestSettingTask(std::string call_id, UserSettingType type, Result result)
      : call_id_(std::move(call_id)), type_(type), result_(std::move(result)) {}

  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override {
    input.JxmailApp()->OnUserSettingEncrypted(call_id_, type_, result_);
    return {};
  }
  std::string GetType() const override { return "TestSettingTask"; }

 private:
  std::string call_id_;
  UserSettingType type_;
  Result result_;
};

// Drives the asynchronous frame with the test's bodies, as the public calls
// do with theirs: their work is the object's.
class DrivenJxmail : public Jxmail {
 public:
  void Call(std::string const& call_id, Body const& body) {
    testing::ForObject(lifecycle(),
                       [&] { runAsync<std::string, TestAnswerTask>(call_id, "TestCall", body); });
  }
  void CallSetting(std::string const& call_id, UserSettingType type, Body const& body) {
    testing::ForObject(lifecycle(), [&] {
      runAsync<std::string, TestSettingTask>(call_id, type, "TestSettingCall", body);
    });
  }
};

EmailTestUser::Options drivenOptions() {
  EmailTestUser::Options options;
  options.make_jxmail = [] { return std::make_unique<DrivenJxmail>(); };
  return options;
}

class JxmailAsyncTest : public ::testing::Test {
 protected:
  DrivenJxmail& jxmail() { return static_cast<DrivenJxmail&>(user_.jxmail()); }
  std::vector<RecordedCall> answers() const { return user_.app.log().Calls(kAnswer); }

  EmailTestUser user_{drivenOptions()};
};

Body answering(std::string value) {
  return [value](std::shared_ptr<Context> const&) { return Result(value); };
}

Body failingWith(int code) {
  return [code](std::shared_ptr<Context> const&) { return Result(ErrorDesc(code, "refused")); };
}

TEST_F(JxmailAsyncTest, EachCallAnswersOnceOnTheMainThreadWithItsCallId) {
  jxmail().Call("a", answering("first"));
  jxmail().Call("b", answering("second"));
  jxmail().Call("a", answering("third"));
  ASSERT_TRUE(user_.PumpUntilCallbacks(kAnswer, 3));
  user_.Pump();

  std::vector<std::string> seen;
  for (const RecordedCall& answer : answers()) {
    seen.push_back(answer.ids[0] + "=" + answer.As<std::string>());
  }
  EXPECT_THAT(seen, UnorderedElementsAreArray({"a=first", "b=second", "a=third"}));
  for (const RecordedCall& run : user_.app.log().Calls(kTaskRun)) {
    EXPECT_EQ(run.As<TaskRunInfo>().thread, std::this_thread::get_id());
  }
}

TEST_F(JxmailAsyncTest, ErrorsCarryTheOperationName) {
  struct Case {
    Body body;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto const&) -> Result { throw ClientException(12001, "bad address", EXT_CODE_NONE); },
       12001, "internal error during TestCall: bad address"},
      {[](auto const&) -> Result { throw std::runtime_error("gone"); }, 1,
       "error during TestCall: gone"},
      {[](auto const&) -> Result { throw 3; }, 1,
       "an unexpected error has occurred during TestCall"},
      // An error the body returns passes as it is.
      {failingWith(12101), 12101, "refused"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    jxmail().Call(std::to_string(i), cases[i].body);
  }
  ASSERT_TRUE(user_.PumpUntilCallbacks(kAnswer, cases.size()));
  for (const RecordedCall& answer : answers()) {
    const Case& c = cases.at(std::stoul(answer.ids[0]));
    ASSERT_TRUE(answer.error.has_value());
    EXPECT_EQ(answer.error->get_error_code(), c.code);
    EXPECT_EQ(answer.error->get_error_msg(), c.message);
  }
}

TEST_F(JxmailAsyncTest, IdentityOrDeviceCodesTellTheServiceHostFirst) {
  struct Case {
    Body body;
    std::size_t notices;
  };
  const std::vector<Case> cases = {
      {failingWith(50005), 1},
      {failingWith(20001), 1},
      {[](auto const&) -> Result { throw ClientException(50005, "review", EXT_CODE_NONE); }, 1},
      {failingWith(50001), 0},
      {answering("fine"), 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::size_t before = user_.context.app.log().Count("OnIdentityOrDeviceChanged");
    jxmail().Call(std::to_string(i), cases[i].body);
    ASSERT_TRUE(user_.PumpUntilCallbacks(kAnswer, i + 1));
    const std::size_t after = user_.context.app.log().Count("OnIdentityOrDeviceChanged");
    EXPECT_EQ(after - before, cases[i].notices);
    // The notice was delivered before the answer ran.
    EXPECT_EQ(user_.app.log().Last(kTaskRun)->As<TaskRunInfo>().identity_changes_before, after);
  }
}

// A body the frame cannot take: copying it fails, so the call cannot be
// queued.
struct UncopyableBody {
  UncopyableBody() = default;
  UncopyableBody(UncopyableBody&&) = default;
  UncopyableBody(UncopyableBody const& /*other*/) { throw std::runtime_error("no room"); }
  Result operator()(std::shared_ptr<Context> const&) const { return Result("ran"); }
};

TEST_F(JxmailAsyncTest, FailedQueueingAnswersInsideTheCall) {
  jxmail().Call("q", Body(UncopyableBody()));
  // No heartbeat in between: the answer ran inside the call.
  ASSERT_THAT(answers(), SizeIs(1));
  EXPECT_EQ(answers()[0].ids[0], "q");
  ASSERT_TRUE(answers()[0].error.has_value());
  EXPECT_EQ(answers()[0].error->get_error_msg(), "error during TestCall: no room");
  EXPECT_EQ(user_.app.log().Last(kTaskRun)->As<TaskRunInfo>().thread, std::this_thread::get_id());
}

TEST_F(JxmailAsyncTest, UserSettingAnswersCarryTheSettingType) {
  jxmail().CallSetting("s", UserSettingType::VACATION_RESPONSE, answering("sealed"));
  ASSERT_TRUE(user_.PumpUntilCallbacks("OnUserSettingEncrypted", 1));
  const auto answer = user_.app.log().Last("OnUserSettingEncrypted");
  EXPECT_EQ(answer->ids[0], "s");
  EXPECT_EQ((answer->As<std::pair<UserSettingType, std::string>>()),
            std::make_pair(UserSettingType::VACATION_RESPONSE, std::string("sealed")));
}

TEST_F(JxmailAsyncTest, AnswersStillWaitingAtUninitNeverArrive) {
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    jxmail().Call("late", [&ran](auto const&) {
      ++ran;
      return Result("never seen");
    });
  }
  // Uninit lets the queued calls run, then drops their answers.
  user_.jxmail().Uninit();
  EXPECT_EQ(ran.load(), 3);
  user_.Pump();
  EXPECT_THAT(answers(), IsEmpty());
  std::size_t skipped = 0;
  for (const testing::LogLine& line : user_.app.Logs()) {
    if (line.line == "flushing queue, skipping non-flushable task: TestAnswerTask") ++skipped;
  }
  EXPECT_EQ(skipped, 3U);
}

TEST_F(JxmailAsyncTest, ReInitAnswersThroughANewPool) {
  user_.jxmail().Uninit();
  user_.Init();
  ASSERT_TRUE(user_.SignIn());
  jxmail().Call("again", answering("yes"));
  ASSERT_TRUE(user_.PumpUntilCallbacks(kAnswer, 1));
  EXPECT_EQ(answers()[0].As<std::string>(), "yes");
}

// Bodies that hold until the test lets them go, so several run at once.
class Gate {
 public:
  // Called by a body: counts it as started and holds it until Open.
  void Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait_for(lock, testing_util::kHangLimit, [&] { return open_; });
  }
  // Called by a body that waits for its context instead.
  void Count() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++entered_;
    changed_.notify_all();
  }
  bool WaitForEntered(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, testing_util::kHangLimit, [&] { return entered_ >= n; });
  }
  void Open() {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

// The object's pool has 8 threads.
constexpr int kPoolThreads = 8;

class JxmailAsyncThreadedTest : public JxmailAsyncTest {
 protected:
  // kPoolThreads calls that hold their threads until their context is
  // cancelled, then `queued` calls behind them.
  void startCancelWaitersAndQueue(int queued) {
    for (int i = 0; i < kPoolThreads; ++i) {
      jxmail().Call("running-" + std::to_string(i), [this](std::shared_ptr<Context> const& ctx) {
        gate_.Count();
        testing_util::waitForCancel(ctx);
        if (ctx->IsCanceled()) ++cancelled_;
        return Result("cancelled");
      });
    }
    ASSERT_TRUE(gate_.WaitForEntered(kPoolThreads));
    for (int i = 0; i < queued; ++i) {
      // They use what the object owns, as real bodies do.
      jxmail().Call("queued-" + std::to_string(i), [this](std::shared_ptr<Context> const& ctx) {
        ++queued_ran_;
        user_.key_finder()->GetEntityFromEmail(ctx, NormalizedJxmailAddress("bob@example.com"),
                                               KeyFindOptions());
        return Result("found");
      });
    }
  }

  Gate gate_;
  std::atomic<int> cancelled_{0};
  std::atomic<int> queued_ran_{0};
};

TEST_F(JxmailAsyncThreadedTest, CallsFinishingTogetherEachAnswerOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < kPoolThreads; ++i) {
    ids.push_back("call-" + std::to_string(i));
    jxmail().Call(ids.back(), [this, id = ids.back()](auto const&) {
      gate_.Enter();
      return Result(id);
    });
  }
  ASSERT_TRUE(gate_.WaitForEntered(kPoolThreads));
  gate_.Open();
  ASSERT_TRUE(user_.PumpUntilCallbacks(kAnswer, ids.size()));
  user_.Pump();
  std::vector<std::string> answered;
  for (const RecordedCall& answer : answers()) {
    EXPECT_EQ(answer.ids[0], answer.As<std::string>());
    answered.push_back(answer.ids[0]);
  }
  EXPECT_THAT(answered, UnorderedElementsAreArray(ids));
}

TEST_F(JxmailAsyncThreadedTest, UninitCancelsRunningCallsRunsQueuedOnesAndDropsAllAnswers) {
  startCancelWaitersAndQueue(4);
  user_.jxmail().Uninit();
  EXPECT_EQ(cancelled_.load(), kPoolThreads);
  EXPECT_EQ(queued_ran_.load(), 4);
  user_.Pump();
  EXPECT_THAT(answers(), IsEmpty());
}

TEST_F(JxmailAsyncThreadedTest, DestructionWithoutUninitStopsThePoolFirst) {
  startCancelWaitersAndQueue(4);
  user_.DropJxmail();
  EXPECT_EQ(cancelled_.load(), kPoolThreads);
  EXPECT_EQ(queued_ran_.load(), 4);
  EXPECT_THAT(user_.context.inbox_calls.Ops(),
              ElementsAre("InboxStorage::RegisterHandler", "InboxStorage::DeregisterHandler"));
  // What the calls left on the Manager is harmless without the object.
  user_.Pump();
}

}  // namespace
}  // namespace jexobase::jxmail
