// A host whose main thread is taking an entry object down (Uninit) while
// another of its threads makes a lifecycle call on the same object: an Init
// that brings it up again, or a second Uninit. The host may call from any
// thread at any moment. Whatever the order, nothing runs on freed memory
// (the tests run under ASan), a call's answer is the object's state once
// both calls are done, and an Uninit that has returned is followed by no
// host callback.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/meeting_desc.h"
#include "core/reaper.h"
#include "service/service.h"
#include "support/call_log.h"
#include "support/fake_key_server.h"
#include "support/fake_meeting_app.h"
#include "support/fake_web_service.h"
#include "support/jexobase_test_host.h"
#include "support/phone_test_host.h"
#include "support/recording_app_common.h"
#include "support/recording_jxmail_app.h"
#include "support/recording_voicemail_app.h"
#include "support/service_test_host.h"
#include "support/wait_for_cancel.h"

namespace jexobase::testing {
namespace {

// Runs `call` on a thread of the host's own and waits for it, from inside
// the callback the host is in on its main thread.
template <typename Call>
void OnAnotherThread(Call call) {
  std::thread other(call);
  other.join();
}

// An Init that reports success leaves the facade initialised: one that
// comes while Uninit runs on the main thread either waits for it and brings
// the facade up again, or says it failed.
TEST(LifecycleFromAnotherThreadScenarioTest, FacadeInitDuringUninitAnswersTheEndState) {
  JexobaseTestHost host;
  ASSERT_TRUE(host.Init());
  bool init_answer = false;
  host.app().log().ReenterAt("OnJexobaseLog", [&] {
    OnAnotherThread(
        [&] { init_answer = host.jexobase().Init(&host.app(), &host.secrets(), &host.memory()); });
  });
  host.jexobase().Uninit();
  ASSERT_TRUE(host.app().log().Reentered());
  EXPECT_EQ(host.jexobase().IsInited(), init_answer)
      << "Init answered " << init_answer << " while Uninit ran on the main thread";
}

// An Uninit and an Init asked from a callback of the main thread wait for
// its outermost call; the Init answers true at once. When their turn comes,
// another host thread is still inside a call of the facade (in a callback of
// CreateMeeting), so the take-down stays pending and the Init cannot run:
// the host, told true, must then hear that it failed, or find the facade
// initialised.
TEST(LifecycleFromAnotherThreadScenarioTest, AQueuedInitThatCannotRunIsReportedToTheHost) {
  JexobaseTestHost host;
  ASSERT_TRUE(host.Init());
  FakeMeetingApp meeting_app;
  auto create_meeting = [&] {
    return host.jexobase().CreateMeeting(
        UserID("nobody"), "hw-none", MeetingDesc{"meeting-1", "0123456789abcdef"}, &meeting_app);
  };
  std::promise<void> other_inside;
  std::promise<void> release_other;
  std::thread other([&] {
    host.app().log().ReenterAt("OnJexobaseLog", [&] {
      other_inside.set_value();
      release_other.get_future().wait();
    });
    create_meeting();
  });
  other_inside.get_future().wait();
  bool init_answer = false;
  host.app().log().ReenterAt("OnJexobaseLog", [&] {
    host.jexobase().Uninit();
    init_answer = host.jexobase().Init(&host.app(), &host.secrets(), &host.memory());
  });
  create_meeting();
  ASSERT_TRUE(host.app().log().Reentered());
  release_other.set_value();
  other.join();
  EXPECT_TRUE(init_answer) << "a queued Init answers as accepted";
  if (!host.jexobase().IsInited()) {
    EXPECT_EQ(host.LogCount("Jexobase: error inside Init()"), 1u)
        << "the Init the host was told had been accepted was dropped without a word";
  }
}

// The same for the service: an Init from another thread while Uninit runs
// on the main thread must neither free what that Uninit still uses, nor
// leave a service that says it is initialised over a shut-down manager.
TEST(LifecycleFromAnotherThreadScenarioTest, ServiceInitDuringUninitLeavesAUsableService) {
  ServiceTestHost host;
  host.Init();
  host.app().log().ReenterAt("OnJexobaseLog", [&] {
    OnAnotherThread([&] { host.impl().Init(&host.app(), &host.secrets()); });
  });
  host.service().Uninit();
  ASSERT_TRUE(host.app().log().Reentered());
  if (host.impl().isInited()) {
    // A service that says it is up signs in.
    host.SignIn();
    EXPECT_TRUE(host.PumpUntilAnswers(1)) << "an initialised service did not answer a sign-in";
  }
}

// The other order: the main thread is inside Init, at the first line it
// hands the host, when another thread takes the service down. That Uninit
// must not wait for the main thread's host call to return (the host's main
// thread may be waiting for its other thread). The wait for it is bounded,
// so that the row fails instead of hanging; the late Uninit ends once the
// main thread's call has returned.
TEST(LifecycleFromAnotherThreadScenarioTest, ServiceUninitDuringInitDoesNotWaitForTheMainThread) {
  ServiceTestHost host;
  std::future<void> uninit;
  bool held_up = false;
  host.app().log().ReenterAt("OnJexobaseLog", [&] {
    uninit = std::async(std::launch::async, [&] { host.service().Uninit(); });
    held_up = uninit.wait_for(testing_util::kHangLimit) != std::future_status::ready;
  });
  host.Init();
  ASSERT_TRUE(host.app().log().Reentered());
  uninit.wait();
  EXPECT_FALSE(held_up) << "an Uninit from another thread waited for the main thread's host call";
  host.service().Uninit();
}

// A second Uninit, from another thread, returns only once nothing more
// reaches the host: the host may free its app as soon as one returns.
TEST(LifecycleFromAnotherThreadScenarioTest,
     AnUninitFromAnotherThreadReturnsAfterTheHostHeardLast) {
  JexobaseTestHost host;
  ASSERT_TRUE(host.Init());
  std::size_t calls_when_it_returned = 0;
  host.app().log().ReenterAt("OnJexobaseLog", [&] {
    OnAnotherThread([&] {
      host.jexobase().Uninit();
      calls_when_it_returned = host.app().log().All().size();
    });
  });
  host.jexobase().Uninit();
  ASSERT_TRUE(host.app().log().Reentered());
  EXPECT_FALSE(host.jexobase().IsInited());
  EXPECT_EQ(host.app().log().All().size(), calls_when_it_returned)
      << "the host was called after an Uninit had returned";
}

// Every object's lifecycle calls from another thread, asked from the first
// line the main thread's call hands the host: the race is the same on every
// run. Whatever the order, nothing runs on freed memory, no call deadlocks,
// an Uninit that came during another Uninit is followed by no host callback
// once it has returned, and the object comes up again and signs in.
enum class Race { kInitDuringUninit, kUninitDuringInit, kUninitDuringUninit, kUninitDuringSignIn };
constexpr const char* kRaceNames[] = {"InitDuringUninit", "UninitDuringInit", "UninitDuringUninit",
                                      "UninitDuringSignIn"};

// One object and its host, behind the calls the rows make.
class Rig {
 public:
  virtual ~Rig() = default;
  virtual CallLog& log() = 0;
  virtual void Init() = 0;
  virtual void Uninit() = 0;
  virtual void Heartbeat() = 0;
  virtual void SignIn() = 0;
  virtual bool SignedIn() = 0;
  virtual bool PumpUntil(const std::function<bool()>& done) = 0;
  // The host's last reference goes, after an Uninit when `uninit_first`.
  virtual void Drop(bool uninit_first) = 0;
  virtual FakeWebService& web() = 0;
};

class FacadeRig : public Rig {
 public:
  CallLog& log() override { return host_.app().log(); }
  void Init() override { host_.jexobase().Init(&host_.app(), &host_.secrets(), &host_.memory()); }
  void Uninit() override { host_.jexobase().Uninit(); }
  void Heartbeat() override { host_.jexobase().Heartbeat(); }
  void SignIn() override { host_.SignIn(); }
  bool SignedIn() override {
    return host_.jexobase().InitUserPersistentAuthComplete(JexobaseTestHost::kUID);
  }
  bool PumpUntil(const std::function<bool()>& done) override {
    return host_.pump().PumpUntil(done);
  }
  void Drop(bool uninit_first) override { uninit_first ? host_.Restart() : host_.Drop(); }
  FakeWebService& web() override { return host_.web(); }

