// An e-mail or voicemail object is busy on a host thread while the service
// it was made over goes down on another: the service's Uninit revokes what
// it lent the object, and nothing of that races what the object's call
// still uses (ASan and ThreadSanitizer watch).

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/user_setting_type.h"
#include "core/context.h"
#include "core/library_thread.h"
#include "core/log_level.h"
#include "core/reaper.h"
#include "core/take_down_budget.h"
#include "runtime/global_context.h"
#include "service/service.h"
#include "serviceuser/lent_service_user.h"
#include "serviceuser/service_user_object.h"
#include "support/call_log.h"
#include "support/fake_web_service.h"
#include "support/recording_jxmail_app.h"
#include "support/recording_voicemail_app.h"
#include "support/service_test_host.h"
#include "support/started_mail_object.h"
#include "support/wait_for_cancel.h"
#include "transport/curly_http_request.h"

namespace jexobase::testing {
namespace {

// A host thread is busy with the object, and while that work sits in its
// app's log callback, another host thread takes the service down and
// releases it. What the work runs still uses the service's context,
// device-key provider and Manager: the service's Uninit waits for it before
// it lets go of them or frees them, without a lock held, so that the host
// callback may end.
struct LeavingRow {
  const char* name;
  bool email;
  // The service is also released once its Uninit has returned.
  bool drop_service;
  // The service's Uninit on the main thread, that made it; else on a host
  // thread of its own.
  bool uninit_on_main_thread;
  // Once the service's Uninit waits for it, the take-down's callback makes
  // this public call of the service before it returns.
  void (*asks)(IService& service) = nullptr;
  // The object's sign-in has started and waits for a read of the host's
  // secret store that the host's main thread, taking the service down,
  // never answers.
  bool signing_in = false;
  // The e-mail object is signed in and its worker waits for the answer to
  // an identity lookup that the host never gives.
  bool looking_up = false;
  // The host callback holds the work past the revocation's wait (the test
  // moves the clock past it) and returns only once the service's Uninit has
  // returned: the work then goes on over what the service lent, and hands
  // the object's host nothing more.
  bool outlasts_the_wait = false;
  // Meanwhile the service is brought up and signed in again; the object's
  // call, when it is one, then writes a line through the context it was
  // lent (as its request layer and user loader do).
  bool init_again = false;
};

// A line through the context `object` was lent, if it still holds one.
template <typename Object>
void WriteThroughTheLentContext(Object* object) {
  auto* const lent = dynamic_cast<ServiceUserObject*>(object);
  GlobalContext* const gctx = lent != nullptr ? lent->GetGlobalContext() : nullptr;
  if (gctx == nullptr) return;
  gctx->GetLog()->Log(Context::NewMainThreadContext(Context::JB_SERVICE), "a straggling line",
                      LogLevel_Info);
}

// What the busy host thread does with the object.
template <typename Object>
using HostWork = std::function<void(std::shared_ptr<Object>& object)>;

template <typename Object, typename App>
void TakeTheServiceDownDuringTheWork(const LeavingRow& row, const HostWork<Object>& work) {
  ServiceTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  // The revocation's wait ends on the object alone, never on real time.
  host.UseManualClock();
  App app;
  std::shared_ptr<Object> object = StartedMailObject<Object>(host, app);
  ASSERT_NE(object, nullptr);
  const std::shared_ptr<LentServiceUser> loan = host.impl().LentUser();
  ASSERT_NE(loan, nullptr);
  if (row.signing_in) {
    if constexpr (std::is_same_v<Object, jxmail::IJxmail>) {
      object->InitUserPersistentAuth(ServiceTestHost::kUID, ServiceTestHost::kHardwareID,
                                     ServiceTestHost::kAccessToken, host.server().Address(),
                                     ServiceTestHost::Options());
    } else {
      object->InitUserPersistentAuth(ServiceTestHost::Options());
    }
  }
  if constexpr (std::is_same_v<Object, jxmail::IJxmail>) {
    if (row.looking_up) {
      object->InitUserPersistentAuth(ServiceTestHost::kUID, ServiceTestHost::kHardwareID,
                                     ServiceTestHost::kAccessToken, host.server().Address(),
                                     ServiceTestHost::Options());
      ASSERT_TRUE(host.PumpUntil(
          [&] { return object->InitUserPersistentAuthComplete(ServiceTestHost::kUID); }));
      host.web().SetHTTPHandler([](const CurlyHTTPRequest&) {
        return FakeHTTPAnswer::Fault(FakeAnswerFault::kNoAnswer);
      });
      const std::size_t asked = host.web().HTTPRequests().size();
      object->HasIdentityByEmail("lookup-1", "bob@example.com");
      ASSERT_TRUE(host.PumpUntil([&] { return host.web().HTTPRequests().size() > asked; }));
    }
  }
  std::promise<void> in_work;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto done = std::make_shared<std::promise<void>>();
  std::future<void> done_now = done->get_future();
  std::thread working([&, done] {
    app.log().ReenterAt("OnJexobaseLog", [&] {
      in_work.set_value();
      released.wait();
      if (row.asks != nullptr) row.asks(host.service());
      // Null once a destruction is under way.
      if (row.init_again) WriteThroughTheLentContext(object.get());
    });
    work(object);
    done->set_value();
  });
  if (in_work.get_future().wait_for(testing_util::kHangLimit) != std::future_status::ready) {
    release.set_value();
    working.join();
    FAIL() << "the object's work handed its host no line";
  }
  std::atomic<bool> service_down{false};
  std::size_t heard_when_it_returned = 0;
  bool signed_in_again = true;
  std::size_t service_heard_once_up_again = 0;
  const auto take_the_service_down = [&] {
    host.service().Uninit();
    heard_when_it_returned = app.log().All().size();
    if (row.drop_service) host.Drop();
    if (row.init_again) {
      signed_in_again = host.InitAndSignIn();
      service_heard_once_up_again = host.app().log().All().size();
    }
    service_down = true;
  };
  // The work goes on once the service's Uninit waits for it (or, had it not
  // waited, once the service is gone); one that outlasts the wait, once the
  // service is down.
  const auto let_the_work_go = [&] {
    while (!loan->Waiting() && !service_down) std::this_thread::yield();
    while (row.outlasts_the_wait && !service_down) {
      host.clock().Advance(TakeDownBudget::kWhole);
      std::this_thread::yield();
    }
    release.set_value();
  };
  std::thread other(row.uninit_on_main_thread ? std::function<void()>(let_the_work_go)
                                              : std::function<void()>(take_the_service_down));
  if (row.uninit_on_main_thread) {
    take_the_service_down();
  } else {
    let_the_work_go();
  }
  // Bounded, so that work stuck on what the service freed fails the row
  // instead of hanging the run (the stuck thread is left behind).
  if (done_now.wait_for(testing_util::kHangLimit) != std::future_status::ready) {
    working.detach();
    other.join();
    FAIL() << "the object's work did not end";
  }
  working.join();
  other.join();
  EXPECT_TRUE(service_down);
  EXPECT_TRUE(signed_in_again);
  if (row.outlasts_the_wait) {
    EXPECT_EQ(app.log().All().size(), heard_when_it_returned)
        << "the object's host was called after the service's Uninit had returned";
  }
  if (row.init_again) {
    // Nothing pumps the service meanwhile: what it hears is the last life's.
    EXPECT_EQ(host.app().log().All().size(), service_heard_once_up_again)
        << "what was left of the service's last life reached the host of its next";
  }
}

// The callback outlasts the revocation's wait: the service goes on, and the
// work runs to its end over the context, provider, Manager and request
// layer the service lent, which the last of them to let go frees.
const auto kOutlastingRows = ::testing::Values(
    LeavingRow{"EmailOutlastsTheWait", true, false, false, nullptr, false, false, true},
    LeavingRow{"EmailOutlastsTheWaitAndRelease", true, true, true, nullptr, false, false, true},
    LeavingRow{"EmailOutlastsTheWaitThenSignInAgain", true, false, true, nullptr, false, false,
               true, true},
    LeavingRow{"VoicemailOutlastsTheWait", false, false, true, nullptr, false, false, true},
    LeavingRow{"VoicemailOutlastsTheWaitAndRelease", false, true, false, nullptr, false, false,
               true},
    LeavingRow{"VoicemailOutlastsTheWaitThenSignInAgain", false, false, true, nullptr, false, false,
               true, true});

const auto kLeavingRows = ::testing::Values(
    LeavingRow{"EmailThenServiceUninit", true, false, false},
    LeavingRow{"EmailThenServiceUninitAndRelease", true, true, false},
    LeavingRow{"EmailThenServiceUninitAndReleaseOnTheMainThread", true, true, true},
    LeavingRow{"VoicemailThenServiceUninit", false, false, false},
    LeavingRow{"VoicemailThenServiceUninitAndRelease", false, true, false},
    LeavingRow{"VoicemailThenServiceUninitOnTheMainThread", false, false, true});

std::string LeavingRowName(const ::testing::TestParamInfo<LeavingRow>& info) {
  return info.param.name;
}

// The work is the object's destruction: its take-down runs meanwhile.
class MailObjectDestroyedAsItsServiceGoesTest : public ::testing::TestWithParam<LeavingRow> {};

TEST_P(MailObjectDestroyedAsItsServiceGoesTest, TheServiceWaitsForTheTakeDownUnderWay) {
  const LeavingRow row = GetParam();
  const auto destroy = [](auto& object) { object.reset(); };
  if (row.email) {
    TakeTheServiceDownDuringTheWork<jxmail::IJxmail, RecordingJxmailApp>(row, destroy);
  } else {
    TakeTheServiceDownDuringTheWork<voicemail::IVoicemail, RecordingVoicemailApp>(row, destroy);
  }
}

INSTANTIATE_TEST_SUITE_P(EmailAndVoicemail, MailObjectDestroyedAsItsServiceGoesTest, kLeavingRows,
                         LeavingRowName);
INSTANTIATE_TEST_SUITE_P(PastTheWait, MailObjectDestroyedAsItsServiceGoesTest, kOutlastingRows,
                         LeavingRowName);

// The work is a public call of the object, its sign-in, that reads the
// service's context after its first line and hands its answer to the
// service's Manager: the revocation takes the object down only once the
// call has returned, and the call neither finds the context gone nor throws.
class MailObjectSigningInAsItsServiceGoesTest : public ::testing::TestWithParam<LeavingRow> {};

TEST_P(MailObjectSigningInAsItsServiceGoesTest, TheServiceWaitsForTheCallUnderWay) {
  const LeavingRow row = GetParam();
  const auto returned = [](const std::function<void()>& call) {
    EXPECT_NO_THROW(call()) << "a public call let an exception out";
  };
  if (row.email) {
    TakeTheServiceDownDuringTheWork<jxmail::IJxmail, RecordingJxmailApp>(row, [&](auto& object) {
      returned([&] {
        object->InitUserPersistentAuth(ServiceTestHost::kUID, ServiceTestHost::kHardwareID,
                                       "mail-token", "", ServiceTestHost::Options());
      });
    });
  } else {
    TakeTheServiceDownDuringTheWork<voicemail::IVoicemail, RecordingVoicemailApp>(
        row, [&](auto& object) {
          returned([&] { object->InitUserPersistentAuth(ServiceTestHost::Options()); });
        });
  }
}

INSTANTIATE_TEST_SUITE_P(EmailAndVoicemail, MailObjectSigningInAsItsServiceGoesTest, kLeavingRows,
                         LeavingRowName);
INSTANTIATE_TEST_SUITE_P(PastTheWait, MailObjectSigningInAsItsServiceGoesTest, kOutlastingRows,
                         LeavingRowName);

// The same, with the take-down's callback making a public call of the
// service while that service's Uninit waits for it: the host may call any
// object from a callback, and a call of a service going down answers at
// once (as one that is down) instead of waiting for the Uninit that waits
// for it.
INSTANTIATE_TEST_SUITE_P(
    EveryServiceCall, MailObjectDestroyedAsItsServiceGoesTest,
    ::testing::Values(
        LeavingRow{"Heartbeat", true, true, true, [](IService& s) { s.Heartbeat(); }},
        LeavingRow{"SignedInQuery", true, true, true,
                   [](IService& s) { (void)s.InitUserPersistentAuthComplete(UserID("alice")); }},
        LeavingRow{"GetJBDeviceID", true, true, true, [](IService& s) { (void)s.GetJBDeviceID(); }},
        LeavingRow{"CreateJxmail", true, true, true,
                   [](IService& s) { (void)s.CreateJxmailShared(); }},
        LeavingRow{"CreateVoicemail", false, true, true,
                   [](IService& s) { (void)s.CreateVoicemailShared(); }},
        LeavingRow{"PushData", true, true, true, [](IService& s) { s.OnJPNSPushData("{}"); }},
        LeavingRow{"UpdateAccessToken", false, true, true,
                   [](IService& s) { s.UpdateAccessToken("another-token"); }},
        LeavingRow{"GetIdentityAndDevices", true, true, true,
                   [](IService& s) { s.GetIdentityAndDevices("req-1"); }},
        LeavingRow{"IncomingIPCMessage", false, true, true,
                   [](IService& s) { s.IncomingIPCMessage(1, "x"); }},
        LeavingRow{"UninitOnTheMainThread", true, true, true, [](IService& s) { s.Uninit(); }},
        LeavingRow{"UninitOnAHostThread", false, true, false, [](IService& s) { s.Uninit(); }},
        LeavingRow{"EmailSigningIn", true, true, true, nullptr, true},
        LeavingRow{"EmailSigningInUninitOnAHostThread", true, true, false, nullptr, true},
        LeavingRow{"VoicemailSigningIn", false, true, true, nullptr, true},
        LeavingRow{"EmailLookingUp", true, true, true, nullptr, false, true},
        LeavingRow{"EmailLookingUpUninitOnAHostThread", true, true, false, nullptr, false, true}),
    [](const ::testing::TestParamInfo<LeavingRow>& info) { return info.param.name; });

// Both objects are destroyed at once, each on a host thread of its own and
// each sitting in its app's log callback, as the service goes on the main
// thread: the revocation waits for both take-downs, the second one ending
// only after the first has, and the service is released after its Uninit.
TEST(MailObjectsDestroyedTogetherAsTheirServiceGoesTest, TheServiceWaitsForBothTakeDowns) {
  ServiceTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  host.UseManualClock();
  RecordingJxmailApp email_app;
  RecordingVoicemailApp voicemail_app;
  std::shared_ptr<jxmail::IJxmail> jxmail = StartedMailObject<jxmail::IJxmail>(host, email_app);
  std::shared_ptr<voicemail::IVoicemail> voicemail =
      StartedMailObject<voicemail::IVoicemail>(host, voicemail_app);
  ASSERT_TRUE(jxmail && voicemail);
  const std::shared_ptr<LentServiceUser> loan = host.impl().LentUser();
  std::promise<void> email_in_take_down;
  std::promise<void> voicemail_in_take_down;
  std::promise<void> release_email;
  std::promise<void> release_voicemail;
  std::shared_future<void> email_released = release_email.get_future().share();
  std::shared_future<void> voicemail_released = release_voicemail.get_future().share();
  std::promise<void> email_gone;
  std::future<void> email_gone_now = email_gone.get_future();
  std::thread destroying_email([&] {
    email_app.log().ReenterAt("OnJexobaseLog", [&] {
      email_in_take_down.set_value();
      email_released.wait();
    });
    jxmail.reset();
    email_gone.set_value();
  });
  std::thread destroying_voicemail([&] {
    voicemail_app.log().ReenterAt("OnJexobaseLog", [&] {
      voicemail_in_take_down.set_value();
      voicemail_released.wait();
    });
    voicemail.reset();
  });
  ASSERT_EQ(email_in_take_down.get_future().wait_for(testing_util::kHangLimit),
            std::future_status::ready);
  ASSERT_EQ(voicemail_in_take_down.get_future().wait_for(testing_util::kHangLimit),
            std::future_status::ready);
  std::thread other([&] {
    while (!loan->Waiting()) std::this_thread::yield();
    release_email.set_value();
    const bool email_ended =
        email_gone_now.wait_for(testing_util::kHangLimit) == std::future_status::ready;
    EXPECT_TRUE(email_ended) << "the e-mail object's take-down did not end";
    EXPECT_TRUE(loan->Waiting()) << "the service went on while the voicemail take-down ran";
    release_voicemail.set_value();
  });
  host.service().Uninit();
  host.Drop();
  other.join();
  destroying_email.join();
  destroying_voicemail.join();
}

// A second Uninit of the service, from a third host thread while the first
// waits for the object's take-down: once it has returned, neither the
// service's app nor the object's hears anything more (the host may free
// both), whatever the first Uninit and the take-down still do.
class SecondUninitAsTheServiceWaitsTest : public ::testing::TestWithParam<bool> {};

TEST_P(SecondUninitAsTheServiceWaitsTest, NothingReachesTheHostOnceItReturned) {
  ServiceTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  host.UseManualClock();
  RecordingJxmailApp email_app;
  RecordingVoicemailApp voicemail_app;
  std::shared_ptr<jxmail::IJxmail> jxmail;
  std::shared_ptr<voicemail::IVoicemail> voicemail;
  const bool email = GetParam();
  CallLog& object_log = email ? email_app.log() : voicemail_app.log();
  if (email) {
    jxmail = StartedMailObject<jxmail::IJxmail>(host, email_app);
  } else {
    voicemail = StartedMailObject<voicemail::IVoicemail>(host, voicemail_app);
  }
  ASSERT_TRUE(jxmail || voicemail);
  const std::shared_ptr<LentServiceUser> loan = host.impl().LentUser();
  std::promise<void> in_take_down;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread destroying([&] {
    object_log.ReenterAt("OnJexobaseLog", [&] {
      in_take_down.set_value();
      released.wait();
      // Lines after the second Uninit returned, had they a way to the host.
      object_log.ReenterAt("OnJexobaseLog", [] {});
    });
    jxmail.reset();
    voicemail.reset();
  });
  ASSERT_EQ(in_take_down.get_future().wait_for(testing_util::kHangLimit),
            std::future_status::ready);
  std::size_t heard_when_it_returned = 0;
  std::thread other([&] {
    while (!loan->Waiting()) std::this_thread::yield();
    std::atomic<bool> returned{false};
    std::thread third([&] {
      host.service().Uninit();
      heard_when_it_returned = host.app().log().All().size() + object_log.All().size();
      returned = true;
    });
    // Its cut-off waits for the take-down's line, held until it returns, on
    // the take-down's budget, whose steady clock is the row's: it ends once
    // the row has moved the clock past the whole budget.
    while (!host.clock().waiting_in(third.get_id()) && !returned) std::this_thread::yield();
    host.clock().Advance(TakeDownBudget::kWhole);
    third.join();
    release.set_value();
  });
  host.service().Uninit();
  other.join();
  destroying.join();
  EXPECT_EQ(host.app().log().All().size() + object_log.All().size(), heard_when_it_returned)
      << "the host was called after the second Uninit had returned";
}

INSTANTIATE_TEST_SUITE_P(EmailAndVoicemail, SecondUninitAsTheServiceWaitsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Email" : "Voicemail";
                         });

// Once the service has revoked its loan (its Uninit, its release after
// that, or its Uninit and a new sign-in), every public call of the e-mail and voicemail objects it
// lent its user to answers as an object that is not initialised: none reaches the context, provider
// or Manager the service let go of.
template <typename Object>
using MailCall = void (*)(Object& object, ServiceTestHost& host);

const std::vector<std::pair<const char*, MailCall<jxmail::IJxmail>>>& EmailCalls() {
  using jxmail::IJxmail;
  static const std::vector<std::pair<const char*, MailCall<IJxmail>>> calls = {
      {"Heartbeat", [](IJxmail& o, ServiceTestHost&) { o.Heartbeat(); }},
      {"EncryptPiece", [](IJxmail& o, ServiceTestHost&) { (void)o.EncryptPiece("piece"); }},
      {"DecryptPiece", [](IJxmail& o, ServiceTestHost&) { (void)o.DecryptPiece({}, "x"); }},
      {"CreateManifest",
       [](IJxmail& o, ServiceTestHost&) {
         o.CreateManifest("c1", "a@example.com", {"b@example.com"}, {}, "", {});
       }},
      {"OpenDecrypterSession",
       [](IJxmail& o, ServiceTestHost&) {
         o.OpenDecrypterSession("c2", "manifest", "a@example.com", "b@example.com", "", {});
       }},
      {"OpenDecrypterSessionV2",
       [](IJxmail& o, ServiceTestHost&) {
         o.OpenDecrypterSessionV2("c3", "manifest", "a@example.com", "b@example.com", "", {});
       }},
      {"HasIdentityByEmail",
       [](IJxmail& o, ServiceTestHost&) { o.HasIdentityByEmail("c4", "a@example.com"); }},
      {"HasIdentityByEmailBatch",
       [](IJxmail& o, ServiceTestHost&) { o.HasIdentityByEmailBatch("c5", {"a@example.com"}); }},
      {"EncryptLabel",
       [](IJxmail& o, ServiceTestHost&) { o.EncryptLabel("c6", "a@example.com", "l"); }},
      {"DecryptLabel",
       [](IJxmail& o, ServiceTestHost&) { o.DecryptLabel("c7", "a@example.com", "l"); }},
      {"EncryptUserSetting",
       [](IJxmail& o, ServiceTestHost&) {
         o.EncryptUserSetting("c8", "a@example.com", jxmail::UserSettingType{}, "s");
       }},
      {"DecryptUserSetting",
       [](IJxmail& o, ServiceTestHost&) {
         o.DecryptUserSetting("c9", "a@example.com", jxmail::UserSettingType{}, "s");
       }},
      {"EncryptSubject",
       [](IJxmail& o, ServiceTestHost&) { o.EncryptSubject("c10", "a@example.com", "s"); }},
      {"DecryptSubject",
       [](IJxmail& o, ServiceTestHost&) { o.DecryptSubject("c11", "a@example.com", "s"); }},
      {"UserKeys", [](IJxmail& o, ServiceTestHost&) { o.UserKeys("a@example.com"); }},
      {"CheckMinManifestVersion",
       [](IJxmail& o, ServiceTestHost&) { (void)o.CheckMinManifestVersion(); }},
      {"VerifyFingerprint",
       [](IJxmail& o, ServiceTestHost&) { o.VerifyFingerprint("c12", "a@example.com", "f"); }},
      {"ParseManifest", [](IJxmail& o, ServiceTestHost&) { (void)o.ParseManifest("manifest"); }},
      {"Size", [](IJxmail& o, ServiceTestHost&) { (void)o.Size(1); }},
      {"VerificationStatus", [](IJxmail& o, ServiceTestHost&) { (void)o.VerificationStatus(1); }},
      {"GetManifestEntries", [](IJxmail& o, ServiceTestHost&) { (void)o.GetManifestEntries(1); }},
      {"DecryptAndVerifyByIndex",
       [](IJxmail& o, ServiceTestHost&) { (void)o.DecryptAndVerifyByIndex(1, 0, "x"); }},
      {"DecryptAndVerifyByHash",
       [](IJxmail& o, ServiceTestHost&) { (void)o.DecryptAndVerifyByHash(1, {}, "x"); }},
      {"CloseDecrypterSession", [](IJxmail& o, ServiceTestHost&) { o.CloseDecrypterSession(1); }},
      {"IncomingIPCMessage", [](IJxmail& o, ServiceTestHost&) { o.IncomingIPCMessage("x"); }},
      {"InitUserPersistentAuthComplete",
       [](IJxmail& o, ServiceTestHost&) {
         (void)o.InitUserPersistentAuthComplete(ServiceTestHost::kUID);
       }},
      {"InitUserPersistentAuth",
       [](IJxmail& o, ServiceTestHost& host) {
         o.InitUserPersistentAuth(ServiceTestHost::kUID, ServiceTestHost::kHardwareID,
                                  ServiceTestHost::kAccessToken, host.server().Address(),
                                  ServiceTestHost::Options());
       }},
      {"Uninit", [](IJxmail& o, ServiceTestHost&) { o.Uninit(); }},
  };
  return calls;
}

const std::vector<std::pair<const char*, MailCall<voicemail::IVoicemail>>>& VoicemailCalls() {
  using voicemail::IVoicemail;
  static const std::vector<std::pair<const char*, MailCall<IVoicemail>>> calls = {
      {"Heartbeat", [](IVoicemail& o, ServiceTestHost&) { o.Heartbeat(); }},
      {"InitUserPersistentAuth",
       [](IVoicemail& o, ServiceTestHost&) {
         o.InitUserPersistentAuth(ServiceTestHost::Options());
       }},
      {"InitUserPersistentAuthComplete",
       [](IVoicemail& o, ServiceTestHost&) { (void)o.InitUserPersistentAuthComplete(); }},
      {"OpenDecryptionSession",
       [](IVoicemail& o, ServiceTestHost&) { o.OpenDecryptionSession("s1", "manifest"); }},
      {"ReadPlaintext", [](IVoicemail& o, ServiceTestHost&) { o.ReadPlaintext("s1", "c1", 0, 1); }},
      {"CancelReadPlaintext",
       [](IVoicemail& o, ServiceTestHost&) { (void)o.CancelReadPlaintext("s1", "c1"); }},
      {"OnReadCiphertext",
       [](IVoicemail& o, ServiceTestHost&) { (void)o.OnReadCiphertext("s1", "c1", true, "x"); }},
      {"GetPlaintextLength",
       [](IVoicemail& o, ServiceTestHost&) { o.GetPlaintextLength("s1", "c2"); }},
      {"GetCiphertextRange",
       [](IVoicemail& o, ServiceTestHost&) { o.GetCiphertextRange("s1", "c3", 0, 1); }},
      {"CloseDecryptionSession",
       [](IVoicemail& o, ServiceTestHost&) { (void)o.CloseDecryptionSession("s1"); }},
      {"CanDecrypt", [](IVoicemail& o, ServiceTestHost&) { o.CanDecrypt("c4", {}); }},
      {"Uninit", [](IVoicemail& o, ServiceTestHost&) { o.Uninit(); }},
  };
  return calls;
}

enum class AfterTheService { kUninit, kUninitAndRelease, kUninitAndSignInAgain };

class MailObjectCalledAfterItsServiceWentTest : public ::testing::TestWithParam<AfterTheService> {};

template <typename Object, typename App>
void CallEverythingOnceTheServiceWent(
    AfterTheService after, const std::vector<std::pair<const char*, MailCall<Object>>>& calls) {
  ServiceTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  App app;
  std::shared_ptr<Object> object = StartedMailObject<Object>(host, app);
  ASSERT_NE(object, nullptr);
  host.service().Uninit();
  if (after == AfterTheService::kUninitAndRelease) host.Drop();
  if (after == AfterTheService::kUninitAndSignInAgain) {
    ASSERT_TRUE(host.InitAndSignIn());
  }
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    call(*object, host);
  }
  object.reset();
}

