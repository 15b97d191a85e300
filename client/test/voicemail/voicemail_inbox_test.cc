#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/device_approved_info.h"
#include "core/context.h"
#include "sigchain/i_sigchain_inbox_notification_handler.h"
#include "support/call_log.h"
#include "voicemail/voicemail.h"
#include "voicemail/voicemail_test_user.h"

namespace jexobase::voicemail {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::VoicemailTestUser;
using Handler = sigchain_inbox::INotificationHandler;

class VoicemailInboxTest : public ::testing::Test {
 protected:
  // The handler the object registered with the inbox at sign-in.
  Handler& registered() {
    auto const& calls = user_.context.inbox_calls;
    EXPECT_TRUE(user_.PumpUntil([&] { return calls.Count("InboxStorage::RegisterHandler") > 0; }));
    return *calls.Last("InboxStorage::RegisterHandler")->As<Handler*>();
  }

  std::vector<bool> approvals() const {
    std::vector<bool> flags;
    for (const testing::RecordedCall& call : user_.app.log().Calls("NotifyDeviceApproved")) {
      flags.push_back(call.As<DeviceApprovedInfo>().backup_key);
    }
    return flags;
  }

  VoicemailTestUser user_;
};

// The inbox hands on the context it runs under: the object's own, or the
// service's when a chain update is flushed.
TEST_F(VoicemailInboxTest, ANoticeFromAnInboxThreadReachesTheHostOnTheNextQueueRun) {
  Handler& handler = registered();
  EXPECT_EQ(&handler, static_cast<Handler*>(&user_.voicemail()));
  for (const Context::SourceApplication app : {Context::JB_VOICEMAIL, Context::JB_SERVICE}) {
    for (const bool backup_key : {true, false}) {
      SCOPED_TRACE(std::to_string(app) + (backup_key ? " backup key" : " device"));
      user_.app.log().Clear();
      std::thread inbox([&] {
        handler.OnSigchainInboxDeviceApproved(Context::NewWorkerThreadContext(app), 9, backup_key);
      });
      inbox.join();
      EXPECT_THAT(approvals(), IsEmpty());
      user_.Pump();
      EXPECT_THAT(approvals(), ElementsAre(backup_key));
      // Only the voicemail host hears it.
      EXPECT_EQ(user_.context.app.log().Count("NotifyDeviceApproved"), 0u);
      // The trace goes to the host of the inbox's context.
      if (app == Context::JB_VOICEMAIL) {
        EXPECT_THAT(
            user_.HostLines("OnSigchainInboxDeviceApproved"),
            ElementsAre(std::string("D + seqno: 9 backup_key: ") + (backup_key ? "true" : "false"),
                        HasSubstr("D - seqno: 9")));
      }
    }
  }
}

TEST_F(VoicemailInboxTest, ANoticeOnTheMainThreadReachesTheHostAtOnce) {
  registered().OnSigchainInboxDeviceApproved(Context::NewMainThreadContext(Context::JB_SERVICE), 4,
                                             true);
  EXPECT_THAT(approvals(), ElementsAre(true));
}

// Notices from several inbox threads while the pool answers calls: each
// notice and each answer reaches the host once.
TEST_F(VoicemailInboxTest, NoticesFromSeveralThreadsBesideThePool) {
  Handler& handler = registered();
  constexpr int kThreads = 4;
  constexpr int kNotices = 25;
  std::vector<std::thread> inboxes;
  for (int t = 0; t < kThreads; ++t) {
    inboxes.emplace_back([&handler, t] {
      for (int i = 0; i < kNotices; ++i) {
        handler.OnSigchainInboxDeviceApproved(Context::NewWorkerThreadContext(Context::JB_SERVICE),
                                              i, t % 2 == 0);
      }
    });
  }
  for (int i = 0; i < kNotices; ++i) {
    user_.voicemail().CanDecrypt("c" + std::to_string(i), CanDecryptRequest{});
    user_.Pump();
  }
  for (std::thread& inbox : inboxes) inbox.join();
  ASSERT_TRUE(user_.PumpUntil([&] {
    return user_.app.log().Count("OnCanDecrypt") == static_cast<std::size_t>(kNotices) &&
           approvals().size() == static_cast<std::size_t>(kThreads * kNotices);
  }));
  std::size_t by_backup_key = 0;
  for (const bool flag : approvals()) by_backup_key += flag ? 1 : 0;
  EXPECT_EQ(by_backup_key, static_cast<std::size_t>(kThreads / 2 * kNotices));
  user_.voicemail().Uninit();
  user_.Pump();
  EXPECT_EQ(user_.app.log().Count("OnCanDecrypt"), static_cast<std::size_t>(kNotices));
}

TEST(VoicemailInboxBeforeSignInTest, NoticesAreIgnoredWithNothingLogged) {
  VoicemailTestUser user(/*ready=*/false);
  for (const bool inited : {false, true}) {
    SCOPED_TRACE(inited);
    if (inited) {
      ASSERT_TRUE(user.Init().is_result());
    }
    user.voicemail().OnSigchainInboxDeviceApproved(
        Context::NewMainThreadContext(Context::JB_VOICEMAIL), 3, true);
    user.Pump();
    EXPECT_EQ(user.app.log().Count("NotifyDeviceApproved"), 0u);
    EXPECT_THAT(user.HostLines("OnSigchainInboxDeviceApproved"), IsEmpty());
  }
  // After Uninit too.
  ASSERT_TRUE(user.SignIn());
  user.voicemail().Uninit();
  user.voicemail().OnSigchainInboxDeviceApproved(
      Context::NewMainThreadContext(Context::JB_VOICEMAIL), 3, true);
  EXPECT_EQ(user.app.log().Count("NotifyDeviceApproved"), 0u);
}

}  // namespace
}  // namespace jexobase::voicemail