 private:
  JexobaseTestHost host_;
};

class ServiceRig : public Rig {
 public:
  CallLog& log() override { return host_.app().log(); }
  void Init() override { host_.Init(); }
  void Uninit() override { host_.service().Uninit(); }
  void Heartbeat() override { host_.service().Heartbeat(); }
  void SignIn() override { host_.SignIn(); }
  bool SignedIn() override {
    return host_.service().InitUserPersistentAuthComplete(ServiceTestHost::kUID);
  }
  bool PumpUntil(const std::function<bool()>& done) override { return host_.PumpUntil(done); }
  void Drop(bool uninit_first) override {
    if (uninit_first) host_.service().Uninit();
    host_.Drop();
  }
  FakeWebService& web() override { return host_.web(); }

 private:
  ServiceTestHost host_;
};

class PhoneRig : public Rig {
 public:
  CallLog& log() override { return host_.app().log(); }
  void Init() override { host_.Init(); }
  void Uninit() override { host_.phone().Uninit(); }
  void Heartbeat() override { host_.phone().Heartbeat(); }
  void SignIn() override { host_.SignIn(); }
  bool SignedIn() override { return host_.phone().InitUserPersistentAuthComplete(kUser); }
  bool PumpUntil(const std::function<bool()>& done) override { return host_.PumpUntil(done); }
  void Drop(bool uninit_first) override {
    if (uninit_first) host_.phone().Uninit();
    host_.Drop();
  }
  FakeWebService& web() override { return host_.web(); }