TEST_P(MailObjectCalledAfterItsServiceWentTest, EveryCallAnswersAsNotInitialised) {
  CallEverythingOnceTheServiceWent<jxmail::IJxmail, RecordingJxmailApp>(GetParam(), EmailCalls());
  CallEverythingOnceTheServiceWent<voicemail::IVoicemail, RecordingVoicemailApp>(GetParam(),
                                                                                 VoicemailCalls());
}

constexpr const char* kAfterTheServiceNames[] = {"Uninit", "UninitAndRelease",
                                                 "UninitAndSignInAgain"};

INSTANTIATE_TEST_SUITE_P(EveryWayTheServiceGoes, MailObjectCalledAfterItsServiceWentTest,
                         ::testing::Values(AfterTheService::kUninit,
                                           AfterTheService::kUninitAndRelease,
                                           AfterTheService::kUninitAndSignInAgain),
                         [](const ::testing::TestParamInfo<AfterTheService>& info) {
                           return kAfterTheServiceNames[static_cast<int>(info.param)];
                         });

// A call of the object on a host thread is writing a line, and sits in its
// app's log callback, when the service goes on the main thread and is
// released: the line on its way keeps the logger it began with, and that
// logger writes through the service's Manager. Neither the service's Uninit
// nor its release waits for the host's callback, and the line's way back
// out of the callback reaches nothing the release freed.
class MailObjectLineOnItsWayAsItsServiceIsReleasedTest : public ::testing::TestWithParam<bool> {};

