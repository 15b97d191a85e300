// A host takes each entry object down from its main thread while a sign-in
// on a library worker waits for an answer only that thread could give: a
// secret-store read, a memory-store read, a meeting's reads. Uninit
// returns promptly, as hosts are promised: it waits out none of the
// library's time limits, and every library thread is gone. The library's
// clock stands still, so that a limit runs out only when the test moves
// it: a sound Uninit returns meanwhile, however slowly the load lets it; one
// that waits out a read's limit waits until kPatience has passed and the
// test moves the clock past every limit, and the row fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/init_user_persistent_auth_options.h"
#include "support/bounded_call.h"
#include "support/facade_hub_participant.h"
#include "support/fake_web_service.h"
#include "support/freed_secret_watch.h"
#include "support/jexobase_test_host.h"
#include "support/meeting_hub.h"
#include "support/patience.h"
#include "support/phone_key_server.h"
#include "support/phone_test_host.h"
#include "support/recording_jxmail_app.h"
#include "support/recording_voicemail_app.h"
#include "support/scoped_system_clock.h"
#include "support/service_test_host.h"
#include "support/thread_count.h"
#include "transport/curly_http_request.h"

namespace jexobase::testing {
namespace {

// Past every time limit of the library's waits.
constexpr auto kPastEveryLimit = std::chrono::hours(24);

// One object in one state: `start` leaves a worker waiting for the host's
// main thread, which from then on does not turn; `uninit` takes the object
// down.
struct PendingRead {
  const char* name;
  std::function<void()> start;
  std::function<void()> uninit;
};

class UninitWithPendingReadsScenarioTest : public ::testing::Test {
 protected:
  void expectPromptUninit(const PendingRead& row, std::size_t threads_before) {
    SCOPED_TRACE(row.name);
    row.start();
    EXPECT_TRUE(ReturnsWithin(kPatience, row.uninit,
                              [this] { library_time_.clock().Advance(kPastEveryLimit); }))
        << "Uninit waited for an answer nobody could give";
    EXPECT_EQ(ThreadCount(), threads_before);
  }

  // Made before the rows' hosts, it outlives them.
  ScopedSystemClock library_time_;
};

// A signed-in service, and the e-mail object that a row makes over it.
struct EmailOverService {
  // Makes `email` and starts its sign-in; false when the service made none.
  bool StartEmailSignIn() {
    email = host.service().CreateJxmailShared();
    if (!email) return false;
    email->Init(&email_app, &host.secrets());
    email->InitUserPersistentAuth(ServiceTestHost::kUID, ServiceTestHost::kHardwareID,
                                  ServiceTestHost::kAccessToken, host.server().Address(),
                                  ServiceTestHost::Options());
    return true;
  }

