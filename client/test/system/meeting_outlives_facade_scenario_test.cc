// A host leads a keyed meeting, keeps its media crypto on a media thread,
// and drops the facade: from a host thread while its main thread is inside
// Heartbeat, handing the meeting app a write of the meeting's worker, or
// from its main thread between beats. The drop returns at once; from then
// on neither the facade's take-down, which runs once Heartbeat returns, nor
// the meeting's workers reach any host object, and the kept crypto goes on
// with the keys it holds (the tests run under ASan: nothing of the freed
// meeting or facade is read).

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "api/i_meeting.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/jexo_app_meeting_shutdown_exception.h"
#include "facade/jexobase.h"
#include "runtime/global_context.h"
#include "runtime/i_jexo_app_adapter.h"
#include "support/facade_hub_participant.h"
#include "support/fake_meeting_app.h"
#include "support/heartbeat_pump.h"
#include "support/jexobase_test_host.h"
#include "support/meeting_hub.h"
#include "system/hosts_meeting.h"
#include "support/system_meeting_media.h"

namespace jexobase::testing {
namespace {

enum class DropPoint {
  // A host thread drops the facade, and is waited for, from inside a write
  // that Heartbeat hands the meeting app on the main thread.
  kInsideAMeetingWriteOfHeartbeat,
  // The main thread drops it between beats: nothing holds it.
  kBetweenBeats,
};

struct Row {
  const char* name;
  DropPoint point;
  // Uninit before the last release.
  bool uninit_first;
  // The host releases its meeting before the facade, else after it.
  bool meeting_released_first;
};

// What the host's objects have been asked so far: the host app, the meeting
// app (its seat, and the store behind it), the secret and memory stores and
// the web service.
std::size_t HostReach(MeetingHub& hub, FacadeHubParticipant& p) {
  JexobaseTestHost& host = p.host;
  return host.app().log().All().size() + p.app.log().All().size() + hub.host.log().All().size() +
         host.secrets().calls() + host.memory().log().All().size() +
         host.web().HTTPRequests().size();
}

// Seals and opens packets on a media thread of the host's until stopped;
// counts the packets that did not come back whole.
class MediaThread {
 public:
  MediaThread(std::shared_ptr<aesgcm::IE2EEMeetingCrypto> crypto, MeetingParticipant me)
      : crypto_(std::move(crypto)), me_(std::move(me)), thread_([this] { run(); }) {}
  ~MediaThread() { Stop(); }
  MediaThread(MediaThread const&) = delete;
  MediaThread& operator=(MediaThread const&) = delete;

  // The packets that failed.
  int Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return failed_;
  }

 private:
  void run() {
    const std::vector<std::uint8_t> payload(48, 0x33);
    while (!stop_) {
      const auto sealed = SealMedia(*crypto_, me_, payload);
      if (!sealed || OpenMedia(*crypto_, me_, *sealed) != payload) ++failed_;
    }
  }