template <typename Object, typename App>
void ReleaseTheServiceUnderALine() {
  ServiceTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  App app;
  std::shared_ptr<Object> object = StartedMailObject<Object>(host, app);
  ASSERT_NE(object, nullptr);
  std::promise<void> in_line;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread beating([&] {
    app.log().ReenterAt("OnJexobaseLog", [&] {
      in_line.set_value();
      released.wait();
    });
    // Its first Heartbeat writes a summary line.
    object->Heartbeat();
  });
  if (in_line.get_future().wait_for(testing_util::kHangLimit) != std::future_status::ready) {
    release.set_value();
    beating.join();
    FAIL() << "the object's Heartbeat handed its host no line";
  }
  std::future<void> service_gone = std::async(std::launch::async, [&] {
    host.service().Uninit();
    host.Drop();
  });
  const bool prompt = service_gone.wait_for(testing_util::kHangLimit) == std::future_status::ready;
  release.set_value();
  beating.join();
  service_gone.wait();
  EXPECT_TRUE(prompt) << "the service's Uninit waited for a host callback on another thread";
  object.reset();
}

TEST_P(MailObjectLineOnItsWayAsItsServiceIsReleasedTest, NothingReachesWhatTheReleaseFreed) {
  if (GetParam()) {
    ReleaseTheServiceUnderALine<jxmail::IJxmail, RecordingJxmailApp>();
  } else {
    ReleaseTheServiceUnderALine<voicemail::IVoicemail, RecordingVoicemailApp>();
  }
}

