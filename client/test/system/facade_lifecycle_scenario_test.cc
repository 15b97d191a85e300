// The host takes the meeting facade and the phone object down the way a
// real host does: from its main thread, while work still waits for answers
// it will never give, then initialises them again and keeps using what it
// held from before, and finally destroys the facade before the objects it
// kept.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/create_jexo_phone.h"
#include "api/create_jexobase.h"
#include "api/i_e2ee_meeting_crypto.h"
#include "api/i_jexobase.h"
#include "support/destroying_app.h"
#include "support/facade_hub_participant.h"
#include "support/fake_web_service.h"
#include "support/heartbeat_pump.h"
#include "support/in_memory_secret_store.h"
#include "support/meeting_hub.h"
#include "support/phone_test_host.h"
#include "support/recording_jexo_app.h"
#include "support/recording_jexo_phone_app.h"
#include "support/recording_memory_store.h"
#include "support/system_meeting_media.h"
#include "support/thread_count.h"
#include "support/wait_for_cancel.h"

namespace jexobase::testing {
namespace {

// Whether a line the logger received contains `text`.
bool Logged(const RecordingLogger& logger, const std::string& text) {
  for (const auto& entry : logger.entries()) {
    if (entry.line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Runs `uninit` on a thread that plays the host's main thread and waits,
// bounded, for it to return. When it does not, `unblock` answers what it
// waits for, so that the test fails instead of hanging.
bool ReturnsWithoutAnswers(const std::function<void()>& uninit,
                           const std::function<void()>& unblock) {
  std::atomic<bool> returned{false};
  std::thread main_thread([&] {
    uninit();
    returned = true;
  });
  const bool in_time = testing_util::Eventually([&] { return returned.load(); });
  if (!in_time) unblock();
  main_thread.join();
  return in_time;
}

// A web service that never answers: the host is busy elsewhere.
FakeHTTPAnswer NoAnswer(const CurlyHTTPRequest&) {
  return FakeHTTPAnswer::Fault(FakeAnswerFault::kNoAnswer);
}

TEST(FacadeLifecycleScenarioTest, UninitWhileAPostWaitsThenTheKeptMeetingAndCryptoGoOn) {
  MeetingHub hub{0};
  auto participant = std::make_unique<FacadeHubParticipant>(hub, 0, UserID("user-a"));
  participant->host.AnswerOnMainLoop();
  // The fake host's own threads are running already.
  const std::size_t threads_before = ThreadCount();
  ASSERT_NO_FATAL_FAILURE(participant->Start());
  JexobaseTestHost& host = participant->host;
  IMeeting& meeting = participant->meeting();

  // A second meeting, made now and joined only after the next Init.
  MeetingDesc later_desc = hub.desc;
  later_desc.meeting_id += "-later";
  auto made = host.jexobase().CreateMeeting(participant->uid, host.hardware_id(), later_desc,
                                            &participant->app);
  ASSERT_TRUE(made.is_result());
  const std::shared_ptr<IMeeting> later = made.get_result();
  const std::shared_ptr<aesgcm::IE2EEMeetingCrypto> crypto = meeting.GetE2EEMeetingCrypto();
  ASSERT_TRUE(crypto);

  // Leading the meeting queues a leader-change event whose post the host
  // leaves unanswered.
  hub.server.HoldAnswers("event");
  meeting.Join(participant->app.me);
  meeting.SetLeader(participant->app.me);
  HeartbeatPump pump([&] { participant->Heartbeat(); });
  ASSERT_TRUE(pump.PumpWithClocksUntil([&] { return !hub.server.HeldRequestIDs().empty(); },
                                       {&hub.clock, &participant->clock}));
  const std::vector<std::uint8_t> payload(64, 0x5a);
  ASSERT_TRUE(pump.PumpWithClocksUntil(
      [&] { return SealMedia(*crypto, participant->app.me, payload).has_value(); },
      {&hub.clock, &participant->clock}))
      << "the meeting keyed no media";
  const auto sealed_before = SealMedia(*crypto, participant->app.me, payload);
  ASSERT_TRUE(sealed_before);

  EXPECT_TRUE(ReturnsWithoutAnswers([&] { host.jexobase().Uninit(); },
                                    [&] {
                                      hub.server.ReleaseHeld();
                                      host.web().DeliverPending();
                                    }));
  EXPECT_EQ(ThreadCount(), threads_before);
  EXPECT_TRUE(Logged(host.lines(), "event abandoned"));

  // The meeting of the earlier Init is refused over the new one's objects.
  ASSERT_TRUE(host.Init());
  later->Join(participant->app.me);
  host.pump().Pump(3);
  EXPECT_GE(host.LogCount("meeting already left, not joining again"), 1u);

  // Facade first; the meeting and its media crypto are released after it.
  // The kept crypto goes on with the keys it holds: it opens what it sealed
  // before and seals anew, and refuses what is no packet.
  host.Restart();
  const MeetingParticipant me = participant->app.me;
  const auto goesOn = [&] {
    const auto sealed = SealMedia(*crypto, me, payload);
    return sealed && OpenMedia(*crypto, me, *sealed) == payload &&
           OpenMedia(*crypto, me, *sealed_before) == payload && !OpenMedia(*crypto, me, payload);
  };
  EXPECT_TRUE(goesOn());
  participant.reset();
  EXPECT_TRUE(goesOn());
}

TEST(FacadeLifecycleScenarioTest, PhoneUninitWhileASignInWaitsThenSignsInAgain) {
  FakeKeyServer server;
  PhoneTestHost host(server, UserID("phone-user"), "phone-hw");
  const std::size_t threads_before = ThreadCount();
  host.web().SetHTTPHandler(NoAnswer);
  host.Init();
  host.SignIn();
  ASSERT_TRUE(host.PumpUntil([&] { return !host.web().HTTPRequests().empty(); }));

  EXPECT_TRUE(ReturnsWithoutAnswers([&] { host.phone().Uninit(); }, [] {}));
  EXPECT_EQ(ThreadCount(), threads_before);

  host.web().SetHTTPHandler(server.AsHandler(&host.web()));
  EXPECT_TRUE(host.InitAndSignIn());
}

// Answers the host hands in from another thread while the main thread takes
// the object down and up again: each is read whole or dropped.
template <typename Object>
void DeliverWhileCycling(Object& object, const std::function<void()>& init) {
  const std::string answer =
      FakeWebService::EncodeHTTPAnswer("no-such-request", FakeHTTPAnswer::Status(200));
  std::atomic<bool> stop{false};
  std::thread host_thread([&] {
    while (!stop) object.WebServiceResponse(answer);
  });
  for (int round = 0; round < 20; ++round) {
    init();
    object.Uninit();
  }
  stop = true;
  host_thread.join();
}

TEST(FacadeLifecycleScenarioTest, AnswersDuringUninitAreReadWholeOrDropped) {
  JexobaseTestHost facade_host;
  facade_host.AnswerOnMainLoop();
  DeliverWhileCycling(facade_host.jexobase(), [&] { ASSERT_TRUE(facade_host.Init()); });

  FakeKeyServer server;
  PhoneTestHost phone_host(server, UserID("phone-user"), "phone-hw");
  DeliverWhileCycling(phone_host.phone(), [&] { phone_host.Init(); });
}

TEST(FacadeLifecycleScenarioTest, DestroyFromInsideAHeartbeatCallbackWaitsForTheHeartbeat) {
  const std::size_t threads_before = ThreadCount();
  {
    DestroyingApp<RecordingJexoApp, IJexobase> app;
    InMemorySecretStore secrets;
    RecordingMemoryStore memory;
    IJexobase* facade = CreateJexobase();
    ASSERT_TRUE(facade->Init(&app, &secrets, &memory));
    app.object = facade;
    app.destroy = [](IJexobase* doomed) { DestroyJexobase(doomed); };
    facade->Heartbeat();
    EXPECT_EQ(app.object, nullptr) << "no callback came";
  }
  {
    DestroyingApp<RecordingJexoPhoneApp, IJexoPhone> app;
    InMemorySecretStore secrets;
    IJexoPhone* phone = CreateJexoPhone();
    phone->Init(&app, &secrets);
    app.object = phone;
    app.destroy = [](IJexoPhone* doomed) { DestroyJexoPhone(doomed); };
    phone->Heartbeat();
    EXPECT_EQ(app.object, nullptr) << "no callback came";
  }
  EXPECT_EQ(ThreadCount(), threads_before);
}

TEST(FacadeLifecycleScenarioTest, LastSharedReleaseInsideAHeartbeatCallbackWaitsForTheHeartbeat) {
  const std::size_t threads_before = ThreadCount();
  {
    DestroyingApp<RecordingJexoApp, IJexobase> app;
    InMemorySecretStore secrets;
    RecordingMemoryStore memory;
    std::shared_ptr<IJexobase> facade = CreateJexobaseShared();
    ASSERT_TRUE(facade->Init(&app, &secrets, &memory));
    ReleaseInsideHeartbeat(app, facade);
    EXPECT_EQ(app.object, nullptr) << "no callback came";
  }
  {
    DestroyingApp<RecordingJexoPhoneApp, IJexoPhone> app;
    InMemorySecretStore secrets;
    std::shared_ptr<IJexoPhone> phone = CreateJexoPhoneShared();
    phone->Init(&app, &secrets);
    ReleaseInsideHeartbeat(app, phone);
    EXPECT_EQ(app.object, nullptr) << "no callback came";
  }
  EXPECT_EQ(ThreadCount(), threads_before);
}

}  // namespace
}  // namespace jexobase::testing