  ServiceTestHost host;
  const std::size_t threads_without_service = ThreadCount();
  const bool signed_in = host.InitAndSignIn();
  // The threads of the signed-in service.
  const std::size_t threads_before = ThreadCount();
  RecordingJxmailApp email_app;
  std::shared_ptr<jxmail::IJxmail> email;
};

TEST_F(UninitWithPendingReadsScenarioTest, FacadeReturnsPromptly) {
  JexobaseTestHost host;
  const std::size_t threads_before = ThreadCount();
  const std::vector<PendingRead> rows = {
      // The device-key cache is read from the host's memory store first.
      {"memory-store read", [&] { host.SignIn(); }, [&] { host.jexobase().Uninit(); }},
      // Once that read is answered the key is looked for in the secret store.
      {"secret-store read",
       [&] {
         host.SignIn();
         ASSERT_TRUE(
             host.pump().PumpUntil([&] { return host.memory().log().Count("GetMemoryKV") > 0; }));
       },
       [&] { host.jexobase().Uninit(); }},
  };
  for (const PendingRead& row : rows) {
    host.memory().log().Clear();
    ASSERT_TRUE(host.Init());
    expectPromptUninit(row, threads_before);
  }
}

// A meeting joining on its workers reads the host's meeting values and
// board; the host's main thread takes the facade down instead of answering.
TEST_F(UninitWithPendingReadsScenarioTest, FacadeWithAJoiningMeetingReturnsPromptly) {
  MeetingHub hub{0};
  FacadeHubParticipant participant(hub, 0, UserID("user-a"));
  participant.host.AnswerOnMainLoop();
  const std::size_t threads_before = ThreadCount();
  ASSERT_NO_FATAL_FAILURE(participant.Start());
  expectPromptUninit({"meeting reads", [&] { participant.meeting().Join(participant.app.me); },
                      [&] { participant.host.jexobase().Uninit(); }},
                     threads_before);
}

TEST_F(UninitWithPendingReadsScenarioTest, ServiceReturnsPromptly) {
  ServiceTestHost host;
  const std::size_t threads_before = ThreadCount();
  host.Init();
  expectPromptUninit(
      {"secret-store read", [&] { host.SignIn(); }, [&] { host.service().Uninit(); }},
      threads_before);
}

TEST_F(UninitWithPendingReadsScenarioTest, PhoneReturnsPromptly) {
  PhoneKeyServer key_server;
  PhoneTestHost host(key_server.server, UserID("alice"), "phone-1");
  const std::size_t threads_before = ThreadCount();
  host.Init();
  expectPromptUninit({"secret-store read", [&] { host.SignIn(); }, [&] { host.phone().Uninit(); }},
                     threads_before);
}

// The e-mail and voicemail objects sign in over the service's user on
// workers of their own; the host's main thread takes each down instead of
// answering, by its own Uninit or by the service's.
TEST_F(UninitWithPendingReadsScenarioTest, EmailAndVoicemailReturnPromptly) {
  EmailOverService mail;
  ASSERT_TRUE(mail.signed_in);
  RecordingVoicemailApp voicemail_app;
  std::shared_ptr<voicemail::IVoicemail> voicemail;
  const auto sign_email_in = [&] { ASSERT_TRUE(mail.StartEmailSignIn()); };
  const auto sign_voicemail_in = [&] {
    voicemail = mail.host.service().CreateVoicemailShared();
    ASSERT_NE(voicemail, nullptr);
    ASSERT_TRUE(voicemail->Init(&voicemail_app).is_result());
    voicemail->InitUserPersistentAuth(ServiceTestHost::Options());
  };
  expectPromptUninit({"e-mail", sign_email_in, [&] { mail.email->Uninit(); }}, mail.threads_before);
  expectPromptUninit({"voicemail", sign_voicemail_in, [&] { voicemail->Uninit(); }},
                     mail.threads_before);
  // The service takes both down with its own threads: all go.
  expectPromptUninit({"both, by the service's Uninit",
                      [&] {
                        sign_email_in();
                        sign_voicemail_in();
                      },
                      [&] { mail.host.service().Uninit(); }},
                     mail.threads_without_service);
}

// From now on `web` never answers a request whose address contains `path`
// (every request for an empty one); the others go to the key server.
template <typename Host>
void NeverAnswer(Host& host, const std::string& path) {
  const FakeWebService::HTTPHandler key_server = host.server().AsHandler(&host.web());
  host.web().SetHTTPHandler([key_server, path](const CurlyHTTPRequest& request) {
    if (request.URL().find(path) != std::string::npos) {
      return FakeHTTPAnswer::Fault(FakeAnswerFault::kNoAnswer);
    }
    return key_server(request);
  });
}

// How many requests `web` has been sent whose address contains `path`.
std::size_t Asked(const FakeWebService& web, const std::string& path) {
  // The addresses read here are the test's copies of the requests.
  const testing_util::HostSide host;
  std::size_t count = 0;
  for (const CurlyHTTPRequest& request : web.HTTPRequests()) {
    if (request.URL().find(path) != std::string::npos) ++count;
  }
  return count;
}

// Has `host` never answer a request whose address contains `path` from now
// on, then makes `send` and turns the host's loop until such a request has
// been sent.
template <typename Host>
void SendNeverAnswered(Host& host, const std::string& path, const std::function<void()>& send) {
  NeverAnswer(host, path);
  const std::size_t asked = Asked(host.web(), path);
  send();
  ASSERT_TRUE(host.pump().PumpUntil([&] { return Asked(host.web(), path) > asked; }))
      << "the request was not sent";
}

// A web request the host never answers, sent by a sign-in on a library
// worker: each object's Uninit cancels it instead of waiting it out.
TEST_F(UninitWithPendingReadsScenarioTest, EachObjectReturnsPromptlyWithAWebRequestNeverAnswered) {
  {
    JexobaseTestHost host;
    const std::size_t threads_before = ThreadCount();
    ASSERT_TRUE(host.Init());
    expectPromptUninit({"facade", [&] { SendNeverAnswered(host, "", [&] { host.SignIn(); }); },
                        [&] { host.jexobase().Uninit(); }},
                       threads_before);
  }
  {
    ServiceTestHost host;
    const std::size_t threads_before = ThreadCount();
    host.Init();
    expectPromptUninit({"service", [&] { SendNeverAnswered(host, "", [&] { host.SignIn(); }); },
                        [&] { host.service().Uninit(); }},
                       threads_before);
  }
  {
    PhoneKeyServer key_server;
    PhoneTestHost host(key_server.server, UserID("alice"), "phone-1");
    const std::size_t threads_before = ThreadCount();
    host.Init();
    expectPromptUninit({"phone", [&] { SendNeverAnswered(host, "", [&] { host.SignIn(); }); },
                        [&] { host.phone().Uninit(); }},
                       threads_before);
  }
}

// A telemetry event whose post the host never answers: the facade's Uninit
// drops it rather than waiting for the post.
TEST_F(UninitWithPendingReadsScenarioTest, FacadeReturnsPromptlyWithATelemetryPostNeverAnswered) {
  JexobaseTestHost host;
  const std::size_t threads_before = ThreadCount();
  ASSERT_TRUE(host.Init());
  InitUserPersistentAuthOptions guest_retry;
  guest_retry.is_guest_retry = true;
  expectPromptUninit({"telemetry post",
                      [&] {
                        SendNeverAnswered(host, "/event", [&] {
                          host.SignIn(JexobaseTestHost::kUID, guest_retry);
                        });
                      },
                      [&] { host.jexobase().Uninit(); }},
                     threads_before);
}

// An e-mail object's identity lookup whose web request the host never
// answers: the object's own Uninit, and the service's, cancel it.
TEST_F(UninitWithPendingReadsScenarioTest, EmailReturnsPromptlyWithALookupNeverAnswered) {
  EmailOverService mail;
  ASSERT_TRUE(mail.signed_in);
  const auto look_up = [&] {
    ASSERT_TRUE(mail.StartEmailSignIn());
    ASSERT_TRUE(mail.host.PumpUntil(
        [&] { return mail.email->InitUserPersistentAuthComplete(ServiceTestHost::kUID); }));
    SendNeverAnswered(mail.host, "",
                      [&] { mail.email->HasIdentityByEmail("lookup-1", "bob@example.com"); });
  };
  expectPromptUninit({"e-mail", look_up, [&] { mail.email->Uninit(); }}, mail.threads_before);
  mail.host.web().SetHTTPHandler(mail.host.server().AsHandler(&mail.host.web()));
  expectPromptUninit({"the service's", look_up, [&] { mail.host.service().Uninit(); }},
                     mail.threads_without_service);
}

// A call the signed-in phone starts looks its partner up on the key server,
// which is never answered: the phone's Uninit ends the call and cancels the
// lookup instead of waiting it out.
TEST_F(UninitWithPendingReadsScenarioTest, PhoneReturnsPromptlyWithACallsLookupNeverAnswered) {
  PhoneKeyServer key_server;
  PhoneTestHost host(key_server.server, UserID("alice"), "phone-1");
  const std::size_t threads_before = ThreadCount();
  ASSERT_TRUE(host.InitAndSignIn());
  expectPromptUninit({"call's lookup",
                      [&] {
                        SendNeverAnswered(host, "", [&] {
                          host.phone().StartCall(UserID("bob"), "phone-2", "session-1", true);
                        });
                      },
                      [&] { host.phone().Uninit(); }},
                     threads_before);
}

}  // namespace
}  // namespace jexobase::testing