  const std::shared_ptr<aesgcm::IE2EEMeetingCrypto> crypto_;
  const MeetingParticipant me_;
  std::atomic<bool> stop_{false};
  std::atomic<int> failed_{0};
  std::thread thread_;
};

class MeetingOutlivesFacadeTest : public ::testing::TestWithParam<Row> {};

TEST_P(MeetingOutlivesFacadeTest, NothingReachesTheHostOnceDroppedAndTheKeptCryptoGoesOn) {
  const Row row = GetParam();
  MeetingHub hub{0};
  FacadeHubParticipant p(hub, 0, UserID("user-a"));
  p.host.AnswerOnMainLoop();
  ASSERT_NO_FATAL_FAILURE(p.Start());
  const MeetingParticipant me = p.app.me;
  IMeeting& led = p.meeting();
  std::shared_ptr<aesgcm::IE2EEMeetingCrypto> crypto = led.GetE2EEMeetingCrypto();
  ASSERT_TRUE(crypto);
  led.Join(me);
  led.SetLeader(me);

  bool dropped = false;
  HeartbeatPump pump([&] {
    if (!dropped) p.Heartbeat();
  });
  const std::vector<std::uint8_t> payload(64, 0x5a);
  ASSERT_TRUE(pump.PumpWithClocksUntil([&] { return SealMedia(*crypto, me, payload).has_value(); },
                                       {&hub.clock, &p.clock}))
      << "the meeting keyed no media";
  const auto sealed_before = SealMedia(*crypto, me, payload);
  ASSERT_TRUE(sealed_before);

  MediaThread media(crypto, me);
  std::size_t reach_when_dropped = 0;
  const auto drop = [&] {
    if (row.meeting_released_first) p.ReleaseMeeting();
    row.uninit_first ? p.host.Restart() : p.host.Drop();
    reach_when_dropped = HostReach(hub, p);
    dropped = true;
  };
  if (row.point == DropPoint::kInsideAMeetingWriteOfHeartbeat) {
    hub.host.log().ReenterAt("SetMeetingValue", [&] {
      std::thread other(drop);
      other.join();
    });
    // The leader's worker writes its heartbeat as the clock runs; the media
    // thread never sleeps, so the clock runs paced.
    ASSERT_TRUE(pump.PumpWithClocksUntil([&] { return dropped; }, {&hub.clock, &p.clock},
                                         kHostsPatience, HeartbeatPump::Steps::kPaced))
        << "Heartbeat handed the meeting app no write";
  } else {
    drop();
  }
  // The kept meeting is handed what the hub carried, and asked again.
  if (!row.meeting_released_first) {
    p.app.HandTo(led);
    (void)led.GetParticipantInfo();
    p.ReleaseMeeting();
  }
  EXPECT_EQ(HostReach(hub, p), reach_when_dropped)
      << "a host object was reached after the facade's drop had returned";

  EXPECT_EQ(media.Stop(), 0) << "the kept crypto failed packets while the facade went";
  const auto sealed = SealMedia(*crypto, me, payload);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(OpenMedia(*crypto, me, *sealed), payload);
  EXPECT_EQ(OpenMedia(*crypto, me, *sealed_before), payload);
  EXPECT_FALSE(OpenMedia(*crypto, me, payload));
  EXPECT_EQ(HostReach(hub, p), reach_when_dropped) << "the kept crypto logged to the host";
}

INSTANTIATE_TEST_SUITE_P(
    EveryPointAndOrder, MeetingOutlivesFacadeTest,
    ::testing::Values(Row{"InsideAMeetingWriteReleaseAlone",
                          DropPoint::kInsideAMeetingWriteOfHeartbeat, false, false},
                      Row{"InsideAMeetingWriteUninitThenRelease",
                          DropPoint::kInsideAMeetingWriteOfHeartbeat, true, false},
                      Row{"InsideAMeetingWriteMeetingReleasedFirst",
                          DropPoint::kInsideAMeetingWriteOfHeartbeat, false, true},
                      Row{"BetweenBeatsReleaseAlone", DropPoint::kBetweenBeats, false, false},
                      Row{"BetweenBeatsUninitThenRelease", DropPoint::kBetweenBeats, true, false},
                      Row{"BetweenBeatsMeetingReleasedFirst", DropPoint::kBetweenBeats, false,
                          true}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// What the facade's workers leave queued for the host's main thread (a
// meeting's write to its app, a write to the memory store, the end of a
// sign-in for the host app) is delivered by Heartbeat. The host drops the
// facade from a host thread, waited for, while Heartbeat hands it the first
// of them, or the main thread drops it from there itself: the rest of the
// batch reaches the host no more, and a worker's read made from then on
// refuses at once, as after the facade's Uninit, instead of waiting for a
// main thread that will never answer it.
const MeetingDesc kQueuedDesc{"meeting-q", "instance-q", MeetingType::MASTER};
const MeetingParticipant kQueuedMe(MeetingUserID(std::vector<std::uint8_t>{3}), 1, "hw-q",
                                   ParticipantProfile());

// A signed-in facade whose host adapter the test reaches as the facade's
// workers do, with a meeting app for their meeting calls.
class QueuedRig {
 public:
  ::testing::AssertionResult Start() {
    if (!host.Init()) return ::testing::AssertionFailure() << "Init failed";
    host.SignIn();
    if (!host.PumpUntilAnswers(1)) return ::testing::AssertionFailure() << "no sign-in answer";
    host.facade().mutateUserGCtx(
        JexobaseTestHost::kUID,
        [&](GlobalContext* gctx, DeviceKeyProvider*) { ja = gctx->GetJa(); });
    if (ja == nullptr) return ::testing::AssertionFailure() << "no host adapter";
    // The meeting object whose work the writes stand for, which the host
    // still holds when it drops the facade.
    auto made = host.jexobase().CreateMeeting(JexobaseTestHost::kUID, JexobaseTestHost::kHardwareID,
                                              kQueuedDesc, &meeting_app);
    if (!made.is_result()) return ::testing::AssertionFailure() << made.get_error().printf();
    meeting = made.get_result();
    work_app = MeetingOf(*meeting)->WorkApp();
    QueueMeetingWrite("first");
    return ::testing::AssertionSuccess();
  }

  void QueueMeetingWrite(const std::string& key) {
    ja->SetMeetingValue(worker, work_app, kQueuedDesc, kQueuedMe, key, {1, 2, 3}, {});
  }

  std::size_t Reach() {
    return host.app().log().All().size() + meeting_app.log().All().size() +
           host.memory().log().All().size() + host.secrets().calls() +
           host.web().HTTPRequests().size();
  }

  // Heartbeat, in which the facade is dropped from inside the first write,
  // by a host thread that the main thread waits for or by the main thread
  // itself, and `after_drop` runs before the main thread goes on. The
  // host's reach when the drop returned.
  std::size_t DropInsideTheFirstWrite(bool from_another_thread, bool uninit_first,
                                      const std::function<void()>& after_drop) {
    std::size_t reach_when_dropped = 0;
    const auto drop = [&] {
      uninit_first ? host.Restart() : host.Drop();
      reach_when_dropped = Reach();
      after_drop();
    };
    meeting_app.log().ReenterAt("SetMeetingValue", [&] {
      if (!from_another_thread) {
        drop();
        return;
      }
      std::thread other(drop);
      other.join();
    });
    IJexobase& beating = host.jexobase();
    beating.Heartbeat();
    EXPECT_TRUE(meeting_app.log().Reentered()) << "Heartbeat delivered nothing";
    return reach_when_dropped;
  }

  FakeMeetingApp meeting_app;
  JexobaseTestHost host;
  std::shared_ptr<IMeeting> meeting;
  // What the meeting's work names as its app.
  IJexoMeetingApp* work_app = nullptr;
  IJexoAppAdapter* ja = nullptr;
  const std::shared_ptr<Context> worker = Context::NewWorkerThreadContext(Context::JB_MEETING);
};

struct QueuedRow {
  const char* name;
  std::function<void(QueuedRig&)> call;
  // The call is a worker's read made once the drop has returned, else a
  // host call queued behind the first write.
  bool read_after_the_drop;
  bool from_another_thread;
  bool uninit_first;
};

class QueuedForTheHostTest : public ::testing::TestWithParam<QueuedRow> {};

TEST_P(QueuedForTheHostTest, NothingReachesTheHostOnceDropped) {
  const QueuedRow row = GetParam();
  QueuedRig rig;
  ASSERT_TRUE(rig.Start());
  bool refused = false;
  const auto read = [&] {
    try {
      row.call(rig);
    } catch (const JexoAppMeetingShutdownException&) {
      refused = true;
    } catch (...) {
    }
  };
  if (!row.read_after_the_drop) row.call(rig);
  const std::function<void()> after_drop = [&] {
    if (row.read_after_the_drop) read();
  };
  const std::size_t reach_when_dropped =
      rig.DropInsideTheFirstWrite(row.from_another_thread, row.uninit_first, after_drop);
  EXPECT_EQ(rig.Reach(), reach_when_dropped) << "the host was called after the drop had returned";
  if (row.read_after_the_drop) {
    EXPECT_TRUE(refused) << "the read did not refuse as shut down";
  }
}

std::vector<QueuedRow> QueuedRows() {
  const std::vector<std::tuple<const char*, std::function<void(QueuedRig&)>, bool>> calls = {
      {"AMeetingWrite", [](QueuedRig& r) { r.QueueMeetingWrite("second"); }, false},
      {"AMemoryStoreWrite",
       [](QueuedRig& r) {
         r.ja->MemoryStoreSet(r.worker, "cached", {4, 5});
       },
       false},
      {"TheEndOfASignIn",
       [](QueuedRig& r) {
         r.ja->OnInitUserPersistentAuthEx(r.worker, JexobaseTestHost::kUID, "hw", "", "", false,
                                          "failed");
       },
       false},
      {"AMeetingRead",
       [](QueuedRig& r) {
         (void)r.ja->GetMeetingValues(r.worker, r.work_app, kQueuedDesc, kQueuedMe, {"k"},
                                      *g_systemClock);
       },
       true},
      {"AMemoryStoreRead",
       [](QueuedRig& r) {
         IJexoAppAdapter::Bytes out;
         (void)r.ja->MemoryStoreGet(r.worker, "cached", &out, std::nullopt, *g_systemClock);
       },
       true},
      {"AParticipantRolesRead",
       [](QueuedRig& r) {
         (void)r.ja->GetParticipantRoles(r.worker, r.work_app, kQueuedDesc, kQueuedMe,
                                         kQueuedMe, *g_systemClock);
       },
       true},
  };
  std::vector<QueuedRow> rows;
  for (const auto& [name, call, read] : calls) {
    for (bool another_thread : {true, false}) {
      for (bool uninit_first : {false, true}) {
        rows.push_back({name, call, read, another_thread, uninit_first});
      }
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryHostCall, QueuedForTheHostTest, ::testing::ValuesIn(QueuedRows()),
                         [](const ::testing::TestParamInfo<QueuedRow>& info) {
                           const QueuedRow& row = info.param;
                           return std::string(row.name) +
                                  (row.from_another_thread ? "ByAHostThread" : "ByTheMainThread") +
                                  (row.uninit_first ? "UninitThenRelease" : "ReleaseAlone");
                         });

}  // namespace
}  // namespace jexobase::testing
