// A host that makes public calls from inside the library's callbacks: from a
// chosen callback of a chosen public call of each entry object, it
// releases the object, takes it down, takes it down and up again, queries
// it, makes another object or fails an Init. Whatever it asks, nothing runs
// on freed memory (the tests run under ASan), nothing deadlocks, and the
// object ends in the state the host asked for.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "api/i_jxmail.h"
#include "api/i_voicemail.h"
#include "api/jexo_app_config_str_typ.h"
#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "core/entry_call.h"
#include "core/frame_object_check.h"
#include "core/library_thread.h"
#include "core/reaper.h"
#include "core/take_down_budget.h"
#include "service/service.h"
#include "serviceuser/lent_service_user.h"
#include "serviceuser/service_user_object.h"
#include "support/before_host_call.h"
#include "support/call_log.h"
#include "support/facade_hub_participant.h"
#include "support/fake_key_server.h"
#include "support/fake_meeting_app.h"
#include "support/fake_web_service.h"
#include "support/heartbeat_pump.h"
#include "support/jexobase_test_host.h"
#include "support/meeting_hub.h"
#include "support/patience.h"
#include "support/peer_instance.h"
#include "support/phone_test_host.h"
#include "support/recording_app_common.h"
#include "support/recording_jxmail_app.h"
#include "support/recording_voicemail_app.h"
#include "support/reenter_at_line.h"
#include "support/service_holdings.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"
#include "support/started_mail_object.h"
#include "support/thread_count.h"
#include "support/thread_states.h"

namespace jexobase::testing {
namespace {

enum class Object { kFacade, kService, kPhone, kEmail, kVoicemail, kMeeting };
// The public call the host makes, and the callback of it that the host acts
// from: the first log line of a sign-in or of Uninit (the service's Uninit
// for the e-mail and voicemail objects, which it takes down), or a queued
// callback that Heartbeat delivers from the task queue.
enum class Point { kSignInLog, kUninitLog, kQueuedCallback };
enum class Call { kRelease, kUninit, kUninitInit, kQuery, kCreate, kFailingInit };

// The names of the values above, in their order, for the rows' names.
constexpr const char* kObjectNames[] = {"Facade", "Service",   "Phone",
                                        "Email",  "Voicemail", "Meeting"};
constexpr const char* kPointNames[] = {"SignInLog", "UninitLog", "QueuedCallback"};
constexpr const char* kCallNames[] = {"Release", "Uninit", "UninitInit",
                                      "Query",   "Create", "FailingInit"};

template <std::size_t N, typename Enum>
const char* Name(const char* const (&names)[N], Enum value) {
  return names[static_cast<std::size_t>(value)];
}

struct Row {
  Object object;
  Point point;
  Call call;
};

std::string RowName(const Row& row) {
  return std::string(Name(kObjectNames, row.object)) + "_" + Name(kPointNames, row.point) + "_" +
         Name(kCallNames, row.call);
}

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << RowName(row); }

// One entry object behind its test host, signed in, with what the table
// needs of it.
class Rig {
 public:
  virtual ~Rig() = default;
  // Where the object's callbacks are recorded.
  virtual CallLog& log() = 0;
  // Makes the outer public call of `point`; the armed call runs inside it.
  virtual void Outer(Point point) = 0;
  virtual void Release() = 0;
  virtual void Uninit() = 0;
  // False when the object says its Init failed.
  virtual bool Init() = 0;
  virtual bool Inited() = 0;
  // True when the object made another one.
  virtual bool Create() = 0;
  // Makes the host's configuration read fail, or work again.
  virtual void FailConfig(bool fail) = 0;
  // Turns the host's loop a few times.
  virtual void Pump() = 0;
  // Turns it until `done`; false when that did not come.
  virtual bool PumpUntil(const std::function<bool()>& done) = 0;
  // The app the object's sign-in answers reach.
  virtual RecordingAppCommon& answering() = 0;
  // What the host still holds of the object works, or is refused cleanly.
  virtual void UseKept() {}
  // Signs the object in again (the e-mail and voicemail objects).
  virtual void SignIn() {}
  // Destroys the object and makes it again, up and signed in, as a host
  // that starts afresh does; false when the rig cannot make it again.
  virtual bool Recreate() { return false; }
  // The secret-store records the object's host keeps for it.
  virtual std::size_t StoredRecords() = 0;
  // The files under its cache directory: none for a database in memory.
  virtual std::size_t CacheFiles() { return 0; }
  bool released = false;
};

constexpr int kTurns = 5;

// The host's reads of its cache directory fail, or answer `cache_dir` again.
void FailCacheDirReads(RecordingAppCommon& app, bool fail, const std::string& cache_dir) {
  if (fail) {
    app.ForgetConfigStr(JexoAppConfigStrTyp::CACHE_DIR);
  } else {
    app.SetConfigStr(JexoAppConfigStrTyp::CACHE_DIR, cache_dir);
  }
}

class FacadeRig : public Rig {
 public:
  FacadeRig() {
    EXPECT_TRUE(host_.InitAndSignIn());
    auto made = host_.jexobase().CreateMeeting(JexobaseTestHost::kUID, host_.hardware_id(),
                                               Desc("kept"), &meeting_app_);
    EXPECT_TRUE(made.is_result());
    if (!made.is_result()) return;
    kept_ = made.get_result();
  }
  CallLog& log() override { return host_.app().log(); }
  void Outer(Point point) override {
    IJexobase& facade = host_.jexobase();
    switch (point) {
      case Point::kSignInLog:
        facade.InitUserPersistentAuth(JexobaseTestHost::kUID, host_.hardware_id(),
                                      JexobaseTestHost::kAccessToken, host_.server().Address(), {});
        return;
      case Point::kUninitLog:
        facade.Uninit();
        return;
      case Point::kQueuedCallback:
        // An unknown user's meeting: the error reaches the host from the
        // queue of the next Heartbeat.
        (void)facade.CreateMeeting(UserID("nobody"), host_.hardware_id(), Desc("x"), &meeting_app_);
        facade.Heartbeat();
        return;
    }
  }
  void Release() override {
    host_.Restart();
    released = true;
  }
  bool Recreate() override {
    host_.Restart();
    return host_.InitAndSignIn();
  }
  std::size_t StoredRecords() override { return host_.secrets().size(); }
  void Uninit() override { host_.jexobase().Uninit(); }
  bool Init() override { return host_.Init(); }
  bool Inited() override { return host_.jexobase().IsInited(); }
  bool Create() override {
    auto made = host_.jexobase().CreateMeeting(JexobaseTestHost::kUID, host_.hardware_id(),
                                               Desc("made-inside"), &meeting_app_);
    if (!made.is_result()) return false;
    made_.push_back(made.get_result());
    return true;
  }
  void FailConfig(bool fail) override { FailCacheDirReads(host_.app(), fail, ":memory:"); }
  void Pump() override { host_.pump().Pump(kTurns); }
  bool PumpUntil(const std::function<bool()>& done) override {
    return host_.pump().PumpUntil(done);
  }
  RecordingAppCommon& answering() override { return host_.app(); }
  // The meetings kept over the host's calls work or are refused cleanly.
  void UseKept() override {
    if (kept_) (void)kept_->GetParticipantInfo();
    for (const auto& meeting : made_) meeting->Join(Me());
    host_.pump().Pump(kTurns);
  }

 protected:
  MeetingParticipant Me() const {
    return MeetingParticipant(MeetingUserID(std::vector<std::uint8_t>{7}), 1, host_.hardware_id(),
                              ParticipantProfile{"Alice", 0});
  }
  static MeetingDesc Desc(const std::string& id) {
    return MeetingDesc{"meeting-" + id, "instance-1", MeetingType::MASTER};
  }
  FakeMeetingApp meeting_app_;
  JexobaseTestHost host_;
  std::shared_ptr<IMeeting> kept_;
  std::vector<std::shared_ptr<IMeeting>> made_;
};

// A meeting of the facade, led by its own participant: the host acts from
// the first meeting value the meeting hands it, on the facade that made it.
class MeetingRig : public FacadeRig {
 public:
  CallLog& log() override { return meeting_app_.log(); }
  void Outer(Point) override {
    meeting_app_.log().RequirePublicCall();
    kept_->Join(Me());
    kept_->SetLeader(Me());
    host_.pump().PumpUntil([&] { return log().Reentered(); });
  }
  bool Inited() override {
    (void)kept_->GetParticipantInfo();
    return FacadeRig::Inited();
  }
};

class ServiceRig : public Rig {
 public:
  ServiceRig() { EXPECT_TRUE(host_.InitAndSignIn()); }
  CallLog& log() override { return host_.app().log(); }
  void Outer(Point point) override {
    switch (point) {
      case Point::kSignInLog:
        host_.SignIn();
        return;
      case Point::kUninitLog:
        host_.service().Uninit();
        return;
      case Point::kQueuedCallback:
        host_.SignIn();
        host_.PumpUntil([&] { return log().Reentered(); });
        return;
    }
  }
  void Release() override {
    host_.Drop();
    released = true;
  }
  void Uninit() override { host_.service().Uninit(); }
  bool PumpUntil(const std::function<bool()>& done) override { return host_.PumpUntil(done); }
  RecordingAppCommon& answering() override { return host_.app(); }
  // Asks whether the device is provisioned: answered with a line, then the
  // callback.
  void AskProvisioned() { host_.service().DeviceIsProvisioned("provisioned-1"); }
  bool Init() override {
    host_.Init();
    return true;
  }
  // Only an initialised service makes e-mail objects.
  bool Inited() override {
    (void)host_.service().GetJBDeviceID();
    return host_.service().CreateJxmailShared() != nullptr;
  }
  bool Create() override {
    made_ = host_.service().CreateJxmailShared();
    return made_ != nullptr;
  }
  void FailConfig(bool fail) override { FailCacheDirReads(host_.app(), fail, host_.cache_dir()); }
  void Pump() override {
    if (!released) host_.pump().Pump(kTurns);
  }
  std::size_t StoredRecords() override { return host_.secrets().size(); }
  std::size_t CacheFiles() override { return HoldingsOf(host_).files; }

 protected:
  ServiceTestHost host_;
  std::shared_ptr<jxmail::IJxmail> made_;
};

class PhoneRig : public Rig {
 public:
  PhoneRig() : host_(server_, UserID("phone-user"), "phone-hw") {
    EXPECT_TRUE(host_.InitAndSignIn());
  }
  CallLog& log() override { return host_.app().log(); }
  void Outer(Point point) override {
    switch (point) {
      case Point::kSignInLog:
        host_.SignIn();
        return;
      case Point::kUninitLog:
        host_.phone().Uninit();
        return;
      case Point::kQueuedCallback:
        host_.phone().Uninit();
        host_.Init();
        host_.SignIn();
        host_.PumpUntil([&] { return log().Reentered(); });
        return;
    }
  }
  void Release() override {
    host_.Drop();
    released = true;
  }
  bool Recreate() override {
    host_.Recreate();
    return host_.InitAndSignIn();
  }
  std::size_t StoredRecords() override { return host_.secrets().size(); }
  void Uninit() override { host_.phone().Uninit(); }
  bool Init() override {
    host_.Init();
    return true;
  }
  // Only an initialised phone says anything of a call it does not know.
  bool Inited() override {
    (void)host_.phone().InitUserPersistentAuthComplete(host_.uid());
    const std::size_t before = host_.app().log().All().size();
    host_.phone().EndCall("no-such-session");
    return host_.app().log().All().size() > before;
  }
  bool Create() override {
    host_.phone().StartCall(UserID("partner"), "partner-hw", "session-inside", true);
    return true;
  }
  void FailConfig(bool) override {}
  void Pump() override {
    if (!released) host_.pump().Pump(kTurns);
  }
  bool PumpUntil(const std::function<bool()>& done) override { return host_.PumpUntil(done); }
  RecordingAppCommon& answering() override { return host_.app(); }

 private:
  FakeKeyServer server_;
  PhoneTestHost host_;
};

// The e-mail and voicemail objects over a signed-in service.
template <typename Interface, typename App>
class MailRig : public ServiceRig {
 public:
  CallLog& log() override { return app_.log(); }
  void Outer(Point point) override {
    switch (point) {
      case Point::kSignInLog:
        signIn();
        return;
      case Point::kUninitLog:
        host_.service().Uninit();
        return;
      case Point::kQueuedCallback:
        signIn();
        host_.PumpUntil([&] { return log().Reentered(); });
        return;
    }
  }
  void Release() override {
    object_.reset();
    released = true;
  }
  void Uninit() override { object_->Uninit(); }
  // Signed in, which only an initialised object can be.
  bool Inited() override { return object_->InitUserPersistentAuthComplete(ServiceTestHost::kUID); }
  void FailConfig(bool fail) override { FailCacheDirReads(app_, fail, host_.cache_dir()); }
  void Pump() override { host_.pump().Pump(kTurns); }
  RecordingAppCommon& answering() override { return app_; }
  void SignIn() override { signIn(); }
  bool Recreate() override {
    object_.reset();
    make();
    initAndSignIn();
    return object_ != nullptr;
  }

 protected:
  virtual void signIn() = 0;
  // Makes the object on the service.
  virtual void make() = 0;
  // What the derived constructor calls once object_ is made.
  void initAndSignIn() {
    EXPECT_NE(object_, nullptr);
    if (!object_) return;
    app_.log().RequirePublicCall();
    Init();
    signIn();
    host_.pump().Pump(kTurns);
  }
  App app_;
  std::shared_ptr<Interface> object_;
};

class EmailRig : public MailRig<jxmail::IJxmail, RecordingJxmailApp> {
 public:
  EmailRig() {
    make();
    initAndSignIn();
  }
  bool Init() override {
    object_->Init(&app_, &host_.secrets());
    return true;
  }
  // Asks the key server about an address: answered with a line, then the
  // callback.
  void LookUp() { object_->HasIdentityByEmail("lookup-1", "bob@example.com"); }

 private:
  void signIn() override {
    object_->InitUserPersistentAuth(ServiceTestHost::kUID, ServiceTestHost::kHardwareID,
                                    ServiceTestHost::kAccessToken, host_.server().Address(),
                                    ServiceTestHost::Options());
  }
  void make() override { object_ = host_.service().CreateJxmailShared(); }
};

class VoicemailRig : public MailRig<voicemail::IVoicemail, RecordingVoicemailApp> {
 public:
  VoicemailRig() {
    make();
    initAndSignIn();
  }
  bool Init() override { return object_->Init(&app_).is_result(); }
  // Asks whether an empty request can be decrypted: answered with a line,
  // then the callback.
  void AskCanDecrypt() { object_->CanDecrypt("can-1", voicemail::CanDecryptRequest{}); }