INSTANTIATE_TEST_SUITE_P(EmailAndVoicemail, MailObjectLineOnItsWayAsItsServiceIsReleasedTest,
                         ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Email" : "Voicemail";
                         });

// A host thread asks the object for Init again and again, and each refusal
// writes a line through the object's logger, while the main thread takes the
// service down: the revocation lets go of that logger under a line on its
// way, which must neither race its swap nor reach the freed logger.
class MailObjectLoggingAsItsServiceGoesTest : public ::testing::TestWithParam<bool> {};

TEST_P(MailObjectLoggingAsItsServiceGoesTest, TheLoggerOutlivesTheLinesOnTheirWay) {
  const bool email = GetParam();
  ServiceTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  RecordingJxmailApp email_app;
  RecordingVoicemailApp voicemail_app;
  std::shared_ptr<jxmail::IJxmail> jxmail;
  std::shared_ptr<voicemail::IVoicemail> voicemail;
  CallLog& log = email ? email_app.log() : voicemail_app.log();
  std::function<void()> init;
  if (email) {
    jxmail = host.service().CreateJxmailShared();
    ASSERT_NE(jxmail, nullptr);
    init = [&] { jxmail->Init(&email_app, &host.secrets()); };
  } else {
    voicemail = host.service().CreateVoicemailShared();
    ASSERT_NE(voicemail, nullptr);
    init = [&] { (void)voicemail->Init(&voicemail_app); };
  }
  init();
  const std::size_t lines_when_up = log.Count("OnJexobaseLog");
  std::atomic<bool> stop{false};
  std::thread asking([&] {
    while (!stop) init();
  });
  // The asking thread's refusals have begun to reach the host.
  const bool asked = log.WaitFor("OnJexobaseLog", lines_when_up + 1, testing_util::kHangLimit);
  host.service().Uninit();
  stop = true;
  asking.join();
  EXPECT_TRUE(asked) << "the repeated Init handed its host no line";
}

