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

#include "service/service.h"
#include "serviceuser/lent_service_user.h"
#include "support/call_log.h"
#include "support/recording_jxmail_app.h"
#include "support/recording_voicemail_app.h"
#include "support/service_test_host.h"
#include "support/started_mail_object.h"
#include "support/wait_for_cancel.h"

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
};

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
  std::promise<void> in_work;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto done = std::make_shared<std::promise<void>>();
  std::future<void> done_now = done->get_future();
  std::thread working([&, done] {
    app.log().ReenterAt("OnJexobaseLog", [&] {
      in_work.set_value();
      released.wait();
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
  const auto take_the_service_down = [&] {
    host.service().Uninit();
    if (row.drop_service) host.Drop();
    service_down = true;
  };
  // The work goes on once the service's Uninit waits for it (or, had it not
  // waited, once the service is gone).
  const auto let_the_work_go = [&] {
    while (!loan->Waiting() && !service_down) std::this_thread::yield();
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
}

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

}  // namespace
}  // namespace jexobase::testing
