// What reaches the identity and device service unasked: the host's push
// channel, of which three names wake the Merkle refresh at once, and the
// signature-chain inbox's notices, each of which becomes one host callback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/device_approved_info.h"
#include "core/context.h"
#include "core/logger.h"
#include "core/public_call.h"
#include "core/time_format.h"
#include "service/service.h"
#include "support/logged_messages.h"
#include "support/service_test_host.h"
#include "support/wait_for_cancel.h"

namespace jexobase {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ServiceTestHost;

// The name is pasted in unescaped, so it must hold no quote or backslash. pushNamed("/a") gives
// {"category":65536,"name":"/a"}, with no time field.
std::string pushNamed(const std::string& name) {
  return R"({"category":65536,"name":")" + name + R"("})";
}

class ServiceNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Recording starts before sign-in, so what sign-in logs is captured too. The exact matches on
    // Triggers() therefore also require that sign-in itself logs no trigger.
    host.RecordLines();
    ASSERT_TRUE(host.InitAndSignIn());
  }

  // Each entry is the level letter, a space and the message, so an info line without text reads "I
  // ".
  std::vector<std::string> Lines(const std::string& component, const std::string& function) {
    return testing::LoggedLevelsAndMessages(host.lines(), component, function);
  }
  // Reads the triggers from the log instead of asking the task manager. The messages come without
  // their level, unlike those of Lines().
  std::vector<std::string> Triggers() {
    return testing::LoggedMessages(host.lines(), "BackgroundTaskManager", "TriggerTaskOnce");
  }
  // A notice given under this context reaches the host only through the pump, so tests that use it
  // call PumpUntil before they look at the call log.
  std::shared_ptr<Context> WorkerCtx() {
    return Context::NewWorkerThreadContext(Context::JB_SERVICE);
  }

  ServiceTestHost host;
};

class ServicePushNameTest : public ServiceNotificationsTest,
                            public ::testing::WithParamInterface<const char*> {};

// The push is handled inside the call, so the log is read without pumping. The payload has no
// time, which is why the expected line shows fmtTime(0).
TEST_P(ServicePushNameTest, EachChainChangeWakesTheMerkleRefreshOnce) {
  host.service().OnJPNSPushData(pushNamed(GetParam()));
  EXPECT_THAT(Triggers(), ElementsAre("name: MerkleRefresh"));
  EXPECT_THAT(
      Lines("Service", "OnJPNSPushData"),
      ElementsAre("I received push: name: " + std::string(GetParam()) + "; time: " + fmtTime(0)));
}

INSTANTIATE_TEST_SUITE_P(ChainChanges, ServicePushNameTest,
                         ::testing::Values("/keyserver/sigchain/self/update",
                                           "/keyserver/sigchain/account/escrowAdmin/update",
                                           "/keyserver/sigchain/escrowAdmin/update"));

// The first name adds a trailing slash and the second a capital K, so neither a prefix match nor a
// case-blind one would pass.
TEST_F(ServiceNotificationsTest, ANameThatDiffersInOneByteTriggersNothing) {
  host.service().OnJPNSPushData(pushNamed("/keyserver/sigchain/self/update/"));
  host.service().OnJPNSPushData(pushNamed("/Keyserver/sigchain/self/update"));
  EXPECT_THAT(Triggers(), IsEmpty());
  // Contains, not ElementsAre, because a push that parses also logs its "received push" line under
  // the same function.
  EXPECT_THAT(Lines("Service", "OnJPNSPushData"),
              Contains("I unrecognized JPNS push, not doing anything").Times(2));
}

TEST_F(ServiceNotificationsTest, AMalformedPushLogsTheParsersTextAndNothingElse) {
  host.service().OnJPNSPushData(R"({"name":"/keyserver/sigchain/self/update"})");
  host.service().OnJPNSPushData(R"({"category":7,"name":"/keyserver/sigchain/self/update"})");
  host.service().OnJPNSPushData("not json");
  const std::vector<std::string> lines = Lines("Service", "OnJPNSPushData");
  // One line for each push: parsing fails before the "received push" line is written, so the error
  // stands alone.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], AllOf(HasSubstr("E "), HasSubstr("category is missing")));
  EXPECT_THAT(lines[1], AllOf(HasSubstr("E "), HasSubstr("unexpected category: 7")));
  // Only the level is checked here, since the wording for text that is not JSON is the parser's
  // own.
  EXPECT_THAT(lines[2], HasSubstr("E "));
  EXPECT_THAT(Triggers(), IsEmpty());
}

TEST_F(ServiceNotificationsTest, TheChannelsStateIsOnlyLogged) {
  host.service().OnJPNSConnect();
  host.service().OnJPNSDisconnect();
  // The level with an empty message: the function name alone tells what happened.
  EXPECT_THAT(Lines("Service", "OnJPNSConnect"), ElementsAre("I "));
  EXPECT_THAT(Lines("Service", "OnJPNSDisconnect"), ElementsAre("I "));
}

TEST_F(ServiceNotificationsTest, AnIdentityOrDeviceChangeIsLoggedAndReachesTheHostOnce) {
  host.impl().OnSigchainIdentityOrDeviceChanged(WorkerCtx(), 12);
  EXPECT_THAT(Lines("Service", "OnSigchainIdentityOrDeviceChanged"), ElementsAre("D seqno: 12"));
  ASSERT_TRUE(host.PumpUntil([&] { return host.app().log().Count("OnIdentityOrDeviceChanged"); }));
  // PumpUntil stops at the first callback. Two more rounds give a duplicate the chance to arrive
  // before the exact count is taken.
  host.pump().Pump(2);
  EXPECT_EQ(host.app().log().Count("OnIdentityOrDeviceChanged"), 1u);
}