INSTANTIATE_TEST_SUITE_P(EmailAndVoicemail, MailObjectLoggingAsItsServiceGoesTest,
                         ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Email" : "Voicemail";
                         });

// Runs `scenario`, a lambda templated on the object and its app, for the
// e-mail object or the voicemail one.
template <typename Scenario>
void OnTheMailObject(bool email, Scenario scenario) {
  if (email) {
    scenario.template operator()<jxmail::IJxmail, RecordingJxmailApp>();
  } else {
    scenario.template operator()<voicemail::IVoicemail, RecordingVoicemailApp>();
  }
}

// The host releases the object from inside a callback on one of the
// library's threads, so that the object's take-down runs on a thread of the
// library's own (the reaper), and at once takes the service down on its
// main thread. The reaped take-down hears nothing of the host once the
// release has returned, and the service does not free what it lent while
// that take-down still uses it.
enum class ServiceGoes { kUninit, kUninitAndRelease, kRelease };

struct ReapedRow {
  const char* name;
  bool email;
  ServiceGoes goes;
};

class MailObjectReapedAsItsServiceGoesTest : public ::testing::TestWithParam<ReapedRow> {};

template <typename Object, typename App>
void TakeTheServiceDownAsTheObjectIsReaped(const ReapedRow& row) {
  ServiceTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  App app;
  std::shared_ptr<Object> object = StartedMailObject<Object>(host, app);
  ASSERT_NE(object, nullptr);
  // The host's callback on a thread of the library's (a web request, a
  // line a worker hands it), played by a thread marked as one.
  std::thread library_thread([&] {
    LibraryThread::MarkCurrent();
    object.reset();
  });
  library_thread.join();
  const std::size_t heard_when_released = app.log().All().size();
  if (row.goes != ServiceGoes::kRelease) host.service().Uninit();
  if (row.goes != ServiceGoes::kUninit) host.Drop();
  Reaper::AwaitIdle();
  EXPECT_EQ(app.log().All().size(), heard_when_released)
      << "the object's app was called after its release had returned";
}