 private:
  void signIn() override { object_->InitUserPersistentAuth(ServiceTestHost::Options()); }
  void make() override { object_ = host_.service().CreateVoicemailShared(); }
};

std::unique_ptr<Rig> MakeRig(Object object) {
  switch (object) {
    case Object::kFacade:
      return std::make_unique<FacadeRig>();
    case Object::kService:
      return std::make_unique<ServiceRig>();
    case Object::kPhone:
      return std::make_unique<PhoneRig>();
    case Object::kEmail:
      return std::make_unique<EmailRig>();
    case Object::kVoicemail:
      return std::make_unique<VoicemailRig>();
    case Object::kMeeting:
      return std::make_unique<MeetingRig>();
  }
  return nullptr;
}

// What the armed call does, and what the host may then expect of `rig`
// once the outer call has returned.
struct Outcome {
  bool init_accepted = false;
  bool inited_inside = false;
  bool created = false;
};

std::function<void()> MakeCall(Rig& rig, const Row& row, Outcome& outcome) {
  switch (row.call) {
    case Call::kRelease:
      return [&rig] { rig.Release(); };
    case Call::kUninit:
      return [&rig] { rig.Uninit(); };
    case Call::kUninitInit:
      return [&rig, &outcome] {
        rig.Uninit();
        outcome.init_accepted = rig.Init();
      };
    case Call::kQuery:
      return [&rig, &outcome] { outcome.inited_inside = rig.Inited(); };
    case Call::kCreate:
      return [&rig, &outcome] { outcome.created = rig.Create(); };
    case Call::kFailingInit:
      return [&rig] {
        rig.Uninit();
        rig.FailConfig(true);
        rig.Init();
      };
  }
  return nullptr;
}

const char* CallbackOf(const Row& row) {
  if (row.object == Object::kMeeting) return "SetMeetingValue";
  if (row.point != Point::kQueuedCallback) return "OnJexobaseLog";
  return row.object == Object::kFacade ? "OnJexobaseError" : "OnInitUserPersistentAuthEx";
}

class ReentrantHostTest : public ::testing::TestWithParam<Row> {};

TEST_P(ReentrantHostTest, ACallFromInsideACallbackTakesEffectOnceTheOuterCallReturns) {
  const Row row = GetParam();
  std::unique_ptr<Rig> rig = MakeRig(row.object);
  ASSERT_FALSE(::testing::Test::HasFailure()) << "the rig did not come up";
  Outcome outcome;
  rig->log().ReenterAt(CallbackOf(row), MakeCall(*rig, row, outcome));
  rig->Outer(row.point);
  ASSERT_TRUE(rig->log().Reentered()) << "no callback came";
  rig->Pump();
  if (rig->released) return;

  const bool mail = row.object == Object::kEmail || row.object == Object::kVoicemail;
  switch (row.call) {
    case Call::kUninit:
      EXPECT_FALSE(rig->Inited());
      break;
    case Call::kUninitInit:
      // The Init waited for the Uninit and was accepted; the object is up
      // (an e-mail or voicemail object, up again, is not signed in yet).
      EXPECT_TRUE(outcome.init_accepted);
      if (!mail) {
        EXPECT_TRUE(rig->Inited());
      }
      break;
    case Call::kQuery:
      // The query answered at once; a facade going down says so.
      if (row.object == Object::kFacade) {
        EXPECT_EQ(outcome.inited_inside, row.point != Point::kUninitLog);
      }
      break;
    case Call::kCreate:
      // A facade going down refuses the meeting, which would otherwise
      // outlive its retirement.
      if (row.object == Object::kFacade && row.point == Point::kUninitLog) {
        EXPECT_FALSE(outcome.created);
      }
      break;
    case Call::kFailingInit:
      // The phone reads no configuration in Init.
      if (row.object != Object::kPhone) {
        EXPECT_FALSE(rig->Inited());
      }
      rig->FailConfig(false);
      break;
    default:
      break;
  }
  rig->UseKept();
}

std::vector<Row> AllRows() {
  std::vector<Row> rows;
  for (Object object : {Object::kFacade, Object::kService, Object::kPhone, Object::kEmail,
                        Object::kVoicemail, Object::kMeeting}) {
    for (Point point : {Point::kSignInLog, Point::kUninitLog, Point::kQueuedCallback}) {
      // A meeting's callbacks come from the work its calls queue.
      if (object == Object::kMeeting && point != Point::kQueuedCallback) continue;
      for (Call call : {Call::kRelease, Call::kUninit, Call::kUninitInit, Call::kQuery,
                        Call::kCreate, Call::kFailingInit}) {
        rows.push_back({object, point, call});
      }
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryObjectPointAndCall, ReentrantHostTest, ::testing::ValuesIn(AllRows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return RowName(info.param);
                         });

// Several lifecycle calls of the facade asked from inside one callback
// take effect in the order asked, once the outer call has returned.
enum class Order { kUninitInitDestroy, kDestroyThenInitAFreshOne, kUninitInitUninit };
constexpr const char* kOrderNames[] = {"UninitInitDestroy", "DestroyThenInitAFreshOne",
                                       "UninitInitUninit"};

struct OrderRow {
  Object object;
  Point point;
  Order order;
};

class FacadeCallsInOneCallbackTest : public ::testing::TestWithParam<OrderRow> {};

TEST_P(FacadeCallsInOneCallbackTest, TakeEffectInTheOrderAsked) {
  const OrderRow row = GetParam();
  std::unique_ptr<Rig> rig = MakeRig(row.object);
  ASSERT_FALSE(::testing::Test::HasFailure()) << "the rig did not come up";
  bool init_accepted = false;
  rig->log().ReenterAt(CallbackOf({row.object, row.point, Call::kRelease}), [&] {
    switch (row.order) {
      case Order::kUninitInitDestroy:
        rig->Uninit();
        init_accepted = rig->Init();
        rig->Release();
        return;
      case Order::kDestroyThenInitAFreshOne:
        rig->Release();
        init_accepted = rig->Init();
        return;
      case Order::kUninitInitUninit:
        rig->Uninit();
        init_accepted = rig->Init();
        rig->Uninit();
        return;
    }
  });
  rig->Outer(row.point);
  ASSERT_TRUE(rig->log().Reentered()) << "no callback came";
  EXPECT_TRUE(init_accepted);
  rig->Pump();
  switch (row.order) {
    case Order::kUninitInitDestroy:
      // A fresh facade comes up after the one taken down.
      rig->Release();
      EXPECT_TRUE(rig->Init());
      break;
    case Order::kDestroyThenInitAFreshOne:
      EXPECT_TRUE(rig->Inited());
      break;
    case Order::kUninitInitUninit:
      EXPECT_FALSE(rig->Inited());
      // Only here is the facade that made the kept meetings still alive.
      rig->UseKept();
      break;
  }
}

std::vector<OrderRow> OrderRows() {
  std::vector<OrderRow> rows;
  for (Object object : {Object::kFacade, Object::kMeeting}) {
    for (Point point : {Point::kSignInLog, Point::kUninitLog, Point::kQueuedCallback}) {
      if (object == Object::kMeeting && point != Point::kQueuedCallback) continue;
      for (Order order : {Order::kUninitInitDestroy, Order::kDestroyThenInitAFreshOne,
                          Order::kUninitInitUninit}) {
        rows.push_back({object, point, order});
      }
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryPointAndOrder, FacadeCallsInOneCallbackTest,
                         ::testing::ValuesIn(OrderRows()),
                         [](const ::testing::TestParamInfo<OrderRow>& info) {
                           const OrderRow& row = info.param;
                           return std::string(Name(kObjectNames, row.object)) + "_" +
                                  Name(kPointNames, row.point) + "_" + Name(kOrderNames, row.order);
                         });

// A host keeps a meeting after destroying its facade and then asks it
// something, as it may ask a kept media crypto object: the meeting answers
// or refuses cleanly, and never reads what the facade freed. Asked on a
// thread of the host's own, so that a call that never returns fails the
// test (the program then ends, since that call may still run on freed
// memory).
class KeptMeetingTest : public ::testing::Test {
 protected:
  // A meeting of a signed-in facade, never joined, kept while the facade is
  // destroyed (and a fresh one made in its place); null when the rig failed.
  std::shared_ptr<IMeeting> KeepAMeetingAndDestroyTheFacade() {
    if (!host_.InitAndSignIn()) return nullptr;
    auto made = host_.jexobase().CreateMeeting(
        JexobaseTestHost::kUID, host_.hardware_id(),
        MeetingDesc{"meeting-k", "instance-1", MeetingType::MASTER}, &meeting_app_);
    if (!made.is_result()) return nullptr;
    std::shared_ptr<IMeeting> meeting = made.get_result();
    host_.Restart();
    return meeting;
  }

 private:
  FakeMeetingApp meeting_app_;
  JexobaseTestHost host_;
};

TEST_F(KeptMeetingTest, ACallOfAMeetingWhoseFacadeIsDestroyedAnswersOrRefuses) {
  const std::shared_ptr<IMeeting> meeting = KeepAMeetingAndDestroyTheFacade();
  ASSERT_NE(meeting, nullptr) << "the rig did not come up";
  auto answered = std::make_shared<std::promise<void>>();
  std::future<void> done = answered->get_future();
  std::thread([meeting, answered] {
    (void)meeting->GetParticipantInfo();
    (void)meeting->GetMeetingLeaderSecurityCode();
    answered->set_value();
  }).detach();
  if (done.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the kept meeting's call did not return: it waits on a lock of the freed "
                     "facade";
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

// The calls of a meeting kept after its facade is destroyed refuse with an
// error that says so, rather than with whatever the freed facade would give.
TEST_F(KeptMeetingTest, TheCallsOfAMeetingWhoseFacadeIsDestroyedRefuseSayingSo) {
  const std::shared_ptr<IMeeting> meeting = KeepAMeetingAndDestroyTheFacade();
  ASSERT_NE(meeting, nullptr) << "the rig did not come up";
  MeetingKey key;
  std::uint32_t generation = 0;
  std::uint64_t delay = 0;
  const auto error_of = [](const auto& answer) -> std::optional<ErrorDesc> {
    if (answer.is_result()) return std::nullopt;
    return answer.get_error();
  };
  const std::vector<std::pair<std::string, std::optional<ErrorDesc>>> answers = {
      {"GetMeetingLeaderSecurityCode", error_of(meeting->GetMeetingLeaderSecurityCode())},
      {"GetMeetingKey", error_of(meeting->GetMeetingKey(1))},
      {"GetLatestMeetingKeyGeneration", error_of(meeting->GetLatestMeetingKeyGeneration())},
      {"UnshareIDPAttestation", error_of(meeting->UnshareIDPAttestation())},
      {"ExtractMeetingKeyFromMCMMessage",
       error_of(meeting->ExtractMeetingKeyFromMCMMessage(key, generation, delay, "m"))},
  };
  for (const auto& [call, error] : answers) {
    ASSERT_TRUE(error.has_value()) << call << " answered";
    EXPECT_THAT(error->get_error_msg(), ::testing::HasSubstr("facade is destroyed")) << call;
  }
  std::string out;
  EXPECT_FALSE(meeting->DecryptForConfMgr(out, "a", "b", 0, 1, MeetingParticipant{}));
  EXPECT_TRUE(meeting->GetParticipantInfo().keyed.empty());
}

// A destroy from inside a callback returns at once, and the host may then
// free its app: from then on the object no longer calls it, even while the
// outer call it was asked from goes on until it returns.
class DestroyedFromACallbackTest : public ::testing::TestWithParam<Row> {};

TEST_P(DestroyedFromACallbackTest, TheHostHearsNothingOnceTheDestroyHasReturned) {
  const Row row = GetParam();
  std::unique_ptr<Rig> rig = MakeRig(row.object);
  ASSERT_FALSE(::testing::Test::HasFailure()) << "the rig did not come up";
  std::size_t calls_when_destroyed = 0;
  rig->log().ReenterAt(CallbackOf(row), [&] {
    rig->Release();
    calls_when_destroyed = rig->log().All().size();
  });
  rig->Outer(row.point);
  ASSERT_TRUE(rig->log().Reentered()) << "no callback came";
  std::vector<std::string> later;
  const std::vector<RecordedCall> all = rig->log().All();
  for (std::size_t i = calls_when_destroyed; i < all.size(); ++i) {
    std::string what = all[i].op;
    if (all[i].op == "OnJexobaseLog") what += ": " + all[i].As<LogLine>().line;
    later.push_back(what);
  }
  EXPECT_THAT(later, ::testing::IsEmpty()) << "the host was called after the destroy returned";
}

std::vector<Row> DestroyRows() {
  std::vector<Row> rows;
  for (Row row : AllRows()) {
    if (row.call == Call::kRelease) rows.push_back(row);
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryObjectAndPoint, DestroyedFromACallbackTest,
                         ::testing::ValuesIn(DestroyRows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return RowName(info.param);
                         });

// A host thread other than the one in an answer of the e-mail object
// releases the object last or takes it down, while the answer goes on
// beside it: that call returns only once the answer's task has ended, and
// the app hears nothing after it returned.
class MailBesideAnAnswerTest : public ::testing::TestWithParam<Call> {};

TEST_P(MailBesideAnAnswerTest, TheAppHearsNothingOnceTheCallHasReturned) {
  const Call call = GetParam();
  EmailRig rig;
  ASSERT_FALSE(::testing::Test::HasFailure()) << "the rig did not come up";
  std::atomic<std::size_t> calls_when_returned{0};
  std::atomic<bool> acted{false};
  std::future<void> other;
  ReenterAtLine(rig.log(), "is_result", [&] {
    other = AlongsideOnAnotherThread([&rig, &calls_when_returned, call] {
      if (call == Call::kRelease) {
        rig.Release();
      } else {
        rig.Uninit();
      }
      calls_when_returned = rig.log().All().size();
    });
    acted = true;
  });
  rig.LookUp();
  ASSERT_TRUE(rig.PumpUntil([&] { return acted.load(); })) << "no answer came";
  other.get();
  rig.Pump();
  std::vector<std::string> later;
  const std::vector<RecordedCall> all = rig.log().All();
  for (std::size_t i = calls_when_returned; i < all.size(); ++i) later.push_back(all[i].op);
  EXPECT_THAT(later, ::testing::IsEmpty()) << "the app was called after the call returned";
}

INSTANTIATE_TEST_SUITE_P(EmailReleaseAndUninit, MailBesideAnAnswerTest,
                         ::testing::Values(Call::kRelease, Call::kUninit),
                         [](const ::testing::TestParamInfo<Call>& info) {
                           return std::string(Name(kCallNames, info.param));
                         });

// A host that restarts an e-mail or voicemail object from a line of its
// sign-in and signs it in again there: that sign-in waits for the restart
// and is for the life it makes, as a sign-in of the service or the phone.
class MailSignInBehindARestartTest : public ::testing::TestWithParam<Object> {};

TEST_P(MailSignInBehindARestartTest, TheNewLifeIsSignedIn) {
  std::unique_ptr<Rig> rig = MakeRig(GetParam());
  ASSERT_FALSE(::testing::Test::HasFailure()) << "the rig did not come up";
  rig->log().ReenterAt("OnJexobaseLog", [&] {
    rig->Uninit();
    rig->Init();
    rig->SignIn();
  });
  rig->Outer(Point::kSignInLog);
  ASSERT_TRUE(rig->log().Reentered()) << "no line came";
  rig->Pump();
  EXPECT_TRUE(rig->Inited()) << "the sign-in asked behind the restart was lost";
}

INSTANTIATE_TEST_SUITE_P(EmailAndVoicemail, MailSignInBehindARestartTest,
                         ::testing::Values(Object::kEmail, Object::kVoicemail),
                         [](const ::testing::TestParamInfo<Object>& info) {
                           return std::string(Name(kObjectNames, info.param));
                         });

// A host call (a task's line, the first of its host calls; a configuration
// read; an error report) in which the host waits for another of its
// threads, which releases the object last or takes it down: that call
// returns once its wait for the host call runs out, and from then on none
// of the later calls (the answer, the secret-store read and its line, the
// lines of an Init) reaches the host.
struct WaitingLineRow {
  const char* name;
  Object object;
  Call call;
  // The host call the host waits in: its first line that holds `line` when
  // `op` is a line, else its first call of `op`; and what makes it (a
  // public call, then the host's loop).
  const char* op;
  const char* line;
  std::function<void(Rig&)> ask;
};

std::ostream& operator<<(std::ostream& out, const WaitingLineRow& row) { return out << row.name; }

constexpr const char* kLine = "OnJexobaseLog";

class WaitingInALineTest : public ::testing::TestWithParam<WaitingLineRow> {};

TEST_P(WaitingInALineTest, NothingOfTheTaskReachesTheHostOnceTheOtherThreadReturned) {
  const WaitingLineRow& row = GetParam();
  std::unique_ptr<Rig> rig = MakeRig(row.object);
  ASSERT_FALSE(::testing::Test::HasFailure()) << "the rig did not come up";
  std::size_t calls_when_returned = 0;
  const auto wait_for_the_other_thread = [&] {
    OnAnotherThread([&] {
      if (row.call == Call::kRelease) {
        rig->Release();
      } else {
        rig->Uninit();
      }
      calls_when_returned = rig->log().All().size();
    });
  };
  if (std::string(row.op) == kLine) {
    ReenterAtLine(rig->log(), row.line, wait_for_the_other_thread);
  } else {
    rig->log().ReenterAt(row.op, wait_for_the_other_thread);
  }
  row.ask(*rig);
  ASSERT_TRUE(rig->log().Reentered()) << "no " << row.op << " " << row.line << " came";
  std::vector<std::string> later;
  const std::vector<RecordedCall> all = rig->log().All();
  for (std::size_t i = calls_when_returned; i < all.size(); ++i) {
    std::string what = all[i].op;
    if (all[i].op == "OnJexobaseLog") what += ": " + all[i].As<LogLine>().line;
    later.push_back(what);
  }
  EXPECT_THAT(later, ::testing::IsEmpty()) << "the host was called after the other thread returned";
}

// The public call, then the host's loop until the line came.
template <typename R>
std::function<void(Rig&)> Asking(void (R::*ask)()) {
  return [ask](Rig& rig) {
    R& typed = static_cast<R&>(rig);
    (typed.*ask)();
    typed.PumpUntil([&] { return rig.log().Reentered(); });
  };
}

void SignInAgain(Rig& rig) { rig.Outer(Point::kQueuedCallback); }

// The error a facade's queued task reports, on the next Heartbeat.
void ReportAnError(Rig& rig) { rig.Outer(Point::kQueuedCallback); }

// Takes the object down and up again: the Init reads the host's
// configuration, then writes its lines.
void InitAgain(Rig& rig) {
  rig.Uninit();
  rig.Init();
  rig.Pump();
}

// The same with the configuration read failing: the Init's error path.
void InitAgainFailingItsRead(Rig& rig) {
  rig.Uninit();
  rig.FailConfig(true);
  rig.Init();
  rig.Pump();
}

std::vector<WaitingLineRow> WaitingLineRows() {
  const char* const answer = "is_result";
  const char* const read = "SecretStoreGetTask:";
  const char* const config = "GetConfigStr";
  const char* const error = "OnJexobaseError";
  return {
      {"Email_Answer_Release", Object::kEmail, Call::kRelease, kLine, answer,
       Asking(&EmailRig::LookUp)},
      {"Email_Answer_Uninit", Object::kEmail, Call::kUninit, kLine, answer,
       Asking(&EmailRig::LookUp)},
      {"Voicemail_Answer_Release", Object::kVoicemail, Call::kRelease, kLine, answer,
       Asking(&VoicemailRig::AskCanDecrypt)},
      {"Voicemail_Answer_Uninit", Object::kVoicemail, Call::kUninit, kLine, answer,
       Asking(&VoicemailRig::AskCanDecrypt)},
      {"Service_Answer_Release", Object::kService, Call::kRelease, kLine, answer,
       Asking(&ServiceRig::AskProvisioned)},
      {"Phone_SecretStoreRead_Release", Object::kPhone, Call::kRelease, kLine, read, SignInAgain},
      {"Facade_ErrorReport_Release", Object::kFacade, Call::kRelease, error, "", ReportAnError},
      {"Facade_ErrorReport_Uninit", Object::kFacade, Call::kUninit, error, "", ReportAnError},
      {"Facade_ConfigRead_Release", Object::kFacade, Call::kRelease, config, "", InitAgain},
      {"Facade_ConfigRead_Uninit", Object::kFacade, Call::kUninit, config, "", InitAgain},
      {"Facade_FailingConfigRead_Release", Object::kFacade, Call::kRelease, config, "",
       InitAgainFailingItsRead},
      {"Service_ConfigRead_Release", Object::kService, Call::kRelease, config, "", InitAgain},
      {"Service_FailingConfigRead_Uninit", Object::kService, Call::kUninit, config, "",
       InitAgainFailingItsRead},
      {"Email_ConfigRead_Release", Object::kEmail, Call::kRelease, config, "", InitAgain},
      // Variants: the other calls, objects and error paths of the same host
      // calls.
      {"Phone_SecretStoreRead_Uninit", Object::kPhone, Call::kUninit, kLine, read, SignInAgain},
      {"Service_ConfigRead_Uninit", Object::kService, Call::kUninit, config, "", InitAgain},
      {"Facade_FailingConfigRead_Uninit", Object::kFacade, Call::kUninit, config, "",
       InitAgainFailingItsRead},
      {"Email_ConfigRead_Uninit", Object::kEmail, Call::kUninit, config, "", InitAgain},
      {"Email_FailingConfigRead_Uninit", Object::kEmail, Call::kUninit, config, "",
       InitAgainFailingItsRead},
      {"Voicemail_ConfigRead_Release", Object::kVoicemail, Call::kRelease, config, "", InitAgain},
      {"Voicemail_ConfigRead_Uninit", Object::kVoicemail, Call::kUninit, config, "", InitAgain},
  };
}

INSTANTIATE_TEST_SUITE_P(EveryObjectAndHostCall, WaitingInALineTest,
                         ::testing::ValuesIn(WaitingLineRows()),
                         [](const ::testing::TestParamInfo<WaitingLineRow>& info) {
                           return std::string(info.param.name);
                         });

// A host drops its last reference to a meeting from a line that the
// meeting's own call hands it, as a host that ends the meeting on what it
// hears does: the release waits until that call has returned, as the last
// release of any entry object does.
struct MeetingCall {
  const char* name;
  std::function<void(IMeeting&, const MeetingParticipant&)> call;
};

// A signed-in facade and a meeting it made, not joined yet.
struct SignedInHostWithAMeeting {
  SignedInHostWithAMeeting() {
    EXPECT_TRUE(host.InitAndSignIn());
    auto made = host.jexobase().CreateMeeting(
        JexobaseTestHost::kUID, host.hardware_id(),
        MeetingDesc{"meeting-m", "instance-1", MeetingType::MASTER}, &meeting_app);
    EXPECT_TRUE(made.is_result());
    if (made.is_result()) meeting = made.get_result();
  }
  FakeMeetingApp meeting_app;
  JexobaseTestHost host;
  std::shared_ptr<IMeeting> meeting;
  const MeetingParticipant me{MeetingUserID(std::vector<std::uint8_t>{7}), 1, host.hardware_id(),
                              ParticipantProfile{"Alice", 0}};
};

class MeetingReleasedFromItsOwnCallTest : public ::testing::TestWithParam<MeetingCall> {};

TEST_P(MeetingReleasedFromItsOwnCallTest, TheReleaseWaitsUntilTheCallReturns) {
  SignedInHostWithAMeeting m;
  ASSERT_NE(m.meeting, nullptr);
  m.host.app().log().ReenterAt("OnJexobaseLog", [&] { m.meeting.reset(); });
  GetParam().call(*m.meeting, m.me);
  EXPECT_TRUE(m.host.app().log().Reentered()) << "the call handed the host no line";
  EXPECT_EQ(m.meeting, nullptr);
  m.host.pump().Pump(kTurns);
}

// The meeting's calls that hand the host a line.
const MeetingCall kMeetingCallsThatLog[] = {
    MeetingCall{"Join", [](IMeeting& m, const MeetingParticipant& me) { m.Join(me); }},
    MeetingCall{"Leave", [](IMeeting& m, const MeetingParticipant&) { m.Leave(); }},
    MeetingCall{"SetLeader", [](IMeeting& m, const MeetingParticipant& me) { m.SetLeader(me); }},
    MeetingCall{"SetLock", [](IMeeting& m, const MeetingParticipant&) { m.SetLock(true); }},
    MeetingCall{"SyncLockServerState",
                [](IMeeting& m, const MeetingParticipant&) { m.SyncLockServerState(true); }},
    MeetingCall{"OnParticipantJoin",
                [](IMeeting& m, const MeetingParticipant& me) { m.OnParticipantJoin(me); }},
    MeetingCall{"OnMeetingValueChanged",
                [](IMeeting& m, const MeetingParticipant&) {
                  m.OnMeetingValueChanged("some-key", std::vector<std::uint8_t>{1, 2, 3});
                }},
    MeetingCall{
        "OnMeetingValueDeleted",
        [](IMeeting& m, const MeetingParticipant&) { m.OnMeetingValueDeleted("some-key"); }},
    MeetingCall{"GetParticipantInfo",
                [](IMeeting& m, const MeetingParticipant&) { (void)m.GetParticipantInfo(); }},
};

INSTANTIATE_TEST_SUITE_P(EveryCallThatLogs, MeetingReleasedFromItsOwnCallTest,
                         ::testing::ValuesIn(kMeetingCallsThatLog),
                         [](const ::testing::TestParamInfo<MeetingCall>& info) {
                           return std::string(info.param.name);
                         });

// How a test host's loop turns until a condition holds.
template <typename Host>
auto HostPump(Host& host) {
  return [&host](const std::function<bool()>& done) { return host.PumpUntil(done); };
}

// The same for the facade's test host, which turns its loop through its pump.
auto FacadePump(JexobaseTestHost& host) {
  return [&host](const std::function<bool()>& done) { return host.pump().PumpUntil(done); };
}

// The host acts from the first web request that reaches it on one of the
// library's threads once `start` has run, outside every public call of the
// host's main thread: `act` runs there (a call from another thread, from
// inside a callback), and the host pumps with `pump_until` until it has
// returned. The web service answers as the key server throughout.
template <typename Host, typename PumpUntil>
bool ActFromTheFirstWebRequestOnALibraryThread(Host& host, std::function<void()> act,
                                               const std::function<void()>& start,
                                               PumpUntil pump_until) {
  // The handler may still run on the library's thread after this returns, so
  // it owns what it uses.
  struct Turn {
    std::atomic<bool> asked{false};
    std::atomic<bool> returned{false};
  };
  const auto turn = std::make_shared<Turn>();
  const FakeWebService::HTTPHandler key_server = host.server().AsHandler(&host.web());
  host.web().SetHTTPHandler(
      [turn, key_server, act = std::move(act)](const CurlyHTTPRequest& request) {
        if (!LibraryThread::Current() || turn->asked.exchange(true)) return key_server(request);
        act();
        FakeHTTPAnswer answer = key_server(request);
        turn->returned = true;
        return answer;
      });
  start();
  const bool ended = pump_until([&] { return turn->returned.load(); });
  host.web().SetHTTPHandler(key_server);
  return ended;
}

// The web requests of a sign-in reach the host on a library thread: the
// host takes the object down from the first (`uninit`).
template <typename Host, typename Uninit, typename PumpUntil>
bool UninitFromTheFirstWebRequestOfASignIn(Host& host, Uninit uninit, PumpUntil pump_until) {
  return ActFromTheFirstWebRequestOnALibraryThread(
      host, uninit, [&] { host.SignIn(); }, pump_until);
}

// The Uninit ends: the facade is down at once, and it comes up and signs in
// again.
TEST(ReentrantHostOnALibraryThreadTest, AnUninitFromAWebRequestOfASignInTakesTheFacadeDown) {
  JexobaseTestHost host;
  ASSERT_TRUE(host.Init());
  ASSERT_TRUE(UninitFromTheFirstWebRequestOfASignIn(
      host, [&] { host.jexobase().Uninit(); },
      [&](const std::function<bool()>& done) { return host.pump().PumpUntil(done); }))
      << "the Uninit made from the web request did not return";
  EXPECT_FALSE(host.jexobase().IsInited());

  ASSERT_TRUE(host.Init());
  host.SignIn();
  EXPECT_TRUE(host.PumpUntilAnswers(1));
}

// The same for the service.
TEST(ReentrantHostOnALibraryThreadTest, AnUninitFromAWebRequestOfASignInTakesTheServiceDown) {
  ServiceTestHost host;
  host.Init();
  ASSERT_TRUE(UninitFromTheFirstWebRequestOfASignIn(
      host, [&] { host.service().Uninit(); },
      [&](const std::function<bool()>& done) { return host.PumpUntil(done); }))
      << "the Uninit made from the web request did not return";
  EXPECT_TRUE(host.InitAndSignIn());
}

// The same for the phone.
TEST(ReentrantHostOnALibraryThreadTest, AnUninitFromAWebRequestOfASignInTakesThePhoneDown) {
  FakeKeyServer server;
  PhoneTestHost host(server, UserID("phone-user"), "phone-hw");
  host.Init();
  ASSERT_TRUE(UninitFromTheFirstWebRequestOfASignIn(
      host, [&] { host.phone().Uninit(); },
      [&](const std::function<bool()>& done) { return host.PumpUntil(done); }))
      << "the Uninit made from the web request did not return";
  EXPECT_TRUE(host.InitAndSignIn());
}

// From a web request of a sign-in, on a library thread, the host takes the
// object down and starts it again: the Init waits for the take-down, which
// the host's next call on a thread of its own carries out, and runs right
// after it; the host then signs in again and is answered.
template <typename Host, typename PumpUntil>
void RestartFromAWebRequestOfASignInThenSignIn(Host& host, const std::function<void()>& uninit,
                                               const std::function<void()>& init,
                                               PumpUntil pump_until) {
  init();
  ASSERT_TRUE(ActFromTheFirstWebRequestOnALibraryThread(
      host,
      [uninit, init] {
        uninit();
        init();
      },
      [&] { host.SignIn(); }, pump_until))
      << "the calls made from the web request did not return";
  host.pump().Pump(kTurns);
  const std::size_t answers = host.app().InitAnswers().size();
  host.SignIn();
  ASSERT_TRUE(host.PumpUntilAnswers(answers + 1))
      << "the Init asked after the pending Uninit was dropped";
  EXPECT_TRUE(host.app().InitAnswers().back().success);
}

// The e-mail object over a signed-in service, signed in itself.
struct SignedInEmail {
  SignedInEmail() {
    EXPECT_TRUE(host.InitAndSignIn());
    email = host.service().CreateJxmailShared();
    EXPECT_NE(email, nullptr);
    if (!email) return;
    Init();
    EXPECT_TRUE(SignIn()) << "the e-mail object did not sign in";
  }
  void Init() { email->Init(&app, &host.secrets()); }
  bool SignIn() {
    email->InitUserPersistentAuth(ServiceTestHost::kUID, ServiceTestHost::kHardwareID,
                                  ServiceTestHost::kAccessToken, host.server().Address(),
                                  ServiceTestHost::Options());
    return host.PumpUntil(
        [&] { return email->InitUserPersistentAuthComplete(ServiceTestHost::kUID); });
  }
  // Asks the key server about an address from the object's pool: a web
  // request on one of its threads.
  void LookUp() { email->HasIdentityByEmail("lookup-1", "bob@example.com"); }
  // The host acts from the lookup's first web request, on that thread.
  bool ActFromALookUp(std::function<void()> act) {
    return ActFromTheFirstWebRequestOnALibraryThread(
        host, std::move(act), [this] { LookUp(); },
        [this](const std::function<bool()>& done) { return PumpUntil(done); });
  }
  bool PumpUntil(const std::function<bool()>& done) { return host.PumpUntil(done); }

  ServiceTestHost host;
  RecordingJxmailApp app;
  std::shared_ptr<jxmail::IJxmail> email;
};

// The destroy asked on a library thread is carried out on the reaper's,
// which nothing joins: there the object's take-down runs in full, and every
// thread it started ends.
template <typename Host>
void SignedInThenDroppedOnALibraryThread(Host& host) {
  const std::size_t before = ThreadCount();
  ASSERT_TRUE(host.InitAndSignIn());
  OnALibraryThread([&host] { host.Drop(); });
  Reaper::AwaitIdle();
  EXPECT_LE(ThreadCountOnceAtMost(before), before)
      << "the take-down on the reaper's thread left threads of the object running";
}

// The service goes down while a call of a mail object is under way on one
// of the library's threads and outlasts the revocation's wait: the object's
// take-down then runs once that call has returned, on the reaper's thread,
// here from inside the last line of the service's Uninit. The reaper is one
// of the library's threads: nothing of the take-down reaches the object's
// host there (its lines and the answers its queue holds are the host's
// thread's to hear), and the service's Uninit, which cuts the host off, ends.
template <typename Object, typename App>
void TakenDownOnTheReaperAsTheServiceGoes() {
  ServiceTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  // The revocation's wait ends on the clock alone.
  host.UseManualClock();
  App app;
  const std::shared_ptr<Object> object = StartedMailObject<Object>(host, app);
  ASSERT_NE(object, nullptr);
  const std::shared_ptr<LentServiceUser> loan = host.impl().LentUser();
  ASSERT_NE(loan, nullptr);
  std::promise<void> in_call;
  std::promise<void> call_returns;
  std::thread library_thread([&lifecycle = dynamic_cast<ServiceUserObject&>(*object).lifecycle(),
                              &in_call, returns = call_returns.get_future()] {
    LibraryThread::MarkCurrent();
    const EntryCall call(lifecycle);
    in_call.set_value();
    returns.wait();
  });
  in_call.get_future().wait();
  std::size_t heard_before_the_take_down = 0;
  ReenterAtLine(host.app().log(), "Uninit end.", [&] {
    heard_before_the_take_down = app.log().All().size();
    call_returns.set_value();
    library_thread.join();
    Reaper::AwaitIdle();
  });
  std::atomic<bool> service_down{false};
  std::thread clock_turner([&] {
    while (!service_down) {
      if (loan->Waiting()) host.clock().Advance(TakeDownBudget::kWhole);
      std::this_thread::yield();
    }
  });
  host.service().Uninit();
  service_down = true;
  clock_turner.join();
  if (library_thread.joinable()) {
    call_returns.set_value();
    library_thread.join();
    FAIL() << "the service's Uninit wrote no last line";
  }
  EXPECT_EQ(app.log().All().size(), heard_before_the_take_down)
      << "the take-down on the reaper's thread reached the object's host there";
}

// A take-down and a restart asked on a library thread wait for the host's
// next call on a thread of its own; the host destroys the object before it
// makes one: the destroy takes the object down and drops the restart, and
// every thread the object started ends.
template <typename Host>
void RestartedOnALibraryThreadThenDestroyed(Host& host, const std::function<void()>& uninit) {
  const std::size_t before = ThreadCount();
  ASSERT_TRUE(host.InitAndSignIn());
  OnALibraryThread([&] {
    uninit();
    (void)host.Init();
  });
  host.Drop();
  Reaper::AwaitIdle();
  EXPECT_LE(ThreadCountOnceAtMost(before), before)
      << "the destroy behind a pending take-down left threads of the object running";
}

// A signed-in facade: `there` runs on one of the library's threads, then
// `here` on the host's own, each ending with a take-down; once the host's
// loop has turned, the facade is down, as last asked, and starts and signs
// in again.
void AskedOfASignedInFacadeThenDown(const std::function<void(JexobaseTestHost&)>& there,
                                    const std::function<void(JexobaseTestHost&)>& here) {
  JexobaseTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  OnALibraryThread([&] { there(host); });
  here(host);
  host.pump().Pump(kTurns);
  EXPECT_FALSE(host.jexobase().IsInited()) << "the last Uninit asked was lost";
  EXPECT_TRUE(host.InitAndSignIn());
}

// A signed-in facade and a meeting it made, joined and led by its own
// participant.
struct LedMeeting : SignedInHostWithAMeeting {
  LedMeeting() {
    if (!meeting) return;
    meeting->Join(me);
    meeting->SetLeader(me);
    host.pump().Pump(kTurns);
  }
};

// The host leaves its meeting on a library thread and then lets go of it
// (`release`, from a thread of its own): the facade's next Heartbeat carries
// the Leave out, and the meeting, left for good, is freed.
void LeftOnALibraryThreadThenReleased(
    const std::function<void(std::shared_ptr<IMeeting>&)>& release) {
  LedMeeting m;
  ASSERT_NE(m.meeting, nullptr);
  const std::weak_ptr<IMeeting> held = m.meeting;
  OnALibraryThread([&m] { m.meeting->Leave(); });
  release(m.meeting);
  m.host.pump().Pump(kTurns);
  EXPECT_TRUE(held.expired()) << "the meeting was never left";
}

// The errors the host was told of of a call that only the host's own
// thread may carry out, made on another: such a call is lost.
std::vector<std::string> OffTheMainThreadErrors(const RecordingAppCommon& app) {
  std::vector<std::string> texts;
  for (const ErrorDesc& error : app.Errors()) {
    if (error.printf().find("must be called from the main thread") != std::string::npos) {
      texts.push_back(error.printf());
    }
  }
  return texts;
}

// Each row plays a host that calls in from one of the library's threads (a
// web request): whatever it asks takes effect on the host's next call on a
// thread of its own, nothing but web requests reaches the host on the
// library's thread (the call log fails the test otherwise), no thread of
// the library joins itself (test builds fail the test), and the host's
// destroy that follows, on its own thread, ends.
struct LibraryThreadRow {
  const char* name;
  std::function<void()> run;
};

std::ostream& operator<<(std::ostream& out, const LibraryThreadRow& row) { return out << row.name; }

class FromALibraryThreadTest : public ::testing::TestWithParam<LibraryThreadRow> {};

TEST_P(FromALibraryThreadTest, TakesEffectOnTheHostsNextCallAndTheDestroyEnds) { GetParam().run(); }

const LibraryThreadRow kLibraryThreadRows[] = {
    {"Facade_UninitInit_SignIn",
     [] {
       JexobaseTestHost host;
       RestartFromAWebRequestOfASignInThenSignIn(
           host, [&] { host.jexobase().Uninit(); }, [&] { (void)host.Init(); },
           [&](const std::function<bool()>& done) { return host.pump().PumpUntil(done); });
     }},
    {"Service_UninitInit_SignIn",
     [] {
       ServiceTestHost host;
       RestartFromAWebRequestOfASignInThenSignIn(
           host, [&] { host.service().Uninit(); }, [&] { host.Init(); },
           [&](const std::function<bool()>& done) { return host.PumpUntil(done); });
     }},
    {"Phone_UninitInit_SignIn",
     [] {
       FakeKeyServer server;
       PhoneTestHost host(server, UserID("phone-user"), "phone-hw");
       RestartFromAWebRequestOfASignInThenSignIn(
           host, [&] { host.phone().Uninit(); }, [&] { host.Init(); },
           [&](const std::function<bool()>& done) { return host.PumpUntil(done); });
     }},
    {"Facade_Destroy",
     [] {
       JexobaseTestHost host;
       SignedInThenDroppedOnALibraryThread(host);
     }},
    {"Service_Destroy",
     [] {
       ServiceTestHost host;
       SignedInThenDroppedOnALibraryThread(host);
     }},
    {"Phone_Destroy",
     [] {
       FakeKeyServer server;
       PhoneTestHost host(server, UserID("phone-user"), "phone-hw");
       SignedInThenDroppedOnALibraryThread(host);
     }},
    // A Heartbeat made there leaves what it would hand the host (its line,
    // the queue's lines and answers) to the host's next one on its own
    // thread, and the object signs in as ever.
    {"Facade_Heartbeat",
     [] {
       JexobaseTestHost host;
       ASSERT_TRUE(host.Init());
       OnALibraryThread([&host] { host.jexobase().Heartbeat(); });
       host.SignIn();
       EXPECT_TRUE(host.PumpUntilAnswers(1)) << "the sign-in was not answered";
     }},
    {"Service_Heartbeat",
     [] {
       ServiceTestHost host;
       host.Init();
       OnALibraryThread([&host] { host.service().Heartbeat(); });
       host.SignIn();
       EXPECT_TRUE(host.PumpUntilAnswers(1)) << "the sign-in was not answered";
     }},
    {"Phone_Heartbeat",
     [] {
       FakeKeyServer server;
       PhoneTestHost host(server, UserID("phone-user"), "phone-hw");
       host.Init();
       OnALibraryThread([&host] { host.phone().Heartbeat(); });
       host.SignIn();
       EXPECT_TRUE(host.PumpUntilAnswers(1)) << "the sign-in was not answered";
     }},
    // A peer's frames handed in there (the first registers the calls the
    // peer may make, a later one may let idle peers' users go) wait for the
    // host's next call on a thread of its own: the peer is answered.
    {"Service_PeerFrames",
     [] {
       ServiceTestHost host;
       ASSERT_TRUE(host.InitAndSignIn());
       ServicePeerPipe pipe{host};
       pipe.HandFramesOnALibraryThread();
       PeerInstance& peer = pipe.AddPeer(7, ServiceTestHost::kUID, "hw-peer-7");
       EXPECT_NO_THROW(peer.SetInitUserArgs(
           peer.InitArgs(host.server().Address(), ServiceTestHost::kAccessToken)));
       EXPECT_NO_THROW((void)peer.GetInbox()) << "the peer's frames were lost";
     }},
    // An object that is down started from there (a host that makes its
    // objects on what a web request tells it) comes up at the host's next
    // call on a thread of its own, where its reads and lines reach the host.
    {"Facade_Init",
     [] {
       JexobaseTestHost host;
       OnALibraryThread([&host] { (void)host.Init(); });
       host.pump().Pump(kTurns);
       host.SignIn();
       EXPECT_TRUE(host.PumpUntilAnswers(1)) << "the facade did not come up";
     }},
    {"Service_Init",
     [] {
       ServiceTestHost host;
       OnALibraryThread([&host] { host.Init(); });
       host.pump().Pump(kTurns);
       host.SignIn();
       EXPECT_TRUE(host.PumpUntilAnswers(1)) << "the service did not come up";
     }},
    {"Phone_Init",
     [] {
       FakeKeyServer server;
       PhoneTestHost host(server, UserID("phone-user"), "phone-hw");
       OnALibraryThread([&host] { host.Init(); });
       host.pump().Pump(kTurns);
       host.SignIn();
       EXPECT_TRUE(host.PumpUntilAnswers(1)) << "the phone did not come up";
     }},
    // The host's next call that carries the start out comes from a second
    // host thread.
    {"Facade_Init_HeartbeatOnASecondHostThread",
     [] {
       JexobaseTestHost host;
       OnALibraryThread([&host] { (void)host.Init(); });
       std::future<void> late;
       ASSERT_TRUE(ReturnsOnAnotherThread([&host] { host.jexobase().Heartbeat(); }, late));
       EXPECT_TRUE(host.jexobase().IsInited()) << "the facade did not come up";
       host.SignIn();
       EXPECT_TRUE(host.PumpUntilAnswers(1)) << "the sign-in was not answered";
     }},
    // An Uninit asked there after the Init waits behind it: the object ends
    // down, as asked.
    {"Facade_Init_Uninit",
     [] {
       JexobaseTestHost host;
       OnALibraryThread([&host] {
         (void)host.Init();
         host.jexobase().Uninit();
       });
       host.pump().Pump(kTurns);
       EXPECT_FALSE(host.jexobase().IsInited()) << "the Uninit asked after the Init was lost";
     }},
    // A take-down, a restart and a take-down again, asked there of an
    // object that is up: the restart waits behind the first, and the last
    // behind the restart; the object ends down, as last asked.
    {"Facade_UninitInitUninit",
     [] {
       AskedOfASignedInFacadeThenDown(
           [](JexobaseTestHost& host) {
             host.jexobase().Uninit();
             (void)host.Init();
             host.jexobase().Uninit();
           },
           [](JexobaseTestHost&) {});
     }},
    {"Service_UninitInitUninit",
     [] {
       ServiceTestHost host;
       ASSERT_TRUE(host.InitAndSignIn());
       OnALibraryThread([&host] {
         host.service().Uninit();
         host.Init();
         host.service().Uninit();
       });
       host.pump().Pump(kTurns);
       EXPECT_EQ(host.service().CreateJxmailShared(), nullptr)
           << "the last Uninit asked there was lost";
       EXPECT_TRUE(host.InitAndSignIn());
     }},
    {"Phone_UninitInitUninit",
     [] {
       FakeKeyServer server;
       PhoneTestHost host(server, UserID("phone-user"), "phone-hw");
       ASSERT_TRUE(host.InitAndSignIn());
       OnALibraryThread([&host] {
         host.phone().Uninit();
         host.Init();
         host.phone().Uninit();
       });
       host.pump().Pump(kTurns);
       const std::size_t before = host.app().log().All().size();
       host.phone().EndCall("no-such-session");
       EXPECT_EQ(host.app().log().All().size(), before) << "the last Uninit asked there was lost";
       EXPECT_TRUE(host.InitAndSignIn());
     }},
    // Many take-downs and restarts asked there in turn, with no host call
    // between: no thread starts until the host's next call, which carries
    // them out in order, and the object ends up with the threads of one life.
    {"Facade_UninitInitManyTimes",
     [] {
       JexobaseTestHost host;
       ASSERT_TRUE(host.InitAndSignIn());
       host.pump().Pump(kTurns);
       const std::size_t threads = ThreadCount();
       OnALibraryThread([&host] {
         for (int i = 0; i < 12; ++i) {
           host.jexobase().Uninit();
           (void)host.Init();
         }
       });
       EXPECT_LE(ThreadCountOnceAtMost(threads), threads) << "threads started while pending";
       host.pump().Pump(kTurns);
       EXPECT_TRUE(host.jexobase().IsInited()) << "the last Init asked there was lost";
       EXPECT_LE(ThreadCountOnceAtMost(threads), threads) << "threads of earlier lives kept";
       EXPECT_TRUE(host.InitAndSignIn());
     }},
    // The last take-down asked by the host's own thread instead.
    {"Facade_UninitInit_UninitOnTheHostsThread",
     [] {
       AskedOfASignedInFacadeThenDown(
           [](JexobaseTestHost& host) {
             host.jexobase().Uninit();
             (void)host.Init();
           },
           [](JexobaseTestHost& host) { host.jexobase().Uninit(); });
     }},
    // The host's own thread asks an Init, or an Uninit, before any other
    // call: the start left there runs first, and the object ends as the
    // host's thread asked.
    {"Facade_Init_InitOnTheHostsThread",
     [] {
       JexobaseTestHost host;
       OnALibraryThread([&host] { (void)host.Init(); });
       EXPECT_TRUE(host.Init()) << "the host's Init was refused behind the start left for it";
       host.SignIn();
       EXPECT_TRUE(host.PumpUntilAnswers(1)) << "the sign-in was not answered";
     }},
    {"Facade_Init_UninitOnTheHostsThread",
     [] {
       JexobaseTestHost host;
       OnALibraryThread([&host] { (void)host.Init(); });
       host.jexobase().Uninit();
       host.pump().Pump(kTurns);
       EXPECT_FALSE(host.jexobase().IsInited()) << "the host's Uninit was lost";
       EXPECT_TRUE(host.InitAndSignIn());
     }},
    {"Email_Uninit_Destroy",
     [] {
       SignedInEmail mail;
       ASSERT_NE(mail.email, nullptr);
       ASSERT_TRUE(mail.ActFromALookUp([email = mail.email] { email->Uninit(); }))
           << "the Uninit made from the web request did not return";
       // The host's next call carries the take-down out.
       (void)mail.email->InitUserPersistentAuthComplete(ServiceTestHost::kUID);
       EXPECT_FALSE(mail.email->InitUserPersistentAuthComplete(ServiceTestHost::kUID));
       mail.email.reset();
       mail.host.pump().Pump(kTurns);
     }},
    // The take-down waits for the web request still out; meanwhile the
    // object already answers as one that is down.
    {"Email_Uninit_AnsweredDownWhileItsWebRequestIsOut",
     [] {
       SignedInEmail mail;
       ASSERT_NE(mail.email, nullptr);
       struct Hold {
         std::atomic<bool> uninit_returned{false};
         std::promise<void> release;
       };
       const auto hold = std::make_shared<Hold>();
       ASSERT_TRUE(ActFromTheFirstWebRequestOnALibraryThread(
           mail.host,
           [email = mail.email, hold, released = hold->release.get_future().share()] {
             email->Uninit();
             hold->uninit_returned = true;
             (void)released.wait_for(kPatience);
           },
           [&] { mail.LookUp(); },
           [&](const std::function<bool()>& done) {
             const bool asked = mail.PumpUntil([&] { return hold->uninit_returned.load(); });
             EXPECT_TRUE(asked) << "the Uninit made from the web request did not return";
             if (asked) {
               EXPECT_FALSE(mail.email->InitUserPersistentAuthComplete(ServiceTestHost::kUID))
                   << "signed in after an Uninit, while its take-down waits";
             }
             hold->release.set_value();
             return asked && mail.PumpUntil(done);
           }));
       (void)mail.email->InitUserPersistentAuthComplete(ServiceTestHost::kUID);
       EXPECT_FALSE(mail.email->InitUserPersistentAuthComplete(ServiceTestHost::kUID));
       mail.email.reset();
       mail.host.pump().Pump(kTurns);
     }},
    {"Email_UninitInit_SignIn_Destroy",
     [] {
       SignedInEmail mail;
       ASSERT_NE(mail.email, nullptr);
       ASSERT_TRUE(mail.ActFromALookUp([&mail] {
         mail.email->Uninit();
         mail.Init();
       })) << "the calls made from the web request did not return";
       // The host's next call carries the take-down out, and the Init after it.
       (void)mail.email->InitUserPersistentAuthComplete(ServiceTestHost::kUID);
       EXPECT_TRUE(mail.SignIn()) << "the Init asked after the pending Uninit was dropped";
       mail.email.reset();
       mail.host.pump().Pump(kTurns);
     }},
    // The host lets go of the object before its next call: the destroy
    // drops the Init left behind the take-down, and nothing of either
    // reaches the object's host.
    {"Email_UninitInit_Destroy",
     [] {
       SignedInEmail mail;
       ASSERT_NE(mail.email, nullptr);
       OnALibraryThread([&mail] {
         mail.email->Uninit();
         mail.Init();
       });
       mail.email.reset();
       const std::size_t heard = mail.app.log().All().size();
       Reaper::AwaitIdle();
       mail.host.pump().Pump(kTurns);
       EXPECT_EQ(mail.app.log().All().size(), heard)
           << "the e-mail object's host heard it after its destroy";
       EXPECT_TRUE(mail.host.service().CreateJxmailShared() != nullptr)
           << "the service went with the e-mail object";
     }},
    {"Email_Destroy",
     [] {
       SignedInEmail mail;
       ASSERT_NE(mail.email, nullptr);
       std::shared_ptr<jxmail::IJxmail> email = std::move(mail.email);
       // The last release on a library thread: the object is freed on a
       // thread of its own, which may join the pool.
       OnALibraryThread([&email] { email.reset(); });
       mail.host.pump().Pump(kTurns);
       Reaper::AwaitIdle();
     }},
    {"Email_TakenDownOnTheReaperAsTheServiceGoes",
     [] { TakenDownOnTheReaperAsTheServiceGoes<jxmail::IJxmail, RecordingJxmailApp>(); }},
    {"Voicemail_TakenDownOnTheReaperAsTheServiceGoes",
     [] { TakenDownOnTheReaperAsTheServiceGoes<voicemail::IVoicemail, RecordingVoicemailApp>(); }},
    {"Meeting_Leave",
     [] {
       LedMeeting m;
       ASSERT_NE(m.meeting, nullptr);
       OnALibraryThread([&m] { m.meeting->Leave(); });
       // The host's next call of the meeting leaves it first: a Leave
       // after it finds the meeting left.
       (void)m.meeting->GetParticipantInfo();
       m.meeting->Leave();
       EXPECT_GE(m.host.LogCount("not joined, skipping"), 1U)
           << "the Leave asked on the library's thread was not carried out";
       m.host.pump().Pump(kTurns);
     }},
    // The host lets go of the meeting and then of the facade, with no call
    // between that could carry the Leave out: the facade's destroy retires
    // the meeting, which is freed.
    {"Meeting_Leave_ReleasedThenFacadeDestroyed",
     [] {
       LedMeeting m;
       ASSERT_NE(m.meeting, nullptr);
       const std::weak_ptr<IMeeting> held = m.meeting;
       OnALibraryThread([&m] { m.meeting->Leave(); });
       m.meeting.reset();
       m.host.Drop();
       Reaper::AwaitIdle();
       EXPECT_TRUE(held.expired()) << "the meeting outlived its host's last reference";
     }},
    {"Meeting_Leave_ReleasedOnTheHostsThread",
     [] { LeftOnALibraryThreadThenReleased([](std::shared_ptr<IMeeting>& m) { m.reset(); }); }},
    {"Meeting_Leave_ReleasedOnASecondHostThread",
     [] {
       LeftOnALibraryThreadThenReleased(
           [](std::shared_ptr<IMeeting>& m) { OnAnotherThread([&m] { m.reset(); }); });
     }},
    // The meeting is left from a web request of a phone the host also
    // runs, on that phone's thread: the meeting's next call leaves it first.
    {"Meeting_LeaveFromAWebRequestOfAPhone",
     [] {
       LedMeeting m;
       ASSERT_NE(m.meeting, nullptr);
       FakeKeyServer server;
       PhoneTestHost phone(server, UserID("phone-user"), "phone-hw");
       phone.Init();
       ASSERT_TRUE(UninitFromTheFirstWebRequestOfASignIn(
           phone, [&m] { m.meeting->Leave(); }, HostPump(phone)))
           << "the Leave made from the web request did not return";
       (void)m.meeting->GetParticipantInfo();
       m.meeting->Leave();
       EXPECT_GE(m.host.LogCount("not joined, skipping"), 1U)
           << "the Leave asked on the phone's thread was not carried out";
       m.host.pump().Pump(kTurns);
       EXPECT_TRUE(phone.PumpUntil([&] {
         return phone.phone().InitUserPersistentAuthComplete(phone.uid());
       })) << "the phone's sign-in was lost";
     }},
    // The lock, too, is the host's thread's to change: asked there with a
    // Leave after it, both wait for the host's next call of the meeting and
    // run in the order asked, the lock while the meeting is still joined.
    {"Meeting_SetLock_Leave",
     [] {
       LedMeeting m;
       ASSERT_NE(m.meeting, nullptr);
       OnALibraryThread([&m] {
         m.meeting->SyncLockServerState(true);
         m.meeting->SetLock(true);
         m.meeting->Leave();
       });
       (void)m.meeting->GetParticipantInfo();
       m.meeting->Leave();
       EXPECT_GE(m.host.LogCount("not joined, skipping"), 1U)
           << "the Leave asked on the library's thread was not carried out";
       m.host.pump().Pump(kTurns);
       EXPECT_THAT(OffTheMainThreadErrors(m.host.app()), ::testing::IsEmpty())
           << "a lock call was lost to an error on the library's thread";
     }},
    {"Meeting_Leave_FacadeDestroy",
     [] {
       LedMeeting m;
       ASSERT_NE(m.meeting, nullptr);
       OnALibraryThread([&m] { m.meeting->Leave(); });
       // The facade's take-down retires the meeting, on the host's thread.
       m.host.Restart();
       m.host.pump().Pump(kTurns);
     }},
    {"Meeting_Leave_FacadeDropOnALibraryThread",
     [] {
       LedMeeting m;
       ASSERT_NE(m.meeting, nullptr);
       // The destroy asked there too goes on a thread of its own, whose
       // take-down retires the meeting left pending.
       OnALibraryThread([&m] { m.meeting->Leave(); });
       OnALibraryThread([&m] { m.host.Drop(); });
       Reaper::AwaitIdle();
       m.meeting.reset();
     }},
    {"Meeting_Leave_ReleasedOnALibraryThread",
     [] {
       LedMeeting m;
       ASSERT_NE(m.meeting, nullptr);
       // The host lets go of the meeting there as well: the facade's next
       // Heartbeat carries the Leave out, and the meeting, left for good,
       // is freed.
       const std::weak_ptr<IMeeting> held = m.meeting;
       OnALibraryThread([&m] {
         m.meeting->Leave();
         m.meeting.reset();
       });
       m.host.pump().Pump(kTurns);
       EXPECT_TRUE(held.expired()) << "the meeting was never left";
     }},
    // An Init asked twice behind the pending take-down: the first brings
    // the object up after it, the second finds it up.
    {"Facade_UninitInitInit_SignIn",
     [] {
       JexobaseTestHost host;
       RestartFromAWebRequestOfASignInThenSignIn(
           host, [&] { host.jexobase().Uninit(); },
           [&] {
             (void)host.Init();
             (void)host.Init();
           },
           [&](const std::function<bool()>& done) { return host.pump().PumpUntil(done); });
     }},
    // The Init asked behind the pending take-down fails (the host's
    // configuration no longer names a cache): the facade stays down, and
    // starts and signs in once the configuration is whole again.
    {"Facade_UninitFailingInit_InitAgain",
     [] {
       JexobaseTestHost host;
       ASSERT_TRUE(host.Init());
       ASSERT_TRUE(ActFromTheFirstWebRequestOnALibraryThread(
           host,
           [&host] {
             host.jexobase().Uninit();
             (void)host.Init();
           },
           [&host] {
             FailCacheDirReads(host.app(), true, ":memory:");
             host.SignIn();
           },
           FacadePump(host)))
           << "the calls made from the web request did not return";
       host.pump().Pump(kTurns);
       EXPECT_FALSE(host.jexobase().IsInited()) << "an Init with no cache brought the facade up";
       FailCacheDirReads(host.app(), false, ":memory:");
       EXPECT_TRUE(host.InitAndSignIn()) << "the failed Init left the facade unable to start";
     }},
    {"Facade_UninitInit_Destroy",
     [] {
       JexobaseTestHost host;
       RestartedOnALibraryThreadThenDestroyed(host, [&host] { host.jexobase().Uninit(); });
     }},
    {"Service_UninitInit_Destroy",
     [] {
       ServiceTestHost host;
       RestartedOnALibraryThreadThenDestroyed(host, [&host] { host.service().Uninit(); });
     }},
    {"Phone_UninitInit_Destroy",
     [] {
       FakeKeyServer server;
       PhoneTestHost host(server, UserID("phone-user"), "phone-hw");
       RestartedOnALibraryThreadThenDestroyed(host, [&host] { host.phone().Uninit(); });
     }},
    // From a web request of the facade's sign-in the host takes down a
    // phone it also runs, and the facade: each goes at its own host's next
    // call, and both come up and sign in again.
    {"Phone_Facade_UninitFromAWebRequestOfTheFacade",
     [] {
       FakeKeyServer server;
       PhoneTestHost phone(server, UserID("phone-user"), "phone-hw");
       ASSERT_TRUE(phone.InitAndSignIn());
       JexobaseTestHost host;
       ASSERT_TRUE(host.Init());
       ASSERT_TRUE(UninitFromTheFirstWebRequestOfASignIn(
           host,
           [&] {
             phone.phone().Uninit();
             host.jexobase().Uninit();
           },
           FacadePump(host)))
           << "the Uninits made from the web request did not return";
       EXPECT_TRUE(phone.PumpUntil([&] {
         return !phone.phone().InitUserPersistentAuthComplete(phone.uid());
       })) << "the phone stayed up";
       EXPECT_TRUE(phone.InitAndSignIn());
       EXPECT_TRUE(host.pump().PumpUntil([&] { return !host.jexobase().IsInited(); }))
           << "the facade stayed up";
       EXPECT_TRUE(host.InitAndSignIn());
     }},
    // From a web request of the e-mail object the host takes down the
    // object and the service it stands on: both go, and the service comes
    // up and signs in again.
    {"Email_Service_UninitFromAWebRequestOfTheMail",
     [] {
       SignedInEmail mail;
       ASSERT_NE(mail.email, nullptr);
       ASSERT_TRUE(mail.ActFromALookUp([&mail] {
         mail.email->Uninit();
         mail.host.service().Uninit();
       })) << "the Uninits made from the web request did not return";
       EXPECT_TRUE(mail.PumpUntil([&] {
         return !mail.email->InitUserPersistentAuthComplete(ServiceTestHost::kUID) &&
                mail.host.service().CreateJxmailShared() == nullptr;
       })) << "the e-mail object or the service stayed up";
       mail.email.reset();
       EXPECT_TRUE(mail.host.InitAndSignIn());
     }},
};

INSTANTIATE_TEST_SUITE_P(EveryObjectAndCall, FromALibraryThreadTest,
                         ::testing::ValuesIn(kLibraryThreadRows),
                         [](const ::testing::TestParamInfo<LibraryThreadRow>& info) {
                           return std::string(info.param.name);
                         });

// A restart asked on a library thread is left pending; the host's own Init
// behind it, asked from inside another facade's callback on the host's
// thread, asks for the take-down, and that ask waits for the thread's
// outermost call. Meanwhile a second host thread asks its own calls (`calls`,
// a letter each: U an Uninit, I an Init): the object ends as that thread
// last asked, whatever the ask waiting does once it runs.
struct AskWaitingRow {
  Object object;
  const char* calls;
};

std::ostream& operator<<(std::ostream& out, const AskWaitingRow& row) {
  return out << Name(kObjectNames, row.object) << "_" << row.calls;
}

class TakeDownAskedBesideASecondHostThreadTest : public ::testing::TestWithParam<AskWaitingRow> {};

TEST_P(TakeDownAskedBesideASecondHostThreadTest, TheObjectEndsAsThatThreadLastAsked) {
  const AskWaitingRow row = GetParam();
  std::unique_ptr<Rig> rig = MakeRig(row.object);
  ASSERT_FALSE(::testing::Test::HasFailure()) << "the rig did not come up";
  OnALibraryThread([&rig] {
    rig->Uninit();
    (void)rig->Init();
  });
  const std::string calls = row.calls;
  JexobaseTestHost other;
  ASSERT_TRUE(other.Init());
  other.app().log().ReenterAt("OnJexobaseLog", [&rig, &calls] {
    (void)rig->Init();
    std::thread second([&rig, &calls] {
      for (const char call : calls) {
        if (call == 'U') rig->Uninit();
        if (call == 'I') (void)rig->Init();
      }
    });
    second.join();
  });
  other.jexobase().Uninit();
  ASSERT_TRUE(other.app().log().Reentered()) << "no callback came";
  rig->Pump();
  EXPECT_EQ(rig->Inited(), calls.back() == 'I') << "the object is not as the host last asked";
  // Down, it comes up again.
  if (!rig->Inited()) {
    EXPECT_TRUE(rig->Init());
    rig->Pump();
    EXPECT_TRUE(rig->Inited()) << "the object did not come up again";
  }
}

std::vector<AskWaitingRow> AskWaitingRows() {
  std::vector<AskWaitingRow> rows;
  for (const Object object : {Object::kFacade, Object::kService, Object::kPhone}) {
    for (const char* calls : {"UI", "U", "UIU", "I", "IUI"}) rows.push_back({object, calls});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryObjectAndOrder, TakeDownAskedBesideASecondHostThreadTest,
                         ::testing::ValuesIn(AskWaitingRows()),
                         [](const ::testing::TestParamInfo<AskWaitingRow>& info) {
                           std::ostringstream name;
                           name << info.param;
                           return name.str();
                         });

// A host whose handler of the first web request on one of the library's
// threads once `start` has run waits there for another host thread of its
// own that takes the object down or destroys it (`act`): that call returns,
// for no take-down joins the thread waiting for it; the host's next call on
// a thread of its own carries the take-down out, and a destroy ends once the
// web request has returned. The host's loop turns (`pump_until`) until the
// request came, and stands still while the other thread acts.
template <typename Host, typename PumpUntil>
void WaitInTheFirstWebRequestFor(Host& host, std::function<void()> act,
                                 const std::function<void()>& start, PumpUntil pump_until) {
  // The handler owns what it uses: it ends on the library's thread.
  struct Wait {
    std::promise<void> came;
    std::promise<void> go;
    std::promise<void> ended;
    std::future<void> late;
    bool returned = false;
  };
  const auto wait = std::make_shared<Wait>();
  std::future<void> came = wait->came.get_future();
  std::future<void> ended = wait->ended.get_future();
  host.app().log().ReenterOnALibraryThreadAt(
      "WebServiceRequest", [wait, go = wait->go.get_future().share(), act = std::move(act)] {
        wait->came.set_value();
        if (go.wait_for(kPatience) == std::future_status::ready) {
          wait->returned = ReturnsOnAnotherThread(act, wait->late);
        }
        wait->ended.set_value();
      });
  start();
  const bool request_came = pump_until(
      [&] { return came.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  wait->go.set_value();
  ASSERT_TRUE(request_came) << "no web request reached the host on a library thread";
  // Within the handler's own bounded waits.
  ended.wait();
  EXPECT_TRUE(wait->returned) << "the other thread's call joined the thread waiting for it";
  if (wait->late.valid()) wait->late.wait();
}

// The same for the first web request of a sign-in.
template <typename Host, typename PumpUntil>
void WaitInTheFirstWebRequestOfASignInFor(Host& host, std::function<void()> act,
                                          PumpUntil pump_until) {
  WaitInTheFirstWebRequestFor(
      host, std::move(act), [&host] { host.SignIn(); }, pump_until);
}

// The other thread starts the object again behind its Uninit: the Init
// runs once the take-down has, on the host's next call, and the object
// signs in on that new life.
template <typename Host, typename PumpUntil>
void RestartedBesideAWaitingWebRequestThenSignedIn(Host& host, const std::function<void()>& uninit,
                                                   PumpUntil pump_until) {
  (void)host.Init();
  WaitInTheFirstWebRequestOfASignInFor(
      host,
      [&] {
        uninit();
        (void)host.Init();
      },
      pump_until);
  host.pump().Pump(kTurns);
  const std::size_t answers = host.app().InitAnswers().size();
  host.SignIn();
  ASSERT_TRUE(host.PumpUntilAnswers(answers + 1)) << "the Init asked behind the Uninit was lost";
  EXPECT_TRUE(host.app().InitAnswers().back().success);
}

struct WaitingWebRequestRow {
  const char* name;
  std::function<void()> run;
};

std::ostream& operator<<(std::ostream& out, const WaitingWebRequestRow& row) {
  return out << row.name;
}

class WebRequestWaitingForAnotherThreadTest
    : public ::testing::TestWithParam<WaitingWebRequestRow> {};

TEST_P(WebRequestWaitingForAnotherThreadTest, TheOtherThreadsCallReturnsAndTakesEffect) {
  GetParam().run();
}

// What the host has heard of the e-mail object: its app's calls and the
// web requests, which are all its own while the service is idle.
std::size_t HeardOf(SignedInEmail& mail) {
  return mail.app.log().All().size() + mail.host.app().log().Count("WebServiceRequest");
}

// The e-mail object's lookup sends its first web request from the object's
// worker, where the host waits for another thread of its own that `act`s on
// the object: once that call has returned, nothing of the object reaches
// the host, neither the lookup's later requests nor its answer.
void WaitInALookUpFor(SignedInEmail& mail, const std::function<void()>& act) {
  std::atomic<std::size_t> heard{0};
  WaitInTheFirstWebRequestFor(
      mail.host,
      [&] {
        act();
        heard = HeardOf(mail);
      },
      [&] { mail.LookUp(); }, HostPump(mail.host));
  Reaper::AwaitIdle();
  mail.host.pump().Pump(kTurns);
  EXPECT_EQ(HeardOf(mail), heard.load())
      << "the host heard the e-mail object after the other thread's call returned";
}

const WaitingWebRequestRow kWaitingWebRequestRows[] = {
    {"Service_Uninit",
     [] {
       ServiceTestHost host;
       host.Init();
       WaitInTheFirstWebRequestOfASignInFor(
           host, [&host] { host.service().Uninit(); }, HostPump(host));
       host.pump().Pump(kTurns);
       // Each call of the host's asks for the take-down, until the library's
       // thread has given its host call back.
       EXPECT_TRUE(host.PumpUntil([&] { return host.service().CreateJxmailShared() == nullptr; }))
           << "the service stayed up";
       EXPECT_TRUE(host.InitAndSignIn());
     }},
    {"Phone_Uninit",
     [] {
       FakeKeyServer server;
       PhoneTestHost host(server, UserID("phone-user"), "phone-hw");
       host.Init();
       WaitInTheFirstWebRequestOfASignInFor(
           host, [&host] { host.phone().Uninit(); }, HostPump(host));
       host.pump().Pump(kTurns);
       EXPECT_FALSE(host.phone().InitUserPersistentAuthComplete(host.uid()));
       EXPECT_TRUE(host.InitAndSignIn());
     }},
    {"Facade_Uninit",
     [] {
       JexobaseTestHost host;
       ASSERT_TRUE(host.Init());
       WaitInTheFirstWebRequestOfASignInFor(
           host, [&host] { host.jexobase().Uninit(); }, FacadePump(host));
       EXPECT_TRUE(host.pump().PumpUntil([&] { return !host.jexobase().IsInited(); }))
           << "the facade stayed up";
       EXPECT_TRUE(host.InitAndSignIn());
     }},
    {"Facade_UninitInit_SignIn",
     [] {
       JexobaseTestHost host;
       RestartedBesideAWaitingWebRequestThenSignedIn(
           host, [&host] { host.jexobase().Uninit(); }, FacadePump(host));
     }},
    {"Phone_UninitInit_SignIn",
     [] {
       FakeKeyServer server;
       PhoneTestHost host(server, UserID("phone-user"), "phone-hw");
       RestartedBesideAWaitingWebRequestThenSignedIn(
           host, [&host] { host.phone().Uninit(); }, HostPump(host));
     }},
    // The other thread's last release returns at once; the object goes once
    // the web request has given its host call back.
    {"Facade_Destroy",
     [] {
       JexobaseTestHost host;
       ASSERT_TRUE(host.Init());
       WaitInTheFirstWebRequestOfASignInFor(
           host, [&host] { host.Drop(); }, FacadePump(host));
       Reaper::AwaitIdle();
     }},
    {"Service_Destroy",
     [] {
       ServiceTestHost host;
       host.Init();
       WaitInTheFirstWebRequestOfASignInFor(
           host, [&host] { host.Drop(); }, HostPump(host));
       Reaper::AwaitIdle();
     }},
    {"Phone_Destroy",
     [] {
       FakeKeyServer server;
       PhoneTestHost host(server, UserID("phone-user"), "phone-hw");
       host.Init();
       WaitInTheFirstWebRequestOfASignInFor(
           host, [&host] { host.Drop(); }, HostPump(host));
       Reaper::AwaitIdle();
     }},
    {"Email_Uninit",
     [] {
       SignedInEmail mail;
       ASSERT_NE(mail.email, nullptr);
       WaitInALookUpFor(mail, [&mail] { mail.email->Uninit(); });
       // Each call of the host's asks for the take-down, until the library's
       // thread has given its host call back; the object then comes up and
       // signs in again.
       EXPECT_TRUE(mail.PumpUntil([&] {
         return !mail.email->InitUserPersistentAuthComplete(ServiceTestHost::kUID);
       })) << "the e-mail object stayed up";
       mail.Init();
       EXPECT_TRUE(mail.SignIn()) << "the e-mail object did not come up again";
     }},
    // The last reference is the other thread's: its release is the object's
    // destroy, which ends once the web request has returned.
    {"Email_LastRelease",
     [] {
       SignedInEmail mail;
       ASSERT_NE(mail.email, nullptr);
       WaitInALookUpFor(mail, [&mail] { mail.email.reset(); });
     }},
};

INSTANTIATE_TEST_SUITE_P(EveryObjectAndCall, WebRequestWaitingForAnotherThreadTest,
                         ::testing::ValuesIn(kWaitingWebRequestRows),
                         [](const ::testing::TestParamInfo<WaitingWebRequestRow>& info) {
                           return std::string(info.param.name);
                         });

// The phone's calls asked behind an Uninit, an Init and a sign-in that
// wait for the outermost public call are for the life those make: from a
// line of GetCallerSecurityCode the host restarts the phone, signs in and
// starts a call, which is active once the sign-in has ended, and a
// security-code query asked there answers as of a phone going down.
TEST(ReentrantHostPhoneCallsTest, ACallStartedBehindARestartIsOfTheNewLife) {
  FakeKeyServer server;
  PhoneTestHost host(server, UserID("phone-user"), "phone-hw");
  ASSERT_TRUE(host.InitAndSignIn());
  std::optional<ErrorOrResult<std::string>> code_inside;
  ReenterAtLine(host.app().log(), "failed to get security code", [&] {
    host.phone().Uninit();
    host.Init();
    host.SignIn();
    host.phone().StartCall(UserID("partner"), "partner-hw", "session-1", true);
    code_inside = host.phone().GetCallerSecurityCode("session-1");
  });
  const std::size_t answers = host.app().InitAnswers().size();
  (void)host.phone().GetCallerSecurityCode("no-such-session");
  ASSERT_TRUE(host.app().log().Reentered()) << "the query handed the host no such line";
  ASSERT_TRUE(code_inside.has_value());
  EXPECT_FALSE(code_inside->is_result());
  ASSERT_TRUE(host.PumpUntilAnswers(answers + 1)) << "the sign-in was not answered";
  // Ended by the take-down, the call would be unknown now.
  const std::size_t lines = host.LogCount("no active call");
  host.phone().EndCall("session-1");
  host.pump().Pump(kTurns);
  EXPECT_EQ(host.LogCount("no active call"), lines) << "the call ran on the life that went";
}

// The facade's sign-in, as the phone's and the service's: from the first
// line of a sign-in the host restarts the facade and signs in again there;
// that sign-in waits for the restart, is of the life it makes, and is
// answered.
TEST(ReentrantHostFacadeSignInTest, ASignInBehindARestartIsAnsweredOnTheNewLife) {
  JexobaseTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  host.app().log().ReenterAt("OnJexobaseLog", [&] {
    host.jexobase().Uninit();
    (void)host.Init();
    host.SignIn();
  });
  const std::size_t answers = host.app().InitAnswers().size();
  host.SignIn();
  ASSERT_TRUE(host.app().log().Reentered()) << "the sign-in handed the host no line";
  ASSERT_TRUE(host.PumpUntilAnswers(answers + 1)) << "the sign-in behind the restart was lost";
  EXPECT_TRUE(host.app().InitAnswers().back().success);
  EXPECT_TRUE(host.jexobase().IsInited());
}

// The host, from inside a callback, asks `query` on a host thread of its own
// and waits for it as long as a sound library may take to answer at once
// (kPatience): true when it was answered by then. A query not answered is
// kept in `late`, for the test to wait for once the callback has returned.
// Asked on the main thread, a query that is not answered here would never
// return.
bool AnsweredInTime(const std::function<void()>& query, std::future<void>& late) {
  std::future<void> answer = std::async(std::launch::async, query);
  if (answer.wait_for(kPatience) == std::future_status::ready) return true;
  late = std::move(answer);
  return false;
}

// A meeting may be made from inside the lines of another meeting's
// creation, which reach the host at once.
TEST(ReentrantHostLineTest, AMeetingMayBeMadeFromTheLinesOfAnotherMeetingsCreation) {
  FakeMeetingApp meeting_app;
  JexobaseTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  std::future<void> late;
  bool answered = true;
  std::shared_ptr<IMeeting> inner;
  ReenterAtLine(host.app().log(), "total meetings", [&] {
    answered = AnsweredInTime(
        [&] {
          auto made = host.jexobase().CreateMeeting(
              JexobaseTestHost::kUID, host.hardware_id(),
              MeetingDesc{"meeting-inner", "instance-1", MeetingType::MASTER}, &meeting_app);
          if (made.is_result()) inner = made.get_result();
        },
        late);
  });
  auto outer = host.jexobase().CreateMeeting(
      JexobaseTestHost::kUID, host.hardware_id(),
      MeetingDesc{"meeting-outer", "instance-1", MeetingType::MASTER}, &meeting_app);
  EXPECT_TRUE(host.app().log().Reentered()) << "the creation logged no meeting count";
  EXPECT_TRUE(answered) << "the creation held a lock across its line";
  if (late.valid()) late.wait();
  EXPECT_TRUE(outer.is_result());
  EXPECT_NE(inner, nullptr);
}

// A host hands in frames of its IPC peers from inside the lines that the
// service's handling of another peer's frame hands it (at once or from
// the next Heartbeat), and then takes the service down from there: every call answers in time, and
// the take-down waits for the outer call.
// From the last line of the facade's Uninit the host takes down a phone it
// also runs and lets go of the facade: the phone goes at once (none of its
// calls is under way), the facade once its Uninit has returned, and the
// phone comes up and signs in again.
TEST(ReentrantHostLineTest, TwoObjectsMayBeTakenDownFromTheLastLineOfOnesUninit) {
  FakeKeyServer server;
  PhoneTestHost phone(server, UserID("phone-user"), "phone-hw");
  ASSERT_TRUE(phone.InitAndSignIn());
  JexobaseTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  ReenterAtLine(host.app().log(), "Uninit end.", [&] {
    phone.phone().Uninit();
    host.Drop();
  });
  host.jexobase().Uninit();
  Reaper::AwaitIdle();
  EXPECT_FALSE(phone.phone().InitUserPersistentAuthComplete(phone.uid()))
      << "the phone stayed signed in";
  EXPECT_TRUE(phone.InitAndSignIn());
}

TEST(ReentrantHostIPCTest, FramesOfPeersMayBeHandedInFromTheLinesOfAnotherPeersFrame) {
  ServiceTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  std::future<void> late;
  bool answered = true;
  host.app().log().ReenterAt("OnJexobaseLog", [&] {
    answered = AnsweredInTime([&] { host.service().IncomingIPCMessage(8, "not a frame"); }, late);
    host.service().Uninit();
  });
  host.service().IncomingIPCMessage(7, "not a frame either");
  EXPECT_TRUE(host.PumpUntil([&] { return host.app().log().Reentered(); }))
      << "the frame handed the host no line";
  EXPECT_TRUE(answered) << "the frame's handling held a lock across its line";
  if (late.valid()) late.wait();
  host.pump().Pump(kTurns);
  EXPECT_EQ(host.service().CreateJxmailShared(), nullptr) << "the service is still up";
}

// A host signs its user in again from inside a line that a meeting's call
// hands it between two of the call's measurements, as a host that renews
// the user's token on what it hears does, on its main thread or on another
// host thread it waits for there: the call goes on measuring into what it
// started with, not into memory the new sign-in freed.
struct MeasuredCall {
  const char* name;
  // A line the call hands the host between its measurements.
  const char* line;
  std::function<void(IMeeting&, const MeetingParticipant&)> call;
};

const MeasuredCall kMeasuredCalls[] = {
    {"OnMeetingValueChanged", "BulletinBoardPost::tag",
     [](IMeeting& m, const MeetingParticipant&) {
       m.OnMeetingValueChanged("some-key", std::vector<std::uint8_t>{1, 2, 3});
     }},
    {"Leave", "MeetingInstrumenter::tag",
     [](IMeeting& m, const MeetingParticipant&) { m.Leave(); }},
};

// The call, and whether the host signs in again from another thread.
using SignInAgainRow = std::tuple<MeasuredCall, bool>;

class SignedInAgainInsideAMeetingsCallTest : public ::testing::TestWithParam<SignInAgainRow> {};

TEST_P(SignedInAgainInsideAMeetingsCallTest, TheCallGoesOnOverWhatItMeasuresInto) {
  const auto& [measured, from_another_thread] = GetParam();
  SignedInHostWithAMeeting m;
  ASSERT_NE(m.meeting, nullptr);
  JexobaseTestHost& host = m.host;
  if (std::string(measured.name) == "Leave") m.meeting->Join(m.me);
  const bool other_thread = from_another_thread;
  ReenterAtLine(host.app().log(), measured.line, [&host, other_thread] {
    if (other_thread) {
      std::thread([&host] { host.SignIn(); }).join();
    } else {
      host.SignIn();
    }
  });
  measured.call(*m.meeting, m.me);
  ASSERT_TRUE(host.app().log().Reentered()) << "the call handed the host no such line";
  EXPECT_TRUE(host.PumpUntilAnswers(2)) << "the second sign-in did not end";
  EXPECT_TRUE(host.jexobase().IsInited());
}

INSTANTIATE_TEST_SUITE_P(EveryCallThatMeasuresAndThread, SignedInAgainInsideAMeetingsCallTest,
                         ::testing::Combine(::testing::ValuesIn(kMeasuredCalls), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<SignInAgainRow>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_AnotherHostThread" : "_SameThread");
                         });

// A host signs the phone's user in again from inside a line that the
// phone's first sign-in hands it while it sets the user up, on its main
// thread or on another host thread it waits for there: the second sign-in
// is refused or runs whole, and the first goes on over what it made.
class PhoneSignedInInsideItsSignInTest : public ::testing::TestWithParam<bool> {};

TEST_P(PhoneSignedInInsideItsSignInTest, BothSignInsEndSound) {
  const bool from_another_thread = GetParam();
  FakeKeyServer server;
  PhoneTestHost host(server, UserID("phone-user"), "phone-hw");
  host.Init();
  ReenterAtLine(host.app().log(), "starting telemetry", [&host, from_another_thread] {
    if (from_another_thread) {
      std::thread([&host] { host.SignIn(); }).join();
    } else {
      host.SignIn();
    }
  });
  host.SignIn();
  ASSERT_TRUE(host.app().log().Reentered()) << "the sign-in handed the host no such line";
  EXPECT_TRUE(host.PumpUntil([&] {
    return host.phone().InitUserPersistentAuthComplete(host.uid());
  })) << "the phone did not sign in";
  host.phone().Uninit();
}

INSTANTIATE_TEST_SUITE_P(ByTheMainThreadOrAnother, PhoneSignedInInsideItsSignInTest,
                         ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AnotherHostThread" : "SameThread";
                         });

// A host that runs for long restarts an object round after round (Uninit,
// Init and a sign-in; or the Uninit on a second host thread while the main
// thread's loop runs), or destroys it and makes it again. Every round gives
// back what it took: after N rounds and after 4N more, the process's
// threads and descriptors are where the first round left them, and the
// host's thread holds no gate's pass.
enum class Round { kRestart, kRestartFromAnotherHostThread, kRestartFromALibraryThread, kRecreate };

struct LongRunRow {
  Object object;
  Round round;
};

std::ostream& operator<<(std::ostream& out, const LongRunRow& row) {
  out << Name(kObjectNames, row.object);
  switch (row.round) {
    case Round::kRestart:
      return out << "_Restart";
    case Round::kRestartFromAnotherHostThread:
      return out << "_RestartFromAnotherHostThread";
    case Round::kRestartFromALibraryThread:
      return out << "_RestartFromALibraryThread";
    case Round::kRecreate:
      return out << "_Recreate";
  }
  return out;
}

void RunRound(Rig& rig, Round round) {
  const std::size_t answers = rig.answering().InitAnswers().size();
  switch (round) {
    case Round::kRestart:
      rig.Uninit();
      ASSERT_TRUE(rig.Init());
      rig.Outer(Point::kSignInLog);
      break;
    case Round::kRestartFromAnotherHostThread: {
      std::atomic<bool> ended{false};
      std::thread other([&] {
        rig.Uninit();
        ended = true;
      });
      const bool done = rig.PumpUntil([&] { return ended.load(); });
      other.join();
      ASSERT_TRUE(done) << "the other host thread's Uninit did not return";
      ASSERT_TRUE(rig.Init());
      rig.Outer(Point::kSignInLog);
      break;
    }
    case Round::kRestartFromALibraryThread: {
      // Both wait for the host's next call of the object on a thread of its
      // own: a sign-in from a second host thread, which runs behind them.
      OnALibraryThread([&rig] {
        rig.Uninit();
        (void)rig.Init();
      });
      OnAnotherThread([&rig] { rig.Outer(Point::kSignInLog); });
      break;
    }
    case Round::kRecreate:
      ASSERT_TRUE(rig.Recreate());
      break;
  }
  // A round ends once its sign-in is answered: before that, the work it
  // queued may not have run yet, nor the workers it starts begun.
  ASSERT_TRUE(rig.PumpUntil([&] { return rig.answering().InitAnswers().size() > answers; }))
      << "the round's sign-in was not answered";
  rig.Pump();
  Reaper::AwaitIdle();
}

constexpr std::size_t kLongRunRounds = 3;

// Makes the row's object and runs its first round; `measure` takes what it
// left, then N rounds and 4N more run, each batch followed by `compare`.
void RunLongRounds(const LongRunRow& row, const std::function<void(Rig&)>& measure,
                   const std::function<void(Rig&)>& compare) {
  const std::unique_ptr<Rig> rig = MakeRig(row.object);
  ASSERT_NO_FATAL_FAILURE(RunRound(*rig, row.round));
  measure(*rig);
  for (const std::size_t rounds : {kLongRunRounds, 4 * kLongRunRounds}) {
    for (std::size_t i = 0; i < rounds; ++i) ASSERT_NO_FATAL_FAILURE(RunRound(*rig, row.round));
    SCOPED_TRACE(std::to_string(rounds) + " rounds more");
    compare(*rig);
  }
}

// Once the host's loop has had a turn and every other thread sleeps: a
// worker a round started may still be running the work the round queued,
// with what it holds meanwhile (a database's journal file while it writes,
// the Context it makes on its thread), and a line or task queued for the
// host holds its Context until the host's next turn. A count taken before
// may hold what the next one does not, or miss what it holds.
void Settle(Rig& rig) {
  rig.Pump();
  EXPECT_TRUE(WaitUntilOtherThreadsAsleep(std::chrono::steady_clock::now() + kPatience))
      << "the library's threads did not settle";
}

class LongRunTest : public ::testing::TestWithParam<LongRunRow> {};

TEST_P(LongRunTest, EveryRoundGivesBackWhatTheFirstLeft) {
  std::size_t threads = 0;
  std::size_t descriptors = 0;
  RunLongRounds(
      GetParam(),
      [&](Rig& rig) {
        Settle(rig);
        threads = ThreadCount();
        descriptors = OpenDescriptorCount();
      },
      [&](Rig& rig) {
        Settle(rig);
        // At most: a thread still ending when the first count was taken (a
        // take-down the reaper carries out) may have ended since.
        EXPECT_LE(ThreadCountOnceAtMost(threads), threads);
        EXPECT_EQ(OpenDescriptorCount(), descriptors);
        EXPECT_FALSE(HoldsAnyPass());
      });
}

// The Contexts that name an object come back too, each count settled.
std::size_t SettledContextCount(Rig& rig) {
  Settle(rig);
  return FrameObjectRecordCount();
}

TEST_P(LongRunTest, EveryRoundGivesBackTheContextsItNamed) {
  std::size_t contexts = 0;
  RunLongRounds(
      GetParam(), [&](Rig& rig) { contexts = SettledContextCount(rig); },
      [&](Rig& rig) {
        EXPECT_LE(CountOnceAtMost([&] { return SettledContextCount(rig); }, contexts), contexts);
      });
}

// The host's secret-store records and the files under its cache directory
// come back too, each count settled.
TEST_P(LongRunTest, EveryRoundGivesBackTheRecordsAndFilesItStored) {
  std::size_t records = 0;
  std::size_t files = 0;
  RunLongRounds(
      GetParam(),
      [&](Rig& rig) {
        Settle(rig);
        records = rig.StoredRecords();
        files = rig.CacheFiles();
      },
      [&](Rig& rig) {
        Settle(rig);
        EXPECT_EQ(rig.StoredRecords(), records);
        EXPECT_EQ(rig.CacheFiles(), files);
      });
}

INSTANTIATE_TEST_SUITE_P(
    EveryObject, LongRunTest,
    ::testing::Values(
        LongRunRow{Object::kFacade, Round::kRestart}, LongRunRow{Object::kService, Round::kRestart},
        LongRunRow{Object::kPhone, Round::kRestart}, LongRunRow{Object::kEmail, Round::kRestart},
        LongRunRow{Object::kVoicemail, Round::kRestart},
        LongRunRow{Object::kFacade, Round::kRestartFromAnotherHostThread},
        LongRunRow{Object::kService, Round::kRestartFromAnotherHostThread},
        LongRunRow{Object::kPhone, Round::kRestartFromAnotherHostThread},
        LongRunRow{Object::kEmail, Round::kRestartFromAnotherHostThread},
        LongRunRow{Object::kVoicemail, Round::kRestartFromAnotherHostThread},
        LongRunRow{Object::kFacade, Round::kRestartFromALibraryThread},
        LongRunRow{Object::kService, Round::kRestartFromALibraryThread},
        LongRunRow{Object::kPhone, Round::kRestartFromALibraryThread},
        LongRunRow{Object::kEmail, Round::kRestartFromALibraryThread},
        LongRunRow{Object::kVoicemail, Round::kRestartFromALibraryThread},
        LongRunRow{Object::kFacade, Round::kRecreate}, LongRunRow{Object::kPhone, Round::kRecreate},
        LongRunRow{Object::kEmail, Round::kRecreate},
        LongRunRow{Object::kVoicemail, Round::kRecreate}),
    [](const ::testing::TestParamInfo<LongRunRow>& info) {
      std::ostringstream name;
      name << info.param;
      return name.str();
    });

// Each of the meeting's calls made on one of the library's threads, as
// Leave is, hands the host nothing there, and is carried out all the same
// (what only the host's thread may do, there): none is lost to an error
// there, and the host's loop on its own thread goes on.
class MeetingCallOnALibraryThreadTest : public ::testing::TestWithParam<MeetingCall> {};

TEST_P(MeetingCallOnALibraryThreadTest, ReachesTheHostOnlyOnItsOwnThread) {
  LedMeeting m;
  ASSERT_NE(m.meeting, nullptr);
  OnALibraryThread([&m] { GetParam().call(*m.meeting, m.me); });
  m.host.pump().Pump(kTurns);
  EXPECT_THAT(OffTheMainThreadErrors(m.host.app()), ::testing::IsEmpty())
      << "the call was lost to an error on the library's thread";
}

INSTANTIATE_TEST_SUITE_P(EveryCallThatLogs, MeetingCallOnALibraryThreadTest,
                         ::testing::ValuesIn(kMeetingCallsThatLog),
                         [](const ::testing::TestParamInfo<MeetingCall>& info) {
                           return std::string(info.param.name);
                         });

// A led meeting left on the host's thread while its work is still in hand
// (its key pack's post waits for an echo) ends that work with it: the host
// hears of no failure (no error, no abort, no refused write at the error
// level), and nothing is written to the meeting once the Leave returned.
TEST(LedMeetingLeftOnTheHostsThreadTest, ItsWorkEndsWithNoFailureAndNoLaterWrite) {
  LedMeeting m;
  ASSERT_NE(m.meeting, nullptr);
  m.meeting->Leave();
  const std::size_t written = m.meeting_app.log().Count("SetMeetingValue");
  m.host.pump().Pump(kTurns);
  std::vector<std::string> errors;
  for (const ErrorDesc& error : m.host.app().Errors()) errors.push_back(error.printf());
  EXPECT_THAT(errors, ::testing::IsEmpty());
  EXPECT_EQ(m.meeting_app.log().Count("OnMeetingAborted"), 0U);
  std::vector<std::string> error_lines;
  for (const LogLine& line : m.host.app().Logs()) {
    if (line.level == LogLevel_Error) error_lines.push_back(line.line);
  }
  EXPECT_THAT(error_lines, ::testing::IsEmpty());
  std::vector<std::string> later_writes;
  const std::vector<RecordedCall> writes = m.meeting_app.log().Calls("SetMeetingValue");
  for (std::size_t i = written; i < writes.size(); ++i) later_writes.push_back(writes[i].ids.at(0));
  EXPECT_THAT(later_writes, ::testing::IsEmpty())
      << "a meeting value was written after the Leave returned";
}

// A meeting's host calls each pass the facade's gate: a Join's read of the
// board, from which the facade's destroy on another host thread would
// otherwise neither wait for it nor turn it away. (The meeting app's call
// log fails any of its calls made under no pass.)
TEST(MeetingHostCallsUnderAGatePassTest, AJoinReadsTheBoardUnderTheFacadesGate) {
  SignedInHostWithAMeeting m;
  ASSERT_NE(m.meeting, nullptr);
  m.meeting->Join(m.me);
  EXPECT_TRUE(m.host.pump().PumpUntil([&] {
    return m.meeting_app.log().Count("GetFromBoard") > 0;
  })) << "the meeting never read the board";
}

// How a second host thread ends the meeting: it takes the facade down, or
// leaves or lets go of the meeting itself.
enum class MeetingTakeDown { kUninit, kLastRelease, kUninitAndRelease, kLeave, kMeetingRelease };

// Where a meeting's host call is recorded: the board and the values are
// the hub's shared host, the notices the participant's own seat, the log
// lines the facade's app.
enum class HostSide { kSharedHost, kSeat, kFacadeApp };

// A meeting's host call (`op`: a value read or written, a board read, a
// post, a key rotation, a key-ready notice or a log line) in which the host
// waits for another of its threads, which ends the meeting: that call
// returns once the take-down has waited for it within its bound, and from
// then on nothing of the meeting reaches its app, neither what was queued
// for the host before nor what the meeting's work hands over as it ends.
//
// Where the take-down runs: on another host thread the call waits for; on
// one it holds beside, only until that thread returned or waits for the
// call (a take-down on a thread other than the call's waits for it, and
// hears nothing of the app once it returned); on one of the library's
// threads the call waits for (a web request's handler letting go); inside
// the call itself, on its own thread, where it waits for no call of its own.
enum class TakenDownOn {
  kAHostThreadItWaitsFor,
  kAHostThreadBeside,
  kALibraryThread,
  kTheCallsOwnThread,
};

struct MeetingHostCallRow {
  std::string name;
  const char* op;
  HostSide side;
  MeetingTakeDown take_down;
  TakenDownOn on;
};

std::ostream& operator<<(std::ostream& out, const MeetingHostCallRow& row) {
  return out << row.name;
}

class MeetingWaitingInAHostCallTest : public ::testing::TestWithParam<MeetingHostCallRow> {};

TEST_P(MeetingWaitingInAHostCallTest, NothingReachesTheMeetingAppOnceTheOtherThreadReturned) {
  const MeetingHostCallRow& row = GetParam();
  // A led meeting of one participant, keyed as the hub keys it: it reads and
  // writes its values, reads the board, posts its key pack and rotates its
  // key, each through a task on the host's thread.
  MeetingHub hub{0};
  FacadeHubParticipant p(hub, 0, UserID("user-a"));
  ASSERT_NO_FATAL_FAILURE(p.Start());
  CallLog& armed = row.side == HostSide::kSharedHost ? hub.host.log()
                   : row.side == HostSide::kSeat     ? p.app.log()
                                                     : p.host.app().log();
  // What reached the meeting app: the shared host's calls, then the seat's.
  const auto reach = [&] {
    std::vector<std::string> ops = hub.host.log().Ops();
    for (std::string& op : p.app.log().Ops()) ops.push_back("seat " + op);
    return ops;
  };
  std::atomic<bool> taken_down{false};
  std::vector<std::string> reach_when_returned;
  // Beside: whether the other thread had returned once the call went on.
  bool returned_during_the_call = false;
  std::future<void> beside;
  armed.ReenterAt(row.op, [&] {
    const auto take_down = [&] {
      switch (row.take_down) {
        case MeetingTakeDown::kUninit:
          p.host.jexobase().Uninit();
          break;
        case MeetingTakeDown::kLastRelease:
          p.host.Drop();
          break;
        case MeetingTakeDown::kUninitAndRelease:
          p.host.Restart();
          break;
        case MeetingTakeDown::kLeave:
          p.meeting().Leave();
          break;
        case MeetingTakeDown::kMeetingRelease:
          p.ReleaseMeeting();
          break;
      }
      reach_when_returned = reach();
      taken_down = true;
    };
    switch (row.on) {
      case TakenDownOn::kAHostThreadItWaitsFor:
        OnAnotherThread(take_down);
        break;
      case TakenDownOn::kAHostThreadBeside:
        beside = AlongsideOnAnotherThread(take_down);
        returned_during_the_call = taken_down;
        break;
      case TakenDownOn::kALibraryThread:
        OnALibraryThread(take_down);
        break;
      case TakenDownOn::kTheCallsOwnThread:
        take_down();
        break;
    }
  });
  p.meeting().Join(p.app.me);
  p.meeting().SetLeader(p.app.me);
  HeartbeatPump pump([&] {
    if (!taken_down) p.Heartbeat();
  });
  ASSERT_TRUE(pump.PumpWithClocksUntil([&] { return armed.Reentered(); }, {&hub.clock, &p.clock}))
      << "no " << row.op << " came";
  if (beside.valid()) beside.get();
  // A meeting app's call is the meeting's own: the take-down waits for it.
  // (A log line is the facade's app's, which the meeting does not free.)
  if (row.side != HostSide::kFacadeApp) {
    EXPECT_FALSE(returned_during_the_call)
        << "the other thread returned while the meeting app's call was under way";
  }
  // What the hub still carries is handed on, and the host's loop turns.
  if (row.take_down != MeetingTakeDown::kMeetingRelease) {
    for (int turn = 0; turn < kTurns; ++turn) p.app.HandTo(p.meeting());
  }
  p.host.pump().Pump(kTurns);
  EXPECT_EQ(reach(), reach_when_returned)
      << "the meeting app was called after the other thread returned";
}

std::vector<MeetingHostCallRow> MeetingHostCallRows() {
  const std::tuple<const char*, const char*, HostSide> calls[] = {
      {"ValueRead", "GetMeetingValue", HostSide::kSharedHost},
      {"ValueWrite", "SetMeetingValue", HostSide::kSharedHost},
      {"BoardRead", "GetFromBoard", HostSide::kSharedHost},
      {"Post", "PostToBoard", HostSide::kSharedHost},
      {"KeyRotation", "OnKeyRotation", HostSide::kSeat},
      {"KeyReady", "OnMeetingKeyReady", HostSide::kSeat},
      {"LogLine", "OnJexobaseLog", HostSide::kFacadeApp},
  };
  const std::pair<const char*, MeetingTakeDown> take_downs[] = {
      {"Uninit", MeetingTakeDown::kUninit},
      {"LastRelease", MeetingTakeDown::kLastRelease},
      {"UninitAndRelease", MeetingTakeDown::kUninitAndRelease},
      {"Leave", MeetingTakeDown::kLeave},
      {"MeetingRelease", MeetingTakeDown::kMeetingRelease},
  };
  // The meeting's own take-downs also beside the call, and the release on a
  // library thread.
  const std::tuple<const char*, MeetingTakeDown, TakenDownOn> elsewhere[] = {
      {"LeaveBeside", MeetingTakeDown::kLeave, TakenDownOn::kAHostThreadBeside},
      {"MeetingReleaseBeside", MeetingTakeDown::kMeetingRelease, TakenDownOn::kAHostThreadBeside},
      {"MeetingReleaseOnALibraryThread", MeetingTakeDown::kMeetingRelease,
       TakenDownOn::kALibraryThread},
      {"LeaveInsideIt", MeetingTakeDown::kLeave, TakenDownOn::kTheCallsOwnThread},
      {"MeetingReleaseInsideIt", MeetingTakeDown::kMeetingRelease, TakenDownOn::kTheCallsOwnThread},
  };
  std::vector<MeetingHostCallRow> rows;
  for (const auto& [call, op, side] : calls) {
    for (const auto& [take_down, how] : take_downs) {
      rows.push_back({std::string(call) + "_" + take_down, op, side, how,
                      TakenDownOn::kAHostThreadItWaitsFor});
    }
    for (const auto& [name, how, on] : elsewhere) {
      rows.push_back({std::string(call) + "_" + name, op, side, how, on});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryMeetingHostCallAndTakeDown, MeetingWaitingInAHostCallTest,
                         ::testing::ValuesIn(MeetingHostCallRows()),
                         [](const ::testing::TestParamInfo<MeetingHostCallRow>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace jexobase::testing