 private:
  const UserID kUser{"phone-user"};
  FakeKeyServer server_;
  PhoneTestHost host_{server_, kUser, "phone-hw"};
};

template <typename ObjectRig>
std::unique_ptr<Rig> Make() {
  return std::make_unique<ObjectRig>();
}

// From inside the first web request that the object's sign-in makes on one
// of the library's threads, once the main thread has stopped calling the
// object, runs `drop`; then waits until what was dropped there is freed.
// False when the call that dropped did not return.
bool DropInsideAWebRequest(Rig& r, const std::function<void()>& drop) {
  std::promise<void> go;
  std::shared_future<void> go_now = go.get_future().share();
  std::promise<void> dropped;
  std::future<void> dropped_now = dropped.get_future();
  std::atomic<bool> first{true};
  r.web().SetHTTPHandler([&](const CurlyHTTPRequest&) {
    if (first.exchange(false)) {
      if (go_now.wait_for(testing_util::kHangLimit) == std::future_status::ready) drop();
      dropped.set_value();
    }
    return FakeHTTPAnswer::Fault(FakeAnswerFault::kNoAnswer);
  });
  r.SignIn();
  if (!r.PumpUntil([&] { return !r.web().HTTPRequests().empty(); })) return false;
  go.set_value();
  if (dropped_now.wait_for(testing_util::kHangLimit) != std::future_status::ready) return false;
  // The object goes on a thread of the library's; the host objects it may
  // still reach outlive that.
  Reaper::AwaitIdle();
  return true;
}

struct Row {
  const char* object;
  std::unique_ptr<Rig> (*make)();
  Race race;
};

class LifecycleFromAnotherThreadTest : public ::testing::TestWithParam<Row> {};

TEST_P(LifecycleFromAnotherThreadTest, EndsSoundAndComesUpAgain) {
  const Row row = GetParam();
  std::unique_ptr<Rig> rig = row.make();
  Rig& r = *rig;
  const bool other_inits = row.race == Race::kInitDuringUninit;
  std::size_t calls_when_it_returned = 0;
  if (row.race != Race::kUninitDuringInit) r.Init();
  r.log().ReenterAt("OnJexobaseLog", [&] {
    OnAnotherThread([&] {
      if (other_inits) {
        r.Init();
        return;
      }
      r.Uninit();
      calls_when_it_returned = r.log().All().size();
    });
  });
  switch (row.race) {
    case Race::kInitDuringUninit:
    case Race::kUninitDuringUninit:
      r.Uninit();
      break;
    case Race::kUninitDuringInit:
      r.Init();
      break;
    case Race::kUninitDuringSignIn:
      r.SignIn();
      break;
  }
  ASSERT_TRUE(r.log().Reentered()) << "the main thread's call handed the host no line";
  if (row.race == Race::kUninitDuringUninit) {
    EXPECT_EQ(r.log().All().size(), calls_when_it_returned)
        << "the host was called after an Uninit had returned";
  }
  // A take-down left pending is carried out by the host's next call; then
  // the object comes up again and signs in.
  r.Uninit();
  r.Init();
  r.SignIn();
  EXPECT_TRUE(r.PumpUntil([&] { return r.SignedIn(); })) << "the object did not sign in again";
  r.Uninit();
}

std::vector<Row> AllRows() {
  std::vector<Row> rows;
  for (Race race : {Race::kInitDuringUninit, Race::kUninitDuringInit, Race::kUninitDuringUninit,
                    Race::kUninitDuringSignIn}) {
    rows.push_back({"Facade", &Make<FacadeRig>, race});
    rows.push_back({"Service", &Make<ServiceRig>, race});
    rows.push_back({"Phone", &Make<PhoneRig>, race});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryObjectAndRace, LifecycleFromAnotherThreadTest,
                         ::testing::ValuesIn(AllRows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.object) +
                                  kRaceNames[static_cast<int>(info.param.race)];
                         });

// An Uninit from another thread while the main thread's Init reads the
// host's configuration waits as a pending take-down, and the facade counts
// as down from then on: the Init must not answer true over a facade that is
// down when it returns.
TEST(LifecycleFromAnotherThreadScenarioTest, FacadeInitAnswersTheEndStateWhenUninitCameDuringIt) {
  JexobaseTestHost host;
  host.app().log().ReenterAt("GetConfigStr",
                             [&] { OnAnotherThread([&] { host.jexobase().Uninit(); }); });
  const bool init_answer = host.Init();
  ASSERT_TRUE(host.app().log().Reentered());
  EXPECT_EQ(host.jexobase().IsInited(), init_answer)
      << "Init answered " << init_answer << " with an Uninit from another thread pending";
}

// A host thread drops the facade (Uninit, then its last reference) while
// the main thread is inside Heartbeat, from the line it hands the host, and
// waits for that thread. Heartbeat holds the facade's life: the destruction
// must not free what it still runs on.
TEST(LifecycleFromAnotherThreadScenarioTest, FacadeDroppedByAHostThreadDuringHeartbeat) {
  JexobaseTestHost host;
  ASSERT_TRUE(host.Init());
  IJexobase& beating = host.jexobase();
  std::size_t calls_when_it_returned = 0;
  host.app().log().ReenterAt("OnJexobaseLog", [&] {
    OnAnotherThread([&] {
      host.Restart();
      calls_when_it_returned = host.app().log().All().size();
    });
  });
  beating.Heartbeat();
  EXPECT_TRUE(host.app().log().Reentered()) << "Heartbeat handed the host no line";
  EXPECT_EQ(host.app().log().All().size(), calls_when_it_returned)
      << "the host was called after the destroy had returned";
}

// The service's Uninit on the main thread takes its e-mail and voicemail
// objects down one by one; from the first line one of them hands its app,
// a host thread destroys the other (its last reference) and is waited for.
// Neither object may be reached once it is gone.
TEST(LifecycleFromAnotherThreadScenarioTest,
     AServiceObjectDestroyedByAHostThreadDuringTheServicesUninit) {
  ServiceTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  RecordingJxmailApp email_app;
  RecordingVoicemailApp voicemail_app;
  std::shared_ptr<jxmail::IJxmail> email = host.service().CreateJxmailShared();
  std::shared_ptr<voicemail::IVoicemail> voicemail = host.service().CreateVoicemailShared();
  ASSERT_NE(email, nullptr);
  ASSERT_NE(voicemail, nullptr);
  email->Init(&email_app, &host.secrets());
  ASSERT_TRUE(voicemail->Init(&voicemail_app).is_result());
  // What the destroyed object's app had heard when the destroy returned.
  std::size_t email_calls = 0;
  std::size_t voicemail_calls = 0;
  email_app.log().ReenterAt("OnJexobaseLog", [&] {
    OnAnotherThread([&] {
      voicemail.reset();
      voicemail_calls = voicemail_app.log().All().size();
    });
  });
  voicemail_app.log().ReenterAt("OnJexobaseLog", [&] {
    OnAnotherThread([&] {
      email.reset();
      email_calls = email_app.log().All().size();
    });
  });
  host.service().Uninit();
  ASSERT_TRUE(email_app.log().Reentered() || voicemail_app.log().Reentered())
      << "neither object handed its app a line while it was taken down";
  if (email_app.log().Reentered()) {
    EXPECT_EQ(voicemail_app.log().All().size(), voicemail_calls)
        << "the voicemail object called its app after its destroy had returned";
  } else {
    EXPECT_EQ(email_app.log().All().size(), email_calls)
        << "the e-mail object called its app after its destroy had returned";
  }
}

// A host that drops the facade from inside a web request the library makes
// on one of its own threads: it takes the facade down (Uninit, left pending
// there) and releases its last reference. The facade must not free, or
// join, the thread the host's call is running on; the host's call returns
// and the facade is gone.
TEST(LifecycleFromAnotherThreadScenarioTest, FacadeDroppedInsideALibraryThreadsWebRequest) {
  FacadeRig rig;
  rig.Init();
  std::size_t calls_when_dropped = 0;
  ASSERT_TRUE(DropInsideAWebRequest(rig, [&] {
    rig.Drop(/*uninit_first=*/true);
    calls_when_dropped = rig.log().All().size();
  })) << "the host's call that dropped the facade did not return";
  EXPECT_EQ(rig.log().All().size(), calls_when_dropped)
      << "the dropped facade called the host after its destroy had returned";
}

// A host thread drops an object (its last release, alone or after an
// Uninit) while a call of the library holds it: the main thread is inside
// Heartbeat, at the line it hands the host, and waits for that thread; or
// the drop comes from inside a web request on one of the library's threads.
// The drop returns at once, the object is freed only once nothing of the
// library runs on it (ASan and LeakSanitizer watch), and the host hears
// nothing of it once the drop has returned.
enum class DropPoint { kDuringHeartbeat, kInsideALibraryThreadsWebRequest };

struct DropRow {
  const char* object;
  std::unique_ptr<Rig> (*make)();
  DropPoint point;
  bool uninit_first;
};

class DroppedWhileHeldTest : public ::testing::TestWithParam<DropRow> {};

TEST_P(DroppedWhileHeldTest, FreedOnceNothingHoldsItAndSilentOnceDropped) {
  const DropRow row = GetParam();
  std::unique_ptr<Rig> rig = row.make();
  Rig& r = *rig;
  r.Init();
  std::size_t calls_when_dropped = 0;
  const auto drop = [&] {
    r.Drop(row.uninit_first);
    calls_when_dropped = r.log().All().size();
  };
  if (row.point == DropPoint::kDuringHeartbeat) {
    r.log().ReenterAt("OnJexobaseLog", [&] { OnAnotherThread(drop); });
    r.Heartbeat();
    ASSERT_TRUE(r.log().Reentered()) << "Heartbeat handed the host no line";
  } else {
    ASSERT_TRUE(DropInsideAWebRequest(r, drop))
        << "the host's call that dropped the object did not return";
  }
  EXPECT_EQ(r.log().All().size(), calls_when_dropped)
      << "the host was called after the drop had returned";
}

std::vector<DropRow> DropRows() {
  std::vector<DropRow> rows;
  for (bool uninit_first : {false, true}) {
    rows.push_back({"Facade", &Make<FacadeRig>, DropPoint::kDuringHeartbeat, uninit_first});
    rows.push_back({"Service", &Make<ServiceRig>, DropPoint::kDuringHeartbeat, uninit_first});
    rows.push_back({"Phone", &Make<PhoneRig>, DropPoint::kDuringHeartbeat, uninit_first});
    // The service's fake web service answers on the host's main thread.
    rows.push_back(
        {"Facade", &Make<FacadeRig>, DropPoint::kInsideALibraryThreadsWebRequest, uninit_first});
    rows.push_back(
        {"Phone", &Make<PhoneRig>, DropPoint::kInsideALibraryThreadsWebRequest, uninit_first});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryObjectAndPoint, DroppedWhileHeldTest, ::testing::ValuesIn(DropRows()),
                         [](const ::testing::TestParamInfo<DropRow>& info) {
                           const DropRow& row = info.param;
                           return std::string(row.object) +
                                  (row.uninit_first ? "UninitThenRelease" : "ReleaseAlone") +
                                  (row.point == DropPoint::kDuringHeartbeat
                                       ? "DuringHeartbeat"
                                       : "InsideALibraryThreadsWebRequest");
                         });

// Two host threads beat at once, each many times: whatever the
// interleaving, the beats' shared state stays sound (ThreadSanitizer runs
// this row), the first summary line counts the one beat it reports, and
// the object stays up and signs in.
struct Made {
  const char* object;
  std::unique_ptr<Rig> (*make)();
};

class HeartbeatFromTwoThreadsTest : public ::testing::TestWithParam<Made> {};

TEST_P(HeartbeatFromTwoThreadsTest, BeatsAtOnceAreSound) {
  std::unique_ptr<Rig> rig = GetParam().make();
  Rig& r = *rig;
  r.Init();
  r.log().Clear();
  constexpr int kBeats = 200;
  std::promise<void> start;
  const std::shared_future<void> started = start.get_future().share();
  auto beat = [&] {
    started.wait();
    for (int i = 0; i < kBeats; ++i) r.Heartbeat();
  };
  std::thread first(beat);
  std::thread second(beat);
  start.set_value();
  first.join();
  second.join();
  std::vector<std::string> summaries;
  for (const RecordedCall& call : r.log().Calls("OnJexobaseLog")) {
    const std::string& line = call.As<LogLine>().line;
    if (line.find("::Heartbeat:") != std::string::npos) summaries.push_back(line);
  }
  ASSERT_FALSE(summaries.empty()) << "the first beat was not reported";
  EXPECT_NE(summaries.front().find("count: 1;"), std::string::npos) << summaries.front();
  r.SignIn();
  EXPECT_TRUE(r.PumpUntil([&] { return r.SignedIn(); })) << "the object did not sign in";
  r.Uninit();
}

INSTANTIATE_TEST_SUITE_P(EveryObject, HeartbeatFromTwoThreadsTest,
                         ::testing::Values(Made{"Facade", &Make<FacadeRig>},
                                           Made{"Service", &Make<ServiceRig>},
                                           Made{"Phone", &Make<PhoneRig>}),
                         [](const ::testing::TestParamInfo<Made>& info) {
                           return std::string(info.param.object);
                         });

}  // namespace
}  // namespace jexobase::testing
