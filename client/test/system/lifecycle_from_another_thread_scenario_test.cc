// A host whose main thread is taking an entry object down (Uninit) while
// another of its threads makes a lifecycle call on the same object: an Init
// that brings it up again, or a second Uninit. The host may call from any
// thread at any moment. Whatever the order, nothing runs on freed memory
// (the tests run under ASan), a call's answer is the object's state once
// both calls are done, and an Uninit that has returned is followed by no
// host callback.

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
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
#include "support/started_mail_object.h"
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
  // Every call the host's objects took so far: its app's callbacks, its
  // secret store's reads and writes, the web requests it was handed.
  virtual std::size_t HostReach() = 0;
};

class FacadeRig : public Rig {
 public:
  // The host of device `hardware_id`, on a key server of its own.
  explicit FacadeRig(std::string hardware_id = JexobaseTestHost::kHardwareID)
      : host_(server_, std::move(hardware_id)) {}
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
  std::size_t HostReach() override {
    return log().All().size() + host_.secrets().calls() + host_.memory().log().All().size() +
           web().HTTPRequests().size();
  }

 private:
  FakeKeyServer server_;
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
  std::size_t HostReach() override {
    return log().All().size() + host_.secrets().calls() + web().HTTPRequests().size();
  }

 private:
  ServiceTestHost host_;
};

class PhoneRig : public Rig {
 public:
  // The host of device `hardware_id`.
  explicit PhoneRig(std::string hardware_id = "phone-hw")
      : host_(server_, kUser, std::move(hardware_id)) {}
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
  std::size_t HostReach() override {
    return log().All().size() + host_.secrets().calls() + web().HTTPRequests().size();
  }

 private:
  const UserID kUser{"phone-user"};
  FakeKeyServer server_;
  PhoneTestHost host_;
};

template <typename ObjectRig>
std::unique_ptr<Rig> Make() {
  return std::make_unique<ObjectRig>();
}