TEST_F(ServiceNotificationsTest, ADeviceApprovalTellsTheHostWhetherABackupKeyApprovedIt) {
  for (const bool backup_key : {true, false}) {
    // Without this the second round would find the first round's callback, end its wait at once
    // and could read the old backup_key.
    host.app().log().Clear();
    host.impl().OnSigchainInboxDeviceApproved(WorkerCtx(), 4, backup_key);
    ASSERT_TRUE(host.PumpUntil([&] { return host.app().log().Count("NotifyDeviceApproved"); }));
    EXPECT_EQ(host.app().log().Last("NotifyDeviceApproved")->As<DeviceApprovedInfo>().backup_key,
              backup_key);
  }
  EXPECT_THAT(Lines("Service", "OnSigchainInboxDeviceApproved"),
              Contains("D + seqno: 4 backup_key: true"));
}

TEST_F(ServiceNotificationsTest, AnApprovalFlushedOnTheMainThreadReachesTheHostAtOnce) {
  // As the public call whose inbox flush runs on the main thread.
  const PublicCall call;
  // Nothing is pumped between this call and the count, so the callback must have run before the
  // call returned.
  host.impl().OnSigchainInboxDeviceApproved(Context::NewMainThreadContext(Context::JB_SERVICE), 5,
                                            true);
  EXPECT_EQ(host.app().log().Count("NotifyDeviceApproved"), 1u);
}

TEST_F(ServiceNotificationsTest, AnEscrowConsentRequestReachesTheHost) {
  host.impl().OnSigchainInboxRequestEscrowConsent(WorkerCtx());
  ASSERT_TRUE(host.PumpUntil([&] { return host.app().log().Count("RequestEscrowConsent"); }));
}

// A logger that keeps the thread writing a push's first line there until the
// test lets it go: a push from a host thread that is under way while the
// host's main thread takes the service down.
class PushHoldingLogger : public ILogger {
 public:
  // Runs on whichever thread logs. Lines other than the push's return at once, so the main thread
  // can log during Uninit without being held. The wait gives up the mutex, which lets WaitHolding
  // and Release take it, and it is bounded so that a failing test ends.
  void Log(const std::shared_ptr<Context>&, const std::string& line, const LogLevel&) override {
    if (line.find("received push") == std::string::npos) return;
    std::unique_lock<std::mutex> lock(mutex_);
    holding_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, testing_util::kHangLimit, [&] { return released_; });
  }
  // True once a push is held, also when that happened before this call, because the predicate is
  // tested before waiting. False means the hang limit passed.
  bool WaitHolding() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, testing_util::kHangLimit, [&] { return holding_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both flags are guarded by mutex_ and never go back to false, so one logger holds back pushes
  // for a single release; later ones pass straight through.
  bool holding_ = false;
  bool released_ = false;
};

TEST(ServicePushDuringUninitTest, APushThatFindsTheServiceGoneIsDropped) {
  ServiceTestHost host;
  auto owned = std::make_unique<PushHoldingLogger>();
  // The service owns it; the held push keeps it alive past Uninit.
  PushHoldingLogger* logger = owned.get();
  // The raw pointer had to be taken first, as owned is null after the move. The logger is in place
  // before Init, so it sees the push's first line.
  host.impl().setLogger(std::move(owned));
  ASSERT_TRUE(host.InitAndSignIn());
  std::thread push(
      [&] { host.service().OnJPNSPushData(pushNamed("/keyserver/sigchain/self/update")); });
  // Makes sure the push is already past the service's entry check. Otherwise Uninit could finish
  // first and the push would be turned away at the door, which is a different case.
  ASSERT_TRUE(logger->WaitHolding());
  host.service().Uninit();
  logger->Release();
  // The thread uses host by reference, so it has to end before host is destroyed.
  push.join();
  EXPECT_FALSE(host.impl().isInited());
}

// Before the user is signed in nothing of the push channel is heard.
TEST(ServiceNotificationsBeforeSignInTest, PushesAndChannelStatesAreIgnoredSilently) {
  ServiceTestHost host;
  host.RecordLines();
  // Init without the sign-in is the state under test: the service exists but no user is set.
  host.Init();
  host.service().OnJPNSConnect();
  host.service().OnJPNSPushData(pushNamed("/keyserver/sigchain/self/update"));
  host.impl().OnSigchainInboxDeviceApproved(Context::NewMainThreadContext(Context::JB_SERVICE), 5,
                                            true);
  // After sign-in the same call logs "I ", so an empty list shows that the call ended before its
  // log line.
  EXPECT_THAT(testing::LoggedMessages(host.lines(), "Service", "OnJPNSConnect"), IsEmpty());
  EXPECT_THAT(testing::LoggedMessages(host.lines(), "Service", "OnJPNSPushData"), IsEmpty());
  EXPECT_EQ(host.app().log().Count("NotifyDeviceApproved"), 0u);
  EXPECT_THAT(testing::LoggedMessages(host.lines(), "BackgroundTaskManager", "TriggerTaskOnce"),
              IsEmpty());
}

}  // namespace
}  // namespace jexobase