TEST_P(MailObjectReapedAsItsServiceGoesTest, NothingReachesWhatTheServiceFreed) {
  const ReapedRow row = GetParam();
  OnTheMailObject(row.email, [&]<typename Object, typename App> {
    TakeTheServiceDownAsTheObjectIsReaped<Object, App>(row);
  });
}

INSTANTIATE_TEST_SUITE_P(
    EmailAndVoicemail, MailObjectReapedAsItsServiceGoesTest,
    ::testing::Values(
        ReapedRow{"EmailServiceUninit", true, ServiceGoes::kUninit},
        ReapedRow{"EmailServiceUninitAndRelease", true, ServiceGoes::kUninitAndRelease},
        ReapedRow{"EmailServiceRelease", true, ServiceGoes::kRelease},
        ReapedRow{"VoicemailServiceUninit", false, ServiceGoes::kUninit},
        ReapedRow{"VoicemailServiceUninitAndRelease", false, ServiceGoes::kUninitAndRelease},
        ReapedRow{"VoicemailServiceRelease", false, ServiceGoes::kRelease}),
    [](const ::testing::TestParamInfo<ReapedRow>& info) { return info.param.name; });

// The host takes the service down from a callback on one of the library's
// threads, so that the take-down waits for the host's next call of the
// service on a thread of its own, and destroys the object meanwhile (on the
// service's thread or on a second host thread). The destroy ends at once,
// and the object's app hears nothing after it returned; the take-down then
// carried out finds nothing of the object to revoke, and the service is
// down.
struct PendingUninitRow {
  const char* name;
  bool email;
  bool destroy_on_another_thread;
};