// From inside the first web request that the object's sign-in makes on one
// of the library's threads, once the main thread has stopped calling the
// object, runs `drop`; then, when `await_reaper`, waits until what was
// dropped there is freed. False when the call that dropped did not return.
bool DropInsideAWebRequest(Rig& r, const std::function<void()>& drop, bool await_reaper = true) {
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
  if (await_reaper) Reaper::AwaitIdle();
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

// Two host threads initialise the facade at once: the second Init comes
// from another thread while the main thread's Init reads the host's
// configuration, and is waited for there. Waiting for the first would
// deadlock it, so the second is refused: it answers false and hands the
// host the failed-Init line naming why, and the first brings the facade up.
TEST(LifecycleFromAnotherThreadScenarioTest, ASecondInitWhileTheFirstStartsIsRefusedWithItsReason) {
  JexobaseTestHost host;
  bool other_answer = true;
  std::size_t refusals_from_other = 0;
  host.app().log().ReenterAt("GetConfigStr", [&] {
    OnAnotherThread([&] {
      other_answer = host.jexobase().Init(&host.app(), &host.secrets(), &host.memory());
      refusals_from_other = host.LogCount(
          "Jexobase: error inside Init(): refused: another thread is starting or stopping it");
    });
  });
  const bool main_answer = host.Init();
  ASSERT_TRUE(host.app().log().Reentered());
  EXPECT_FALSE(other_answer) << "the Init from the other thread was not refused";
  EXPECT_EQ(refusals_from_other, 1u) << "the refused Init did not tell the host why, at once";
  EXPECT_TRUE(main_answer);
  EXPECT_TRUE(host.jexobase().IsInited());
}

// The same second Init, from the first host call of the object's Init, for
// every object: on another host thread, waited for there, or on the main
// thread itself, nested in the first Init. Either is refused, and the host
// hears at once, from the object's failed-Init line, why; the first Init
// still brings the object up.
struct SecondInitRow {
  const char* object;
  std::unique_ptr<Rig> (*make)();
  // The first host call of the object's Init.
  const char* first_call;
  bool same_thread;
  // The object's name in its lines.
  const char* who;
};

class SecondInitDuringTheFirstTest : public ::testing::TestWithParam<SecondInitRow> {};

TEST_P(SecondInitDuringTheFirstTest, IsRefusedSayingWhyAndTheFirstBringsTheObjectUp) {
  const SecondInitRow row = GetParam();
  std::unique_ptr<Rig> rig = row.make();
  Rig& r = *rig;
  const std::string refusal = std::string(row.who) + ": error inside Init(): refused: " +
                              (row.same_thread ? "called from inside its own Init"
                                               : "another thread is starting or stopping it");
  const auto refusals = [&] {
    std::size_t count = 0;
    for (const RecordedCall& call : r.log().Calls("OnJexobaseLog")) {
      if (call.As<LogLine>().line == refusal) ++count;
    }
    return count;
  };
  std::size_t refusals_at_once = 0;
  r.log().ReenterAt(row.first_call, [&] {
    const auto second = [&] {
      r.Init();
      refusals_at_once = refusals();
    };
    row.same_thread ? second() : OnAnotherThread(second);
  });
  r.Init();
  ASSERT_TRUE(r.log().Reentered()) << "Init made no call of " << row.first_call;
  EXPECT_EQ(refusals_at_once, 1u) << "the refused Init did not tell the host why, at once";
  EXPECT_EQ(refusals(), 1u);
  r.SignIn();
  EXPECT_TRUE(r.PumpUntil([&] { return r.SignedIn(); })) << "the first Init left the object down";
  r.Uninit();
}

INSTANTIATE_TEST_SUITE_P(
    EveryObjectAndThread, SecondInitDuringTheFirstTest,
    ::testing::Values(
        SecondInitRow{"Facade", &Make<FacadeRig>, "GetConfigStr", true, "Jexobase"},
        SecondInitRow{"Service", &Make<ServiceRig>, "GetConfigStr", true, "Service"},
        SecondInitRow{"Service", &Make<ServiceRig>, "GetConfigStr", false, "Service"},
        SecondInitRow{"Phone", &Make<PhoneRig>, "OnJexobaseLog", true, "phone::Runner"},
        SecondInitRow{"Phone", &Make<PhoneRig>, "OnJexobaseLog", false, "phone::Runner"}),
    [](const ::testing::TestParamInfo<SecondInitRow>& info) {
      return std::string(info.param.object) +
             (info.param.same_thread ? "OnTheSameThread" : "OnAnotherThread");
    });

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

// A signed-in service and an e-mail and a voicemail object it made, each
// initialised with an app of its own.
struct ServiceWithBothObjects {
  // Signs the service in and makes both objects.
  void Start() {
    ASSERT_TRUE(host.InitAndSignIn());
    email = host.service().CreateJxmailShared();
    voicemail = host.service().CreateVoicemailShared();
    ASSERT_NE(email, nullptr);
    ASSERT_NE(voicemail, nullptr);
    email->Init(&email_app, &host.secrets());
    ASSERT_TRUE(voicemail->Init(&voicemail_app).is_result());
  }

  ServiceTestHost host;
  RecordingJxmailApp email_app;
  RecordingVoicemailApp voicemail_app;
  std::shared_ptr<jxmail::IJxmail> email;
  std::shared_ptr<voicemail::IVoicemail> voicemail;
};

// The service's Uninit on the main thread takes its e-mail and voicemail
// objects down one by one; from the first line one of them hands its app,
// a host thread destroys the other (its last reference) and is waited for.
// Neither object may be reached once it is gone.
TEST(LifecycleFromAnotherThreadScenarioTest,
     AServiceObjectDestroyedByAHostThreadDuringTheServicesUninit) {
  ServiceWithBothObjects both;
  ASSERT_NO_FATAL_FAILURE(both.Start());
  ServiceTestHost& host = both.host;
  RecordingJxmailApp& email_app = both.email_app;
  RecordingVoicemailApp& voicemail_app = both.voicemail_app;
  std::shared_ptr<jxmail::IJxmail>& email = both.email;
  std::shared_ptr<voicemail::IVoicemail>& voicemail = both.voicemail;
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

// Runs `drop` at `point`: a failure when it did not come, or did not return.
::testing::AssertionResult DropAt(Rig& r, DropPoint point, const std::function<void()>& drop) {
  if (point == DropPoint::kDuringHeartbeat) {
    r.log().ReenterAt("OnJexobaseLog", [&] { OnAnotherThread(drop); });
    r.Heartbeat();
    if (!r.log().Reentered()) {
      return ::testing::AssertionFailure() << "Heartbeat handed the host no line";
    }
    return ::testing::AssertionSuccess();
  }
  if (!DropInsideAWebRequest(r, drop)) {
    return ::testing::AssertionFailure()
           << "the host's call that dropped the object did not return";
  }
  return ::testing::AssertionSuccess();
}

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
  ASSERT_TRUE(DropAt(r, row.point, drop));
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

// The same drops, watched on every host object: once the drop has
// returned, neither the dropped object's take-down (on whichever thread it
// runs) nor its workers reach the host's app, its secret store, its memory
// store or its web service.
TEST_P(DroppedWhileHeldTest, NoHostObjectIsReachedOnceDropped) {
  const DropRow row = GetParam();
  std::unique_ptr<Rig> rig = row.make();
  Rig& r = *rig;
  r.Init();
  std::size_t reach_when_dropped = 0;
  const auto drop = [&] {
    r.Drop(row.uninit_first);
    reach_when_dropped = r.HostReach();
  };
  ASSERT_TRUE(DropAt(r, row.point, drop));
  Reaper::AwaitIdle();
  EXPECT_EQ(r.HostReach(), reach_when_dropped)
      << "a host object was reached after the drop had returned";
}

// Two host threads beat at once, each many times: whatever the
// interleaving, the beats' shared state stays sound (ThreadSanitizer runs
// this row), the first summary line counts the one beat it reports, and
// the object stays up and signs in.
struct Made {
  const char* object;
  std::unique_ptr<Rig> (*make)();
};

const Made kEveryObject[] = {
    {"Facade", &Make<FacadeRig>}, {"Service", &Make<ServiceRig>}, {"Phone", &Make<PhoneRig>}};

std::string ObjectName(const ::testing::TestParamInfo<Made>& info) { return info.param.object; }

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
                         ::testing::ValuesIn(kEveryObject), ObjectName);

// An Uninit and an Init asked from a callback of the main thread wait for
// its outermost call (the Init is accepted at once). When their turn comes,
// another host thread is still inside a call of the object (in a callback
// of its sign-in), so the take-down stays pending and the Init cannot run:
// the host, told nothing else, must hear that the Init failed.
class QueuedInitTest : public ::testing::TestWithParam<Made> {};

TEST_P(QueuedInitTest, AQueuedInitThatCannotRunIsReportedToTheHost) {
  std::unique_ptr<Rig> rig = GetParam().make();
  Rig& r = *rig;
  r.Init();
  std::promise<void> other_inside;
  std::promise<void> release_other;
  std::thread other([&] {
    r.log().ReenterAt("OnJexobaseLog", [&] {
      other_inside.set_value();
      release_other.get_future().wait();
    });
    r.SignIn();
  });
  other_inside.get_future().wait();
  r.log().ReenterAt("OnJexobaseLog", [&] {
    r.Uninit();
    r.Init();
  });
  r.SignIn();
  ASSERT_TRUE(r.log().Reentered());
  release_other.set_value();
  other.join();
  std::size_t refusals = 0;
  for (const RecordedCall& call : r.log().Calls("OnJexobaseLog")) {
    if (call.As<LogLine>().line.find("error inside Init(): refused") != std::string::npos) {
      ++refusals;
    }
  }
  EXPECT_EQ(refusals, 1u) << "the Init the host was told had been accepted was dropped";
}

INSTANTIATE_TEST_SUITE_P(EveryObject, QueuedInitTest, ::testing::ValuesIn(kEveryObject),
                         ObjectName);

// A public call that hands the host a line while it runs, whatever it needs
// of its object: a host thread drops the object from that line (its last
// reference, after an Uninit for the facade) and is waited for. The call
// holds the object's life: the destroy returns at once, the object is freed
// only once the call has returned (ASan watches), and nothing reaches the
// host once the destroy has returned.
class CalledObject {
 public:
  virtual ~CalledObject() = default;
  // The log of the app the call hands its line to.
  virtual CallLog& log() = 0;
  virtual void Call() = 0;
  virtual void Drop() = 0;
};

class CalledFacade : public CalledObject {
 public:
  explicit CalledFacade(void (*call)(IJexobase&)) : call_(call) {
    EXPECT_TRUE(host_.Init());
    facade_ = &host_.jexobase();
  }
  CallLog& log() override { return host_.app().log(); }
  void Call() override { call_(*facade_); }
  void Drop() override { host_.Restart(); }

 private:
  void (*call_)(IJexobase&);
  JexobaseTestHost host_;
  IJexobase* facade_ = nullptr;
};

class CalledPhone : public CalledObject {
 public:
  explicit CalledPhone(void (*call)(IJexoPhone&)) : call_(call) {
    host_.Init();
    phone_ = &host_.phone();
  }
  CallLog& log() override { return host_.app().log(); }
  void Call() override { call_(*phone_); }
  void Drop() override {
    host_.phone().Uninit();
    host_.Drop();
  }

 private:
  void (*call_)(IJexoPhone&);
  FakeKeyServer server_;
  PhoneTestHost host_{server_, UserID("phone-user"), "phone-hw"};
  IJexoPhone* phone_ = nullptr;
};

// An e-mail or voicemail object of a signed-in service, initialised. The
// drop is of the object, or, when `drop_service`, of the service (Uninit,
// then its last reference): the object lives on, its call still running.
template <typename Object, typename App>
class CalledServiceObject : public CalledObject {
 public:
  CalledServiceObject(void (*call)(Object&), bool drop_service)
      : call_(call), drop_service_(drop_service) {
    EXPECT_TRUE(host_.InitAndSignIn());
    if constexpr (std::is_same_v<Object, jxmail::IJxmail>) {
      object_ = host_.service().CreateJxmailShared();
      object_->Init(&app_, &host_.secrets());
    } else {
      object_ = host_.service().CreateVoicemailShared();
      EXPECT_TRUE(object_->Init(&app_).is_result());
    }
    called_ = object_.get();
  }
  CallLog& log() override { return app_.log(); }
  void Call() override { call_(*called_); }
  void Drop() override {
    if (!drop_service_) {
      object_.reset();
      return;
    }
    host_.service().Uninit();
    host_.Drop();
  }

 private:
  void (*call_)(Object&);
  const bool drop_service_;
  ServiceTestHost host_;
  App app_;
  std::shared_ptr<Object> object_;
  Object* called_ = nullptr;
};

using CalledEmail = CalledServiceObject<jxmail::IJxmail, RecordingJxmailApp>;
using CalledVoicemail = CalledServiceObject<voicemail::IVoicemail, RecordingVoicemailApp>;

struct CallRow {
  const char* call;
  std::unique_ptr<CalledObject> (*make)();
};

class DroppedDuringItsCallTest : public ::testing::TestWithParam<CallRow> {};

TEST_P(DroppedDuringItsCallTest, TheCallHoldsTheObjectAndTheHostHearsNothingAfter) {
  std::unique_ptr<CalledObject> object = GetParam().make();
  CalledObject& o = *object;
  std::size_t calls_when_dropped = 0;
  o.log().ReenterAt("OnJexobaseLog", [&] {
    OnAnotherThread([&] {
      o.Drop();
      calls_when_dropped = o.log().All().size();
    });
  });
  o.Call();
  ASSERT_TRUE(o.log().Reentered()) << "the call handed the host no line";
  Reaper::AwaitIdle();
  EXPECT_EQ(o.log().All().size(), calls_when_dropped)
      << "the host was called after the destroy had returned";
}

// The calls the rows make, each of the object its scene holds.
void Logout(IJexobase& f) { f.Logout(JexobaseTestHost::kUID, JexobaseTestHost::kHardwareID); }
void AskDeviceKey(IJexobase& f) {
  (void)f.GetHasDeviceKeyInSecretStore(JexobaseTestHost::kUID, JexobaseTestHost::kHardwareID);
}
void AskStrangerSignedIn(IJexobase& f) {
  (void)f.InitUserPersistentAuthComplete(UserID("stranger"));
}
void StartCall(IJexoPhone& p) { p.StartCall(UserID("partner"), "partner-hw", "session-1", true); }
void EndCall(IJexoPhone& p) { p.EndCall("no-such-session"); }
void ReceiveMessage(IJexoPhone& p) { p.OnRecvUserMessage("no-such-session", {1, 2, 3}); }
void AskSecurityCode(IJexoPhone& p) { (void)p.GetCallerSecurityCode("no-such-session"); }
template <typename Object>
void Beat(Object& o) {
  o.Heartbeat();
}
template <typename Object>
void Uninit(Object& o) {
  o.Uninit();
}
void SignEmailIn(jxmail::IJxmail& e) {
  e.InitUserPersistentAuth(ServiceTestHost::kUID, ServiceTestHost::kHardwareID, "access-token",
                           "key-server", ServiceTestHost::Options());
}
void SignVoicemailIn(voicemail::IVoicemail& v) {
  v.InitUserPersistentAuth(ServiceTestHost::Options());
}

// A scene of `Scene` whose Call makes `kCall`, built with `kArgs` after it.
template <typename Scene, auto kCall, auto... kArgs>
std::unique_ptr<CalledObject> MakeCalled() {
  return std::make_unique<Scene>(kCall, kArgs...);
}

std::string CallName(const ::testing::TestParamInfo<CallRow>& info) { return info.param.call; }

INSTANTIATE_TEST_SUITE_P(
    EveryCallThatHandsALine, DroppedDuringItsCallTest,
    ::testing::Values(
        CallRow{"FacadeLogout", &MakeCalled<CalledFacade, &Logout>},
        CallRow{"FacadeGetHasDeviceKeyInSecretStore", &MakeCalled<CalledFacade, &AskDeviceKey>},
        CallRow{"FacadeInitUserPersistentAuthCompleteOfAStranger",
                &MakeCalled<CalledFacade, &AskStrangerSignedIn>},
        CallRow{"EmailInitUserPersistentAuth", &MakeCalled<CalledEmail, &SignEmailIn, false>},
        CallRow{"VoicemailInitUserPersistentAuth",
                &MakeCalled<CalledVoicemail, &SignVoicemailIn, false>},
        CallRow{"PhoneStartCall", &MakeCalled<CalledPhone, &StartCall>},
        CallRow{"PhoneEndCall", &MakeCalled<CalledPhone, &EndCall>},
        CallRow{"PhoneOnRecvUserMessage", &MakeCalled<CalledPhone, &ReceiveMessage>},
        CallRow{"PhoneGetCallerSecurityCode", &MakeCalled<CalledPhone, &AskSecurityCode>},
        CallRow{"EmailHeartbeat", &MakeCalled<CalledEmail, &Beat<jxmail::IJxmail>, false>},
        CallRow{"VoicemailHeartbeat",
                &MakeCalled<CalledVoicemail, &Beat<voicemail::IVoicemail>, false>},
        CallRow{"EmailHeartbeatWhileTheServiceIsDropped",
                &MakeCalled<CalledEmail, &Beat<jxmail::IJxmail>, true>},
        CallRow{"VoicemailHeartbeatWhileTheServiceIsDropped",
                &MakeCalled<CalledVoicemail, &Beat<voicemail::IVoicemail>, true>}),
    CallName);

// The host drops the service (Uninit, then its last reference) and goes on
// using an e-mail or voicemail object it made: each call finds the object
// without its service and does nothing of it, and the object is destroyed
// soundly afterwards (ASan watches).
class UsedAfterItsServiceWentTest : public ::testing::TestWithParam<CallRow> {};

TEST_P(UsedAfterItsServiceWentTest, EachCallFindsNoService) {
  std::unique_ptr<CalledObject> object = GetParam().make();
  object->Drop();
  object->Call();
  Reaper::AwaitIdle();
}

INSTANTIATE_TEST_SUITE_P(
    EveryServiceObjectCall, UsedAfterItsServiceWentTest,
    ::testing::Values(
        CallRow{"EmailHeartbeat", &MakeCalled<CalledEmail, &Beat<jxmail::IJxmail>, true>},
        CallRow{"EmailInitUserPersistentAuth", &MakeCalled<CalledEmail, &SignEmailIn, true>},
        CallRow{"EmailUninit", &MakeCalled<CalledEmail, &Uninit<jxmail::IJxmail>, true>},
        CallRow{"VoicemailInitUserPersistentAuth",
                &MakeCalled<CalledVoicemail, &SignVoicemailIn, true>},
        CallRow{"VoicemailUninit",
                &MakeCalled<CalledVoicemail, &Uninit<voicemail::IVoicemail>, true>}),
    CallName);

// A host thread drops an object (its last release, alone or after an
// Uninit) from the first configuration read of the object's Init on the
// main thread, and is waited for. The Init holds the object: it is freed
// once the Init has returned, which answers that the object is down, and no
// host object is reached once the drop has returned.
// The operations `log` recorded from its `from`th call on, each after a
// space, a line with the line it handed.
std::string OpsSince(const CallLog& log, std::size_t from) {
  std::string ops;
  const std::vector<RecordedCall> all = log.All();
  for (std::size_t i = from; i < all.size(); ++i) {
    ops += " " + all[i].op;
    if (const auto* line = std::any_cast<LogLine>(&all[i].value)) ops += " (" + line->line + ")";
  }
  return ops;
}

struct ObjectDropRow {
  const char* object;
  std::unique_ptr<Rig> (*make)();
  // The first host call of the object's Init (DroppedDuringInitTest).
  const char* first_call;
  bool uninit_first;
};

// A drop of the rig's object (its last release, after an Uninit when
// `uninit_first`) by a host thread, armed at the next call of `op` on this
// thread, which waits for it there.
class ArmedDrop {
 public:
  ArmedDrop(Rig& r, const char* op, bool uninit_first) : r_(r) {
    r.log().ReenterAt(op, [this, uninit_first] {
      OnAnotherThread([this, uninit_first] {
        r_.Drop(uninit_first);
        reach_ = r_.HostReach();
        app_calls_ = r_.log().All().size();
      });
    });
  }
  bool Came() const { return r_.log().Reentered(); }
  // Once every reaper step has run: no host object was reached since the
  // drop returned.
  ::testing::AssertionResult SilentSince() const {
    Reaper::AwaitIdle();
    if (r_.HostReach() == reach_) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "a host object was reached after the drop had returned; the app heard:"
           << OpsSince(r_.log(), app_calls_);
  }

 private:
  Rig& r_;
  std::size_t reach_ = 0;
  std::size_t app_calls_ = 0;
};

std::string ObjectDropName(const ::testing::TestParamInfo<ObjectDropRow>& info) {
  return std::string(info.param.object) +
         (info.param.uninit_first ? "UninitThenRelease" : "ReleaseAlone");
}

class DroppedDuringInitTest : public ::testing::TestWithParam<ObjectDropRow> {};

TEST_P(DroppedDuringInitTest, FreedAfterTheInitAndSilentOnceDropped) {
  const ObjectDropRow row = GetParam();
  std::unique_ptr<Rig> rig = row.make();
  Rig& r = *rig;
  ArmedDrop drop(r, row.first_call, row.uninit_first);
  r.Init();
  ASSERT_TRUE(drop.Came()) << "Init made no call of " << row.first_call;
  EXPECT_TRUE(drop.SilentSince());
}

std::vector<ObjectDropRow> ObjectDropRows() {
  std::vector<ObjectDropRow> rows;
  for (bool uninit_first : {false, true}) {
    rows.push_back({"Facade", &Make<FacadeRig>, "GetConfigStr", uninit_first});
    rows.push_back({"Service", &Make<ServiceRig>, "GetConfigStr", uninit_first});
    rows.push_back({"Phone", &Make<PhoneRig>, "OnJexobaseLog", uninit_first});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryObject, DroppedDuringInitTest, ::testing::ValuesIn(ObjectDropRows()),
                         ObjectDropName);

// The same drop from the host's main thread itself, inside the first host
// call of the object's Init: the destroy returns at once, the object is
// freed once the Init has returned, and nothing of the Init (its start
// lines included) reaches the host once the drop has returned.
class DroppedFromInsideItsInitTest : public ::testing::TestWithParam<ObjectDropRow> {};

TEST_P(DroppedFromInsideItsInitTest, SilentOnceDropped) {
  const ObjectDropRow row = GetParam();
  std::unique_ptr<Rig> rig = row.make();
  Rig& r = *rig;
  std::size_t reach_when_dropped = 0;
  std::size_t app_calls_when_dropped = 0;
  r.log().ReenterAt(row.first_call, [&] {
    r.Drop(row.uninit_first);
    reach_when_dropped = r.HostReach();
    app_calls_when_dropped = r.log().All().size();
  });
  r.Init();
  ASSERT_TRUE(r.log().Reentered()) << "Init made no call of " << row.first_call;
  Reaper::AwaitIdle();
  EXPECT_EQ(r.HostReach(), reach_when_dropped)
      << "a host object was reached after the drop had returned; the app heard:"
      << OpsSince(r.log(), app_calls_when_dropped);
}

// An Uninit and an Init asked from a callback of the main thread's sign-in
// run once it returns; from the take-down's last line the main thread has a
// host thread drop the object, and goes on without waiting for it: the drop
// lands anywhere in the queued Init, also while it replaces what a destroy
// cuts off (its manager, its logger). Nothing runs on freed memory, and
// nothing is read while another thread writes it. Run many times, so that
// ThreadSanitizer sees the drop land inside the Init.
class DroppedAsAQueuedInitStartsTest : public ::testing::TestWithParam<Made> {};

// Runs `reenter` from the line of the take-down that ends it, on this thread.
void AtTheUninitEnd(CallLog& log, const std::function<void()>& reenter) {
  log.ReenterAt("OnJexobaseLog", [&log, reenter] {
    const std::optional<RecordedCall> line = log.Last("OnJexobaseLog");
    if (line && line->As<LogLine>().line.find("Uninit end.") != std::string::npos) {
      reenter();
      return;
    }
    AtTheUninitEnd(log, reenter);
  });
}

TEST_P(DroppedAsAQueuedInitStartsTest, TheDropIsSoundWhereverItLands) {
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::unique_ptr<Rig> rig = GetParam().make();
    Rig& r = *rig;
    r.Init();
    std::promise<void> go;
    std::thread dropping([&r, went = go.get_future()]() mutable {
      went.wait();
      r.Drop(/*uninit_first=*/false);
    });
    bool went = false;
    r.log().ReenterAt("OnJexobaseLog", [&] {
      r.Uninit();
      r.Init();
      AtTheUninitEnd(r.log(), [&] {
        went = true;
        go.set_value();
      });
    });
    r.SignIn();
    if (!went) go.set_value();
    dropping.join();
    Reaper::AwaitIdle();
    ASSERT_TRUE(went) << "round " << round << ": the take-down handed the host no last line";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryObject, DroppedAsAQueuedInitStartsTest,
                         ::testing::ValuesIn(kEveryObject), ObjectName);

// The main thread, in a callback of one object's sign-in, asks for that
// object's Uninit, then another object's, then the first one's Init: all wait
// for the sign-in to return. From the second take-down's last line, when the
// first object is down and its Init not yet begun, a host thread drops the
// first object and is waited for. The Init still queued holds the object:
// it is freed only after (ASan watches), the Init does not run, and nothing
// reaches the host once the drop has returned.
class DroppedBetweenItsQueuedStepsTest : public ::testing::TestWithParam<Made> {};

TEST_P(DroppedBetweenItsQueuedStepsTest, TheInitAfterItDoesNotRunAndTheHostHearsNothing) {
  std::unique_ptr<Rig> rig = GetParam().make();
  std::unique_ptr<Rig> other = GetParam().make();
  Rig& r = *rig;
  r.Init();
  other->Init();
  std::size_t reach_when_dropped = 0;
  std::size_t app_calls_when_dropped = 0;
  bool dropped = false;
  r.log().ReenterAt("OnJexobaseLog", [&] {
    r.Uninit();
    other->Uninit();
    r.Init();
    AtTheUninitEnd(other->log(), [&] {
      OnAnotherThread([&] {
        r.Drop(/*uninit_first=*/false);
        reach_when_dropped = r.HostReach();
        app_calls_when_dropped = r.log().All().size();
      });
      dropped = true;
    });
  });
  r.SignIn();
  ASSERT_TRUE(dropped) << "the other object's take-down handed its host no last line";
  Reaper::AwaitIdle();
  EXPECT_EQ(r.HostReach(), reach_when_dropped)
      << "a host object was reached after the drop had returned; the app heard:"
      << OpsSince(r.log(), app_calls_when_dropped);
}

INSTANTIATE_TEST_SUITE_P(EveryObject, DroppedFromInsideItsInitTest,
                         ::testing::ValuesIn(ObjectDropRows()), ObjectDropName);
INSTANTIATE_TEST_SUITE_P(EveryObject, DroppedBetweenItsQueuedStepsTest,
                         ::testing::ValuesIn(kEveryObject), ObjectName);

// A host thread drops a signed-in object (its last release, alone or after
// an Uninit) from the sign-in answer that the host's main loop hands the
// host, and is waited for: the rest of that turn of the loop, whatever is
// still queued for the host, reaches it no more once the drop has returned.
class DroppedAtTheSignInAnswerTest : public ::testing::TestWithParam<ObjectDropRow> {};

TEST_P(DroppedAtTheSignInAnswerTest, TheRestOfTheTurnReachesTheHostNoMore) {
  const ObjectDropRow row = GetParam();
  std::unique_ptr<Rig> rig = row.make();
  Rig& r = *rig;
  r.Init();
  ArmedDrop drop(r, "OnInitUserPersistentAuthEx", row.uninit_first);
  r.SignIn();
  ASSERT_TRUE(r.PumpUntil([&] { return drop.Came(); })) << "no sign-in answer came";
  EXPECT_TRUE(drop.SilentSince());
}

INSTANTIATE_TEST_SUITE_P(EveryObject, DroppedAtTheSignInAnswerTest,
                         ::testing::ValuesIn(ObjectDropRows()), ObjectDropName);

// Several hosts, each on a thread of its own playing its main thread, drop
// their facade or phone at once from inside a web request on one of the
// library's threads: the reaper takes them all down together, each freed
// once (ASan and LeakSanitizer watch), and none reaches its host after its
// drop returned. Each host is a device of its own: the process's posters
// take hosts of one device as sharing its secret store, so a second one
// would wait for the record write the first queued, which its host, busy
// dropping, never runs, and its sign-in would fail before any request.
TEST(LifecycleFromAnotherThreadScenarioTest, ManyObjectsReapedAtOnce) {
  std::vector<std::unique_ptr<Rig>> rigs;
  for (int i = 0; i < 3; ++i) {
    rigs.push_back(std::make_unique<FacadeRig>("facade-hw-" + std::to_string(i)));
    rigs.push_back(std::make_unique<PhoneRig>("phone-hw-" + std::to_string(i)));
  }
  std::vector<std::size_t> reach_when_dropped(rigs.size());
  std::vector<std::thread> hosts;
  for (std::size_t i = 0; i < rigs.size(); ++i) {
    hosts.emplace_back([&, i] {
      Rig& r = *rigs[i];
      r.Init();
      EXPECT_TRUE(DropInsideAWebRequest(r,
                                        [&] {
                                          r.Drop(/*uninit_first=*/true);
                                          reach_when_dropped[i] = r.HostReach();
                                        }))
          << "host " << i << ": the call that dropped the object did not return";
    });
  }
  for (std::thread& host : hosts) host.join();
  Reaper::AwaitIdle();
  for (std::size_t i = 0; i < rigs.size(); ++i) {
    EXPECT_EQ(rigs[i]->HostReach(), reach_when_dropped[i])
        << "host " << i << " was reached after its drop had returned";
  }
}

// An Uninit and an Init asked from a callback of the main thread's Heartbeat
// wait for its outermost call; the host then destroys the object (its last
// release), from that callback or from a host thread it waits for. Once the
// destroy has returned the host may free its app: the Init still queued must
// not start the object again, which would read the app's configuration and
// hand it lines.
enum class DestroyFrom { kTheSameCallback, kAHostThread };

struct QueuedInitDestroyRow {
  const char* object;
  std::unique_ptr<Rig> (*make)();
  DestroyFrom from;
};

class QueuedInitThenDestroyTest : public ::testing::TestWithParam<QueuedInitDestroyRow> {};

TEST_P(QueuedInitThenDestroyTest, TheQueuedInitReachesTheHostNoMore) {
  const QueuedInitDestroyRow row = GetParam();
  std::unique_ptr<Rig> rig = row.make();
  Rig& r = *rig;
  r.Init();
  std::size_t reach_when_destroyed = 0;
  std::size_t app_calls_when_destroyed = 0;
  r.log().ReenterAt("OnJexobaseLog", [&] {
    r.Uninit();
    r.Init();
    if (row.from == DestroyFrom::kTheSameCallback) {
      r.Drop(/*uninit_first=*/false);
    } else {
      OnAnotherThread([&] { r.Drop(/*uninit_first=*/false); });
    }
    reach_when_destroyed = r.HostReach();
    app_calls_when_destroyed = r.log().All().size();
  });
  r.Heartbeat();
  ASSERT_TRUE(r.log().Reentered()) << "Heartbeat handed the host no line";
  Reaper::AwaitIdle();
  EXPECT_EQ(r.HostReach(), reach_when_destroyed)
      << "a host object was reached after the destroy had returned; the app heard:"
      << OpsSince(r.log(), app_calls_when_destroyed);
}

std::vector<QueuedInitDestroyRow> QueuedInitDestroyRows() {
  std::vector<QueuedInitDestroyRow> rows;
  for (const Made& made : kEveryObject) {
    for (DestroyFrom from : {DestroyFrom::kTheSameCallback, DestroyFrom::kAHostThread}) {
      rows.push_back({made.object, made.make, from});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryObjectAndThread, QueuedInitThenDestroyTest,
                         ::testing::ValuesIn(QueuedInitDestroyRows()),
                         [](const ::testing::TestParamInfo<QueuedInitDestroyRow>& info) {
                           return std::string(info.param.object) +
                                  (info.param.from == DestroyFrom::kTheSameCallback
                                       ? "DestroyedFromTheSameCallback"
                                       : "DestroyedFromAHostThread");
                         });

// Init hands the host the facade's build lines once the facade counts as
// up, still inside Init. A host thread drops the facade (its last release,
// after an Uninit when the row says so) from the first line the host hears
// once the facade counts as up, and is waited for. Init is still running on
// the main thread: the facade must not be taken down or freed under it
// (ASan watches), and nothing reaches the host once the drop has returned.
class DroppedAtTheBuildLineTest : public ::testing::TestWithParam<bool> {};

TEST_P(DroppedAtTheBuildLineTest, InitStillHoldsTheFacadeOnceItCountsAsUp) {
  const bool uninit_first = GetParam();
  JexobaseTestHost host;
  IJexobase& facade = host.jexobase();
  std::size_t calls_when_dropped = 0;
  bool dropped = false;
  // Re-armed at each line until the facade counts as up.
  std::function<void()> at_line = [&] {
    if (!facade.IsInited()) {
      host.app().log().ReenterAt("OnJexobaseLog", at_line);
      return;
    }
    OnAnotherThread([&] {
      uninit_first ? host.Restart() : host.Drop();
      calls_when_dropped = host.app().log().All().size();
    });
    dropped = true;
  };
  host.app().log().ReenterAt("OnJexobaseLog", at_line);
  facade.Init(&host.app(), &host.secrets(), &host.memory());
  ASSERT_TRUE(dropped) << "Init handed the host no line once the facade counted as up";
  Reaper::AwaitIdle();
  EXPECT_EQ(host.app().log().All().size(), calls_when_dropped)
      << "the host was called after the drop had returned; it heard:"
      << OpsSince(host.app().log(), calls_when_dropped);
}

INSTANTIATE_TEST_SUITE_P(ReleaseAloneOrAfterUninit, DroppedAtTheBuildLineTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "UninitThenRelease" : "ReleaseAlone";
                         });

// A host thread is inside a call of an e-mail or voicemail object (its
// Heartbeat, at the line it hands the host, where it waits); meanwhile the
// main thread destroys the object (its last release: the destroy waits for
// that call), then takes the service down (Uninit, and its last release when
// the row says so). The object may be destroyed before the service, and its
// call may still run: the service's take-down must still take it down and
// detach it, so that when the call returns and the object is freed nothing
// reaches what the service freed (ASan watches), and its app hears nothing
// once the destroy has returned.
struct HeldObjectRow {
  const char* name;
  bool email;
  bool drop_service;
};

class DestroyedWhileHeldBeforeItsServiceTest : public ::testing::TestWithParam<HeldObjectRow> {};

template <typename Object, typename App>
void DestroyWhileHeldThenTakeTheServiceDown(bool drop_service) {
  ServiceTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  App app;
  std::shared_ptr<Object> object = StartedMailObject<Object>(host, app);
  ASSERT_NE(object, nullptr);
  Object* const held = object.get();
  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto ended = std::make_shared<std::promise<void>>();
  std::future<void> ended_now = ended->get_future();
  std::thread other([&, ended] {
    app.log().ReenterAt("OnJexobaseLog", [&] {
      inside.set_value();
      released.wait();
    });
    held->Heartbeat();
    ended->set_value();
  });
  if (inside.get_future().wait_for(testing_util::kHangLimit) != std::future_status::ready) {
    release.set_value();
    other.join();
    FAIL() << "Heartbeat handed the host no line";
  }
  object.reset();
  const std::size_t calls_when_destroyed = app.log().All().size();
  host.service().Uninit();
  if (drop_service) host.Drop();
  release.set_value();
  // Bounded, so that a late take-down stuck on what the service freed fails
  // the row instead of hanging the run (the stuck thread is left behind).
  if (ended_now.wait_for(testing_util::kHangLimit) != std::future_status::ready) {
    other.detach();
    FAIL() << "the held call, returning after its service went, did not end";
  }
  other.join();
  Reaper::AwaitIdle();
  EXPECT_EQ(app.log().All().size(), calls_when_destroyed)
      << "the object's app was called after its destroy had returned; it heard:"
      << OpsSince(app.log(), calls_when_destroyed);
}

TEST_P(DestroyedWhileHeldBeforeItsServiceTest, NothingReachesWhatTheServiceFreed) {
  const HeldObjectRow row = GetParam();
  if (row.email) {
    DestroyWhileHeldThenTakeTheServiceDown<jxmail::IJxmail, RecordingJxmailApp>(row.drop_service);
  } else {
    DestroyWhileHeldThenTakeTheServiceDown<voicemail::IVoicemail, RecordingVoicemailApp>(
        row.drop_service);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EmailAndVoicemail, DestroyedWhileHeldBeforeItsServiceTest,
    ::testing::Values(HeldObjectRow{"EmailThenServiceUninit", true, false},
                      HeldObjectRow{"EmailThenServiceUninitAndRelease", true, true},
                      HeldObjectRow{"VoicemailThenServiceUninit", false, false},
                      HeldObjectRow{"VoicemailThenServiceUninitAndRelease", false, true}),
    [](const ::testing::TestParamInfo<HeldObjectRow>& info) { return info.param.name; });

// The same, with the destroyed object's call nested in a call of the other
// mail object on that host thread (from the outer object's Heartbeat line):
// once the inner call has returned, its destroy waits only for the outer
// call. Another thread then takes the service down (and releases it) while
// the outer call still runs; the inner object, freed when that call
// returns, must not reach what the service freed, and its app hears nothing
// after its destroy returned.
struct NestedDestroyRow {
  // The public call the destroyed object's call is nested in.
  enum class Outer { kOtherMailObject, kFacade };

  const char* name;
  // The e-mail object's call is the one nested; else the voicemail's.
  bool email_inside;
  Outer outer;
  bool drop_service;
  // The service's Uninit from a host thread of its own, not the main one.
  bool uninit_on_host_thread;
};

void DestroyInsideAnOuterCallThenTakeTheServiceDown(const NestedDestroyRow& row) {
  ServiceWithBothObjects both;
  ASSERT_NO_FATAL_FAILURE(both.Start());
  JexobaseTestHost facade;
  const bool in_facade = row.outer == NestedDestroyRow::Outer::kFacade;
  if (in_facade) {
    ASSERT_TRUE(facade.Init());
  }
  CallLog& inner_log = row.email_inside ? both.email_app.log() : both.voicemail_app.log();
  CallLog& outer_log = in_facade          ? facade.app().log()
                       : row.email_inside ? both.voicemail_app.log()
                                          : both.email_app.log();
  const std::function<void()> inner_call = [&, email = both.email.get(),
                                            voicemail = both.voicemail.get()] {
    if (row.email_inside) {
      email->Heartbeat();
    } else {
      voicemail->Heartbeat();
    }
  };
  const std::function<void()> outer_call = [&, email = both.email.get(),
                                            voicemail = both.voicemail.get()] {
    if (in_facade) {
      facade.jexobase().Heartbeat();
    } else if (row.email_inside) {
      voicemail->Heartbeat();
    } else {
      email->Heartbeat();
    }
  };
  // Each step of the host thread is let through by the main thread in turn.
  std::promise<void> in_inner_call;
  std::promise<void> inner_call_may_return;
  std::promise<void> inner_call_returned;
  std::promise<void> outer_call_may_return;
  const auto ended = std::make_shared<std::promise<void>>();
  std::future<void> ended_now = ended->get_future();
  std::shared_future<void> may_return = inner_call_may_return.get_future().share();
  std::shared_future<void> outer_may_return = outer_call_may_return.get_future().share();
  std::thread other([&, ended] {
    outer_log.ReenterAt("OnJexobaseLog", [&] {
      inner_log.ReenterAt("OnJexobaseLog", [&] {
        in_inner_call.set_value();
        may_return.wait();
      });
      inner_call();
      inner_call_returned.set_value();
      outer_may_return.wait();
    });
    outer_call();
    ended->set_value();
  });
  const auto reached = [](std::promise<void>& step) {
    return step.get_future().wait_for(testing_util::kHangLimit) == std::future_status::ready;
  };
  bool came = reached(in_inner_call);
  if (row.email_inside) {
    both.email.reset();
  } else {
    both.voicemail.reset();
  }
  const std::size_t calls_when_destroyed = inner_log.All().size();
  inner_call_may_return.set_value();
  came = came && reached(inner_call_returned);
  if (row.uninit_on_host_thread) {
    OnAnotherThread([&] { both.host.service().Uninit(); });
  } else {
    both.host.service().Uninit();
  }
  if (row.drop_service) both.host.Drop();
  outer_call_may_return.set_value();
  // Bounded, so that a late take-down stuck on what the service freed fails
  // the row instead of hanging the run (the stuck thread is left behind).
  if (ended_now.wait_for(testing_util::kHangLimit) != std::future_status::ready) {
    other.detach();
    FAIL() << "the outer call, returning after the service went, did not end";
  }
  other.join();
  Reaper::AwaitIdle();
  EXPECT_TRUE(came) << "a Heartbeat handed its host no line";
  EXPECT_EQ(inner_log.All().size(), calls_when_destroyed)
      << "the object's app was called after its destroy had returned; it heard:"
      << OpsSince(inner_log, calls_when_destroyed);
}

// A host drops its object from inside a web request on one of the library's
// threads and ends the program as soon as the drop has returned, while the
// reaper's thread may still take the object down: the program ends cleanly,
// with no crash, no use after free and no leak report (ASan and
// LeakSanitizer watch the child that plays the host).
class ReapedAtTheProgramsEndTest : public ::testing::TestWithParam<Made> {};

TEST_P(ReapedAtTheProgramsEndTest, TheProgramEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto make = GetParam().make;
  EXPECT_EXIT(
      {
        std::unique_ptr<Rig> rig = make();
        Rig& r = *rig;
        r.Init();
        const bool dropped = DropInsideAWebRequest(
            r, [&] { r.Drop(/*uninit_first=*/true); }, /*await_reaper=*/false);
        std::exit(dropped ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(FacadeAndPhone, ReapedAtTheProgramsEndTest,
                         ::testing::Values(Made{"Facade", &Make<FacadeRig>},
                                           Made{"Phone", &Make<PhoneRig>}),
                         ObjectName);

constexpr NestedDestroyRow::Outer kMail = NestedDestroyRow::Outer::kOtherMailObject;
constexpr NestedDestroyRow::Outer kFacade = NestedDestroyRow::Outer::kFacade;

TEST(LifecycleFromAnotherThreadScenarioTest,
     AServiceObjectWhoseDestroyWaitsForAnOuterCallOutlivesItsService) {
  DestroyInsideAnOuterCallThenTakeTheServiceDown(
      NestedDestroyRow{"EmailInVoicemailThenServiceUninitAndRelease", true, kMail, true, false});
}

class DestroyedInsideAnOuterCallBeforeItsServiceTest
    : public ::testing::TestWithParam<NestedDestroyRow> {};

TEST_P(DestroyedInsideAnOuterCallBeforeItsServiceTest, NothingReachesWhatTheServiceFreed) {
  DestroyInsideAnOuterCallThenTakeTheServiceDown(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    EmailAndVoicemail, DestroyedInsideAnOuterCallBeforeItsServiceTest,
    ::testing::Values(
        NestedDestroyRow{"EmailInVoicemailThenServiceUninit", true, kMail, false, false},
        NestedDestroyRow{"VoicemailInEmailThenServiceUninit", false, kMail, false, false},
        NestedDestroyRow{"VoicemailInEmailThenServiceUninitAndRelease", false, kMail, true, false},
        NestedDestroyRow{"EmailInVoicemailThenUninitOnAHostThread", true, kMail, false, true},
        NestedDestroyRow{"EmailInVoicemailThenUninitOnAHostThreadAndRelease", true, kMail, true,
                         true},
        NestedDestroyRow{"VoicemailInEmailThenUninitOnAHostThreadAndRelease", false, kMail, true,
                         true},
        NestedDestroyRow{"EmailInFacadeThenServiceUninitAndRelease", true, kFacade, true, false},
        NestedDestroyRow{"VoicemailInFacadeThenServiceUninit", false, kFacade, false, false},
        NestedDestroyRow{"VoicemailInFacadeThenUninitOnAHostThreadAndRelease", false, kFacade, true,
                         true}),
    [](const ::testing::TestParamInfo<NestedDestroyRow>& info) { return info.param.name; });

}  // namespace
}  // namespace jexobase::testing
