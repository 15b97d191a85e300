// A host whose main thread is taking an entry object down (Uninit) while
// another of its threads makes a lifecycle call on the same object: an Init
// that brings it up again, or a second Uninit. The host may call from any
// thread at any moment. Whatever the order, nothing runs on freed memory
// (the tests run under ASan), a call's answer is the object's state once
// both calls are done, and an Uninit that has returned is followed by no
// host callback.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/meeting_desc.h"
#include "service/service.h"
#include "support/call_log.h"
#include "support/fake_key_server.h"
#include "support/fake_meeting_app.h"
#include "support/jexobase_test_host.h"
#include "support/phone_test_host.h"
#include "support/recording_app_common.h"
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

 private:
  const UserID kUser{"phone-user"};
  FakeKeyServer server_;
  PhoneTestHost host_{server_, kUser, "phone-hw"};
};

template <typename ObjectRig>
std::unique_ptr<Rig> Make() {
  return std::make_unique<ObjectRig>();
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

}  // namespace
}  // namespace jexobase::testing