class MailObjectDestroyedAsItsServiceUninitWaitsTest
    : public ::testing::TestWithParam<PendingUninitRow> {};

template <typename Object, typename App>
void DestroyTheObjectAsTheServiceUninitWaits(const PendingUninitRow& row) {
  ServiceTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  App app;
  std::shared_ptr<Object> object = StartedMailObject<Object>(host, app);
  ASSERT_NE(object, nullptr);
  std::thread library_thread([&] {
    LibraryThread::MarkCurrent();
    host.service().Uninit();
  });
  library_thread.join();
  if (row.destroy_on_another_thread) {
    std::thread([&] { object.reset(); }).join();
  } else {
    object.reset();
  }
  const std::size_t heard_when_destroyed = app.log().All().size();
  host.service().Heartbeat();
  Reaper::AwaitIdle();
  EXPECT_EQ(app.log().All().size(), heard_when_destroyed)
      << "the object's app was called after its destroy had returned";
  EXPECT_EQ(host.service().CreateJxmailShared(), nullptr)
      << "the Uninit left for the host's next call was not carried out";
}

TEST_P(MailObjectDestroyedAsItsServiceUninitWaitsTest, TheDestroyEndsAndTheServiceGoesDown) {
  const PendingUninitRow row = GetParam();
  OnTheMailObject(row.email, [&]<typename Object, typename App> {
    DestroyTheObjectAsTheServiceUninitWaits<Object, App>(row);
  });
}

INSTANTIATE_TEST_SUITE_P(
    EmailAndVoicemail, MailObjectDestroyedAsItsServiceUninitWaitsTest,
    ::testing::Values(PendingUninitRow{"Email", true, false},
                      PendingUninitRow{"EmailOnASecondHostThread", true, true},
                      PendingUninitRow{"Voicemail", false, false},
                      PendingUninitRow{"VoicemailOnASecondHostThread", false, true}),
    [](const ::testing::TestParamInfo<PendingUninitRow>& info) { return info.param.name; });

}  // namespace
}  // namespace jexobase::testing
