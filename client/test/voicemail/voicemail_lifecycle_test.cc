#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/i_voicemail.h"
#include "core/client_exception.h"
#include "core/exception_info.h"
#include "runtime/global_context.h"
#include "sigchain/sigchain_inbox_handler_type.h"
#include "support/internal_error_matchers.h"
#include "support/recording_inbox_storage.h"
#include "support/recording_voicemail_app.h"
#include "support/service_test_host.h"
#include "support/thread_count.h"
#include "voicemail/voicemail.h"
#include "voicemail/voicemail_test_user.h"

namespace jexobase::voicemail {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::RecordingVoicemailApp;
using ::testing::StartsWith;
using testing::VoicemailTestUser;
using testing_util::ThrowsInternalError;

std::vector<std::string> inboxOps(VoicemailTestUser& user) {
  return user.context.inbox_calls.Ops();
}

TEST(VoicemailLifecycleTest, EachStateActsOnlyOnItsCalls) {
  VoicemailTestUser user(/*ready=*/false);
  Voicemail& voicemail = user.voicemail();
  const UserID uid(VoicemailTestUser::kUID);
  const std::size_t threads = testing::ThreadCount();

  // Created: only the hand-over and Init act.
  voicemail.InitUserPersistentAuth(InitUserPersistentAuthOptions());
  voicemail.InitUserPersistentAuth(uid, VoicemailTestUser::kHardwareID, "t", "ks",
                                   InitUserPersistentAuthOptions());
  voicemail.Heartbeat();
  voicemail.Uninit();
  user.Pump();
  EXPECT_FALSE(voicemail.InitUserPersistentAuthComplete());
  EXPECT_FALSE(voicemail.InitUserPersistentAuthComplete(uid));
  EXPECT_THAT(user.app.log().All(), IsEmpty());
  EXPECT_EQ(user.context.manager.GetVoicemailApp(), nullptr);

  // Initialised: the app is registered and the one pool thread runs;
  // Heartbeat and sign-in act.
  ASSERT_TRUE(user.Init().is_result());
  EXPECT_EQ(user.context.manager.GetVoicemailApp(), &user.app);
  EXPECT_EQ(testing::ThreadCount(), threads + 1);
  EXPECT_FALSE(voicemail.InitUserPersistentAuthComplete());
  voicemail.Heartbeat();
  EXPECT_THAT(user.HostLines("Heartbeat"), ElementsAre(StartsWith("D count: 1; freq: ")));

  // Ready.
  ASSERT_TRUE(user.SignIn());
  EXPECT_TRUE(voicemail.InitUserPersistentAuthComplete());
  EXPECT_TRUE(voicemail.InitUserPersistentAuthComplete(uid));
  EXPECT_FALSE(voicemail.InitUserPersistentAuthComplete(UserID("someone-else")));

  // Uninit returns to Created: pool gone, app unregistered.
  voicemail.Uninit();
  EXPECT_FALSE(voicemail.InitUserPersistentAuthComplete());
  EXPECT_FALSE(voicemail.InitUserPersistentAuthComplete(uid));
  EXPECT_EQ(user.context.manager.GetVoicemailApp(), nullptr);
  EXPECT_EQ(testing::ThreadCount(), threads);
  voicemail.Heartbeat();
  EXPECT_THAT(user.HostLines("Heartbeat"), ::testing::SizeIs(1));

  // And may be initialised again.
  ASSERT_TRUE(user.Init().is_result());
  ASSERT_TRUE(user.SignIn());
  EXPECT_TRUE(voicemail.InitUserPersistentAuthComplete());
}

TEST(VoicemailLifecycleTest, ContextHandOverIsRefusedWhileInited) {
  VoicemailTestUser user(/*ready=*/false);
  ASSERT_TRUE(user.Init().is_result());
  EXPECT_THAT([&] { user.voicemail().SetGlobalContext(&user.context.gctx); },
              ThrowsInternalError<ClientException>(1, 0, "SetGlobalContext: already inited"));
  EXPECT_THAT([&] { user.voicemail().SetDeviceKeyProvider(nullptr); },
              ThrowsInternalError<ClientException>(1, 0, "SetDeviceKeyProvider: already inited"));

  user.voicemail().Uninit();
  EXPECT_NO_THROW(user.voicemail().SetGlobalContext(&user.context.gctx));
  EXPECT_NO_THROW(user.voicemail().SetDeviceKeyProvider(nullptr));
}

TEST(VoicemailLifecycleTest, RefusedInitReturnsItsErrorAndLeavesTheObjectAsItWas) {
  struct Case {
    std::string name;
    bool service_signed_in;
    bool with_app;
    int ext_code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no app", true, false, 0, "internal error during Init: Init: no voicemail app"},
      {"service not signed in", false, true, 187,
       "internal error during Init: Init: InitUserPersistentAuth must first be called on the "
       "Service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoicemailTestUser user(/*ready=*/false);
    if (!c.service_signed_in) user.context.gctx.unsetInitUserPersistentAuth();
    const std::size_t threads = testing::ThreadCount();
    const ErrorOrResult<std::nullptr_t> result =
        user.voicemail().Init(c.with_app ? &user.app : nullptr);
    ASSERT_FALSE(result.is_result());
    EXPECT_EQ(result.get_error().get_error_code(), 1);
    const auto info = std::dynamic_pointer_cast<InternalErrorExceptionInfo>(
        result.get_error().get_exception_info());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(static_cast<int>(info->get_ext_code()), c.ext_code);
    EXPECT_EQ(result.get_error().get_error_msg(), c.message);
    // No logger yet, so nothing was logged; nothing started.
    EXPECT_THAT(user.app.Logs(), IsEmpty());
    EXPECT_EQ(testing::ThreadCount(), threads);
    EXPECT_EQ(user.context.manager.GetVoicemailApp(), nullptr);
    EXPECT_NO_THROW(user.voicemail().SetGlobalContext(&user.context.gctx));

    user.context.gctx.setInitUserPersistentAuth();
    EXPECT_TRUE(user.Init().is_result());
  }
}

TEST(VoicemailLifecycleTest, SecondInitIsLoggedAndRefused) {
  VoicemailTestUser user;
  RecordingVoicemailApp other_app;
  const ErrorOrResult<std::nullptr_t> result = user.voicemail().Init(&other_app);
  ASSERT_FALSE(result.is_result());
  EXPECT_EQ(result.get_error().get_error_code(), 1);
  EXPECT_EQ(result.get_error().get_error_msg(),
            "internal error during Init: Init: already inited, aborting");
  EXPECT_THAT(user.HostLines("Init"), Contains("E already inited, aborting"));
  EXPECT_TRUE(user.voicemail().InitUserPersistentAuthComplete());
  EXPECT_EQ(user.context.manager.GetVoicemailApp(), &user.app);
  EXPECT_THAT(other_app.Logs(), IsEmpty());
}

TEST(VoicemailLifecycleTest, LogLinesOfInitSignInAndUninit) {
  VoicemailTestUser user(/*ready=*/false);
  ASSERT_TRUE(user.Init().is_result());
  ASSERT_THAT(user.HostLines("Init"), ::testing::SizeIs(3));
  EXPECT_THAT(user.HostLines("Init")[0], Not(HasSubstr("version")));
  EXPECT_EQ(user.HostLines("Init")[1], "I version: 5.13.0");
  EXPECT_EQ(user.HostLines("Init")[2], "I  cache_dir: :memory:");

  ASSERT_TRUE(user.SignIn());
  EXPECT_THAT(user.HostLines("InitUserPersistentAuth"),
              ElementsAre(StartsWith("D + uid: vm-uid hwid: vm-hwMeeting opts: "),
                          StartsWith("D - uid: vm-uid")));
  // Later lines carry the user's and device's label.
  user.voicemail().Heartbeat();
  EXPECT_THAT(user.app.Logs().back().line, HasSubstr("([u:vm-ui d:vm-hw])"));

  user.voicemail().Uninit();
  EXPECT_THAT(user.HostLines("Uninit"), ElementsAre("I Uninit begin"));
  user.app.log().Clear();
  ASSERT_TRUE(user.Init().is_result());
  for (const testing::LogLine& line : user.app.Logs()) {
    EXPECT_THAT(line.line, Not(HasSubstr("[u:")));
  }
}

// Whatever the five-argument form names, the object works as the service's
// user and device; its answer is the one-argument form's.
TEST(VoicemailLifecycleTest, BothSignInFormsMakeTheObjectReadyAlike) {
  struct Case {
    std::string name;
    std::function<void(Voicemail&)> sign_in;
  };
  const std::vector<Case> cases = {
      {"one argument",
       [](Voicemail& v) { v.InitUserPersistentAuth(InitUserPersistentAuthOptions()); }},
      {"five arguments",
       [](Voicemail& v) {
         v.InitUserPersistentAuth(UserID("other-uid"), "other-hw", "secret-token",
                                  "https://keys.example.com", InitUserPersistentAuthOptions());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoicemailTestUser user(/*ready=*/false);
    ASSERT_TRUE(user.Init().is_result());
    c.sign_in(user.voicemail());
    ASSERT_TRUE(user.PumpUntilInitAnswers(1));
    const testing::InitAnswer answer = user.app.InitAnswers()[0];
    EXPECT_TRUE(answer.success) << answer.error;
    EXPECT_EQ(answer.user, UserID(VoicemailTestUser::kUID));
    EXPECT_EQ(answer.hardware_id, VoicemailTestUser::kHardwareID);
    EXPECT_EQ(answer.access_token, "");
    EXPECT_EQ(answer.key_server_address, "");
    EXPECT_TRUE(user.voicemail().InitUserPersistentAuthComplete());
    ASSERT_TRUE(user.PumpUntil(
        [&] { return user.context.inbox_calls.Count("InboxStorage::RegisterHandler") == 1; }));
    for (const testing::LogLine& line : user.app.Logs()) {
      EXPECT_THAT(line.line, Not(HasSubstr("secret-token")));
    }
  }
}

TEST(VoicemailLifecycleTest, SignInNeedsTheServiceSignedIn) {
  VoicemailTestUser user(/*ready=*/false);
  ASSERT_TRUE(user.Init().is_result());
  user.context.gctx.unsetInitUserPersistentAuth();
  EXPECT_FALSE(user.SignIn());
  EXPECT_EQ(user.app.InitAnswers().back().error,
            "internal error during InitUserPersistentAuth: InitUserPersistentAuth: "
            "InitUserPersistentAuth must first be called on the Service");
  EXPECT_FALSE(user.voicemail().InitUserPersistentAuthComplete());

  // A later sign-in after a ready one fails alike and leaves it Initialised.
  user.context.gctx.setInitUserPersistentAuth();
  ASSERT_TRUE(user.SignIn());
  user.context.gctx.unsetInitUserPersistentAuth();
  EXPECT_FALSE(user.SignIn());
  EXPECT_FALSE(user.voicemail().InitUserPersistentAuthComplete());
}

TEST(VoicemailLifecycleTest, UninitDeregistersFromTheInboxOnlyAfterRegistering) {
  VoicemailTestUser user(/*ready=*/false);
  ASSERT_TRUE(user.Init().is_result());
  user.voicemail().Uninit();
  EXPECT_THAT(inboxOps(user), IsEmpty());

  ASSERT_TRUE(user.Init().is_result());
  ASSERT_TRUE(user.SignIn());
  user.voicemail().Uninit();
  EXPECT_THAT(inboxOps(user),
              ElementsAre("InboxStorage::RegisterHandler", "InboxStorage::DeregisterHandler"));
  EXPECT_EQ(user.voicemail().GetSigchainInboxHandlerType(), sigchain_inbox::HandlerType::VOICEMAIL);
}

TEST(VoicemailLifecycleTest, UninitFlushesTheQueueAfterAFailingStep) {
  VoicemailTestUser user(/*ready=*/false);
  // Set before the pool exists: the registration reads it on a pool thread.
  user.inbox()->on_call = [](std::string_view op) {
    if (op == "DeregisterHandler") throw std::runtime_error("inbox gone");
  };
  ASSERT_TRUE(user.Init().is_result());
  ASSERT_TRUE(user.SignIn());
  // An answer still waiting in the Manager.
  user.voicemail().InitUserPersistentAuth(InitUserPersistentAuthOptions());
  user.app.log().Clear();
  user.voicemail().Uninit();
  EXPECT_THAT(user.HostLines("Uninit"),
              ElementsAre("I Uninit begin", "E <error code:1>: error during Uninit: inbox gone"));
  user.Pump();
  EXPECT_THAT(user.app.InitAnswers(), IsEmpty());
  EXPECT_EQ(user.context.manager.GetVoicemailApp(), nullptr);
}

// The service hands out an object over its own user; DestroyVoicemail and
// the last shared owner free it whole (checked by the address sanitizer).
TEST(VoicemailLifecycleTest, ServiceMadeObjectBecomesReadyAndIsFreed) {
  // The host's voicemail apps outlive the service, which may still hold
  // lines for them when it goes.
  RecordingVoicemailApp app;
  RecordingVoicemailApp shared_app;
  testing::ServiceTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());

  IVoicemail* voicemail = host.service().CreateVoicemail();
  ASSERT_NE(voicemail, nullptr);
  ASSERT_TRUE(voicemail->Init(&app).is_result());
  voicemail->InitUserPersistentAuth(testing::ServiceTestHost::Options());
  ASSERT_TRUE(host.PumpUntil([&] { return !app.InitAnswers().empty(); }));
  EXPECT_TRUE(app.InitAnswers()[0].success) << app.InitAnswers()[0].error;
  EXPECT_EQ(app.InitAnswers()[0].user, testing::ServiceTestHost::kUID);
  EXPECT_TRUE(voicemail->InitUserPersistentAuthComplete());
  EXPECT_TRUE(voicemail->InitUserPersistentAuthComplete(testing::ServiceTestHost::kUID));
  DestroyVoicemail(voicemail);
  DestroyVoicemail(nullptr);

  // The shared form, signed in through the five-argument form and released
  // without Uninit while a call is queued.
  std::shared_ptr<IVoicemail> shared = host.service().CreateVoicemailShared();
  ASSERT_NE(shared, nullptr);
  ASSERT_TRUE(shared->Init(&shared_app).is_result());
  shared->InitUserPersistentAuth(testing::ServiceTestHost::kUID,
                                 testing::ServiceTestHost::kHardwareID, "vm-token",
                                 "https://keys.example.com", testing::ServiceTestHost::Options());
  ASSERT_TRUE(host.PumpUntil([&] { return !shared_app.InitAnswers().empty(); }));
  EXPECT_TRUE(shared_app.InitAnswers()[0].success);
  shared->CanDecrypt("c1", CanDecryptRequest{});
  shared.reset();
}

}  // namespace
}  // namespace jexobase::voicemail
