// What the service keeps of its peers is bounded whatever the peers do: a
// host clock that steps back; a burst of fresh numbers inside the idle
// bound; peers that go and come back under fresh numbers, as fresh users,
// as guests or across service restarts; stored devices past the bound of
// the index that names them; database files whose device record went
// while the service was down; and device records an earlier release stored
// under its per-number names.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "api/user_id.h"
#include "client/rpc.pb.h"
#include "client/rpc_requests.pb.h"
#include "client/shadow_records.pb.h"
#include "core/context.h"
#include "core/hex.h"
#include "core/protocol_constants.h"
#include "ipc/rpc_type.h"
#include "runtime/db/conn.h"
#include "runtime/global_context.h"
#include "service/peer_pool_share.h"
#include "service/service.h"
#include "service/service_handler.h"
#include "service/shadow_record_index.h"
#include "support/file_backed_service_host.h"
#include "support/heartbeat_pump.h"
#include "support/hostile_peer.h"
#include "support/long_run_rounds.h"
#include "support/patience.h"
#include "support/peer_instance.h"
#include "support/service_holdings.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"
#include "support/thread_count.h"
#include "util/secret_store_keys.h"
#include "zududur/cpp/hashes.h"

namespace jexobase::testing {
namespace {

using std::chrono::seconds;

constexpr std::uint64_t kOwnPeer = 7;
constexpr std::chrono::nanoseconds kBound = Service::kPeerIdleBound;

class ServicePeerBoundsTest : public ::testing::Test, protected FileBackedServiceHost {
 protected:
  ServicePeerBoundsTest() {
    newHost();
    pipe_ = std::make_unique<ServicePeerPipe>(*host_);
  }
  void SetUp() override { startService(); }

  void startService() {
    ASSERT_TRUE(host_->InitAndSignIn());
    host_->UseManualClock();
  }
  void restartService() {
    host_->service().Uninit();
    startService();
  }
  void idleFor(std::chrono::nanoseconds by) {
    host_->clock().Advance(by);
    pipe_->Heartbeat();
  }
  // The service's own user's genuine peer proves itself and its process
  // ends.
  void ownPeerComesAndGoes() {
    pipe_->AddPeer(kOwnPeer, ServiceTestHost::kUID, "hw-peer-7")
        .SignIn(server_.Address(), ServiceTestHost::kAccessToken);
    pipe_->RemovePeer(kOwnPeer);
  }
  // The service's own user's genuine peer proves itself and stays.
  void proves(HostilePeer& genuine) {
    ASSERT_TRUE(
        genuine.Claim(ServiceTestHost::kUID, ServiceTestHost::kAccessToken, server_.Address()));
    ASSERT_TRUE(pipe_->PumpUntil([&] { return host_->impl().ProvenPeerCount() == 1; }));
  }
  // The genuine peer asks for its device key: the request in flight, and
  // how many of its frames the host had handed in before.
  std::pair<std::future<client::EnsureDeviceKeyRPCResponse>, std::size_t> asksForItsKey(
      HostilePeer& genuine) {
    const std::size_t before = pipe_->FramesFrom(kOwnPeer);
    return {genuine.StartTakingDeviceKey(ServiceTestHost::kUID), before};
  }
  // The proven peer under `peer_id` asks for its device key a second on,
  // and the host hands the frame in on one of the library's threads: there
  // it waits for the host's next call on a thread of its own.
  void leavesAFrameWaiting(HostilePeer& genuine, std::uint64_t peer_id,
                           std::future<client::EnsureDeviceKeyRPCResponse>& taking) {
    ASSERT_NO_FATAL_FAILURE(proves(genuine));
    host_->clock().Advance(seconds(1));
    pipe_->HandFramesOnALibraryThread();
    const std::size_t before = pipe_->FramesFrom(peer_id);
    taking = genuine.StartTakingDeviceKey(ServiceTestHost::kUID);
    ASSERT_TRUE(pipe_->CarryInUntil([&] { return pipe_->FramesFrom(peer_id) > before; }));
    pipe_->HandFramesOnALibraryThread(false);
  }
  std::size_t files() const { return fileNames().size(); }
  std::vector<std::string> fileNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.str())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // The devices posted to the hostile peers' server so far.
  std::size_t devicesPostedAtEvil() const {
    const auto requests = evil_.Requests();
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(),
                      [](const auto& r) { return r.method == "POST" && r.path == "deviceKey"; }));
  }

  std::unique_ptr<ServicePeerPipe> pipe_;
};

// The idle bound is a span of time: the host setting its civil clock back
// neither keeps an ended peer's bundle and proof past the bound nor, set
// forward, takes a busy one's.
TEST_F(ServicePeerBoundsTest, TheIdleBoundRunsOnTheMonotonicClock) {
  ownPeerComesAndGoes();
  host_->clock().StepCivilTime(-std::chrono::hours(1));
  idleFor(kBound);
  EXPECT_EQ(host_->impl().PeerBundleCount(), 0u) << "the bound waited for the civil time to return";
  HostilePeer reuser(*pipe_, kOwnPeer);
  EXPECT_FALSE(reuser.TakeDeviceKey(ServiceTestHost::kUID))
      << "a process given the number past the bound got the ended peer's key";
}

// The bound is a span of time whether or not a Heartbeat reaped the bundle
// first: a process given the ended peer's number past the bound, whose first
// frame the host hands in before its next Heartbeat (a host waking from a
// long sleep hands in frames as they come), gets a fresh bundle, with
// neither the ended peer's proof nor its shadows.
TEST_F(ServicePeerBoundsTest, AReusedNumberPastTheBoundGetsNoEndedPeersKeyWhateverCameFirst) {
  struct Row {
    const char* name;
    // The ended peer ran as the service's user, or as another user at its
    // own server.
    bool service_user;
    std::chrono::nanoseconds quiet;
    bool heartbeat_between;
  };
  const std::vector<Row> rows = {
      {"ProvenAtTheBoundAfterAHeartbeat", true, kBound, true},
      {"ProvenAtTheBoundBeforeAnyHeartbeat", true, kBound, false},
      {"ProvenLongPastTheBoundBeforeAnyHeartbeat", true, 30 * kBound, false},
      {"AnotherUsersShadowAtTheBoundAfterAHeartbeat", false, kBound, true},
      {"AnotherUsersShadowAtTheBoundBeforeAnyHeartbeat", false, kBound, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    restartService();
    const std::string uid = row.service_user ? std::string(ServiceTestHost::kUID) : "carol";
    if (row.service_user) {
      ownPeerComesAndGoes();
    } else {
      HostilePeer ended(*pipe_, kOwnPeer);
      ASSERT_TRUE(ended.Squat(uid, "carol-token", kEvilAddress));
      pipe_->RemovePeer(kOwnPeer);
    }
    host_->clock().Advance(row.quiet);
    if (row.heartbeat_between) pipe_->Heartbeat();
    HostilePeer reuser(*pipe_, kOwnPeer);
    std::future<client::EnsureDeviceKeyRPCResponse> taking = reuser.StartTakingDeviceKey(uid);
    // The frame reaches the service before the Heartbeat that answers it.
    ASSERT_TRUE(pipe_->CarryInUntil([&] { return pipe_->FramesFrom(kOwnPeer) > 0; }));
    ASSERT_TRUE(
        pipe_->PumpUntil([&] { return taking.wait_for(seconds(0)) == std::future_status::ready; }));
    EXPECT_ANY_THROW((void)taking.get())
        << "a process given the number past the bound got the ended peer's key";
    pipe_->RemovePeer(kOwnPeer);
  }
}

// A sign of life is the moment the host hands a frame in: a proven peer's
// frame handed in from one of the library's threads (a host passing frames
// on from a web request's handler) just inside the bound, and carried out
// only after the Heartbeat that reaches the bound, still finds the peer's
// bundle and proof.
TEST_F(ServicePeerBoundsTest, AFrameHandedInOnALibraryThreadInsideTheBoundKeepsTheProof) {
  HostilePeer genuine(*pipe_, kOwnPeer);
  ASSERT_NO_FATAL_FAILURE(proves(genuine));
  host_->clock().Advance(kBound - seconds(1));
  pipe_->HandFramesOnALibraryThread();
  const std::size_t before = pipe_->FramesFrom(kOwnPeer);
  std::future<client::EnsureDeviceKeyRPCResponse> taking =
      genuine.StartTakingDeviceKey(ServiceTestHost::kUID);
  ASSERT_TRUE(pipe_->CarryInUntil([&] { return pipe_->FramesFrom(kOwnPeer) > before; }));
  host_->clock().Advance(seconds(1));
  ASSERT_TRUE(
      pipe_->PumpUntil([&] { return taking.wait_for(seconds(0)) == std::future_status::ready; }));
  EXPECT_NO_THROW((void)taking.get()) << "the peer's frame inside the bound found no proof";
  pipe_->HandFramesOnALibraryThread(false);
}

// A proven peer's frame handed in one tick before its idle bound is served
// with its proof, whichever thread the host hands it in on; at the bound or
// a tick past it, the frame starts a new, unproven life and is refused.
TEST_F(ServicePeerBoundsTest, AFrameAtTheBoundIsServedOnlyInsideItOnEitherThread) {
  constexpr std::chrono::nanoseconds kTick(1);
  struct Row {
    const char* name;
    std::chrono::nanoseconds quiet;
    bool library_thread;
    bool served;
  };
  const std::vector<Row> rows = {
      {"OneTickBeforeOnTheHostsThread", kBound - kTick, false, true},
      {"AtTheBoundOnTheHostsThread", kBound, false, false},
      {"OneTickPastOnTheHostsThread", kBound + kTick, false, false},
      {"OneTickBeforeOnALibraryThread", kBound - kTick, true, true},
      {"AtTheBoundOnALibraryThread", kBound, true, false},
      {"OneTickPastOnALibraryThread", kBound + kTick, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    restartService();
    HostilePeer genuine(*pipe_, kOwnPeer);
    ASSERT_NO_FATAL_FAILURE(proves(genuine));
    // No Heartbeat meanwhile: the frame is the first thing the service sees.
    host_->clock().Advance(row.quiet);
    pipe_->HandFramesOnALibraryThread(row.library_thread);
    std::future<client::EnsureDeviceKeyRPCResponse> taking =
        genuine.StartTakingDeviceKey(ServiceTestHost::kUID);
    ASSERT_TRUE(
        pipe_->PumpUntil([&] { return taking.wait_for(seconds(0)) == std::future_status::ready; }));
    if (row.served) {
      EXPECT_NO_THROW((void)taking.get()) << "a frame inside the bound found no proof";
    } else {
      EXPECT_ANY_THROW((void)taking.get()) << "a frame at the bound was served the ended proof";
    }
    pipe_->HandFramesOnALibraryThread(false);
    pipe_->RemovePeer(kOwnPeer);
  }
}

// A proven peer's answer still waiting for the host's next Heartbeat when
// its bound passes (a host asleep between the answer and its next beat)
// goes to nobody once a frame under the number past the bound took the
// ended bundle out: the sender may be a new process given the number. Only
// the new life's own refusal is sent, and the ended call ends by its
// caller's deadline.
TEST_F(ServicePeerBoundsTest, AnAnswerLeftUnsentPastTheBoundGoesToNoLaterFrameUnderTheNumber) {
  HostilePeer genuine(*pipe_, kOwnPeer);
  ASSERT_NO_FATAL_FAILURE(proves(genuine));
  auto [ended, before] = asksForItsKey(genuine);
  // Handled and answered, the answer not sent: no Heartbeat yet.
  ASSERT_TRUE(pipe_->CarryInUntil([&] {
    return pipe_->FramesFrom(kOwnPeer) > before && !host_->impl().PeerWorkInHand(kOwnPeer);
  }));
  const std::size_t answered = pipe_->AnswersTo(kOwnPeer).size();
  host_->clock().Advance(kBound);
  std::future<client::EnsureDeviceKeyRPCResponse> later =
      genuine.StartTakingDeviceKey(ServiceTestHost::kUID);
  ASSERT_TRUE(pipe_->CarryInUntil([&] { return pipe_->FramesFrom(kOwnPeer) > before + 1; }));
  const auto ready = [](const std::future<client::EnsureDeviceKeyRPCResponse>& f) {
    return f.wait_for(seconds(0)) == std::future_status::ready;
  };
  ASSERT_TRUE(pipe_->PumpUntil([&] { return ready(later); }));
  EXPECT_ANY_THROW((void)later.get()) << "a frame past the bound was served the ended proof";
  EXPECT_EQ(pipe_->AnswersTo(kOwnPeer).size(), answered + 1)
      << "the ended life's answer went out under the number";
  ASSERT_TRUE(pipe_->PumpWithTimeUntil([&] { return ready(ended); }, [] {}));
  EXPECT_ANY_THROW((void)ended.get()) << "the ended life's answer reached its caller";
}

// A proven peer's frame the host handed in on one of the library's threads
// inside the bound waits for the host's next call on a thread of its own:
// a host that makes that call only a whole bound later (asleep meanwhile)
// still has the frame in hand, as a frame its bundle has not handled yet
// is, and the peer's request finds its bundle and proof, whether that call
// is a Heartbeat or any other (a web answer handed in first, say).
TEST_F(ServicePeerBoundsTest, AFrameWaitingForTheHostsNextCallKeepsTheProofThroughTheBound) {
  struct Row {
    const char* name;
    // The host's next call after the bound passed; a Heartbeat follows.
    std::function<void()> next_call;
  };
  const std::vector<Row> rows = {
      {"AHeartbeat", [] {}},
      {"APushChannelNotice", [&] { host_->service().OnJPNSConnect(); }},
      {"AReadOfTheDeviceID", [&] { (void)host_->service().GetJBDeviceID(); }},
      {"AWebAnswerNoRequestAwaits", [&] { host_->service().WebServiceResponse("not-an-answer"); }},
      {"ARenewedAccessToken",
       [&] { host_->service().UpdateAccessToken(ServiceTestHost::kAccessToken); }},
      {"APushChannelLoss", [&] { host_->service().OnJPNSDisconnect(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    restartService();
    HostilePeer genuine(*pipe_, kOwnPeer);
    std::future<client::EnsureDeviceKeyRPCResponse> taking;
    ASSERT_NO_FATAL_FAILURE(leavesAFrameWaiting(genuine, kOwnPeer, taking));
    host_->clock().Advance(kBound);
    row.next_call();
    ASSERT_TRUE(
        pipe_->PumpUntil([&] { return taking.wait_for(seconds(0)) == std::future_status::ready; }));
    EXPECT_NO_THROW((void)taking.get()) << "a frame handed in inside the bound found no proof";
    pipe_->HandFramesOnALibraryThread(false);
    pipe_->RemovePeer(kOwnPeer);
  }
}

// The same whichever of the library's threads hand the frames in, and
// however many at once: a frame on a thread of its own, two of the peer's
// frames on two threads at once, and the genuine peer's frame beside a
// hostile peer's, each waiting a whole bound for the host's next call (not
// a Heartbeat). Each is served as its own sender's, and once the peers go
// nothing they waited in stays held.
TEST_F(ServicePeerBoundsTest, FramesWaitingOnSeveralLibraryThreadsKeepOnlyTheirOwnPeersProof) {
  constexpr std::uint64_t kHostilePeer = 9;
  struct Row {
    const char* name;
    std::size_t genuine_frames;
    bool hostile_beside;
  };
  const std::vector<Row> rows = {
      {"OneFrameOnAThreadOfItsOwn", 1, false},
      {"TwoFramesOfThePeerOnTwoThreadsAtOnce", 2, false},
      {"BesideAHostilePeersFrameForTheSameUser", 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    restartService();
    HostilePeer genuine(*pipe_, kOwnPeer);
    ASSERT_NO_FATAL_FAILURE(proves(genuine));
    HostilePeer hostile(*pipe_, kHostilePeer);
    if (row.hostile_beside) {
      (void)hostile.Squat(ServiceTestHost::kUID, "forged-token", kEvilAddress);
    }
    host_->clock().Advance(seconds(1));
    pipe_->HandEachFrameOnALibraryThreadOfItsOwn();
    const std::size_t before = pipe_->FramesFrom(kOwnPeer);
    std::vector<std::future<client::EnsureDeviceKeyRPCResponse>> taking;
    for (std::size_t n = 0; n < row.genuine_frames; ++n) {
      taking.push_back(genuine.StartTakingDeviceKey(ServiceTestHost::kUID));
    }
    std::future<client::EnsureDeviceKeyRPCResponse> stealing;
    if (row.hostile_beside) stealing = hostile.StartTakingDeviceKey(ServiceTestHost::kUID);
    ASSERT_TRUE(pipe_->CarryInUntil([&] {
      return pipe_->FramesFrom(kOwnPeer) >= before + row.genuine_frames &&
             (!row.hostile_beside || pipe_->FramesFrom(kHostilePeer) > 0);
    }));
    host_->clock().Advance(kBound);
    host_->service().OnJPNSConnect();
    pipe_->HandEachFrameOnALibraryThreadOfItsOwn(false);
    const auto ready = [](const std::future<client::EnsureDeviceKeyRPCResponse>& f) {
      return !f.valid() || f.wait_for(seconds(0)) == std::future_status::ready;
    };
    ASSERT_TRUE(pipe_->PumpUntil(
        [&] { return std::all_of(taking.begin(), taking.end(), ready) && ready(stealing); }));
    std::string device_id;
    for (auto& answer : taking) {
      EXPECT_NO_THROW(device_id = answer.get().device_id())
          << "a frame handed in inside the bound found no proof";
    }
    if (row.hostile_beside) {
      // Its claim at its own server gets a shadow of its own, never the
      // service's device.
      std::string stolen;
      try {
        stolen = stealing.get().device_id();
      } catch (...) {
        // A refusal holds too.
      }
      EXPECT_TRUE(stolen.empty() || stolen != device_id)
          << "the hostile peer was served the user's key";
    }
    pipe_->RemovePeer(kOwnPeer);
    pipe_->RemovePeer(kHostilePeer);
    EXPECT_TRUE(pipe_->IdlePastTheBound()) << "a frame's count held a bundle past the bound";
    EXPECT_EQ(host_->impl().ProvenPeerCount(), 0u);
  }
}

// A proven peer's frame waits for the host's next call, and the host, a
// whole bound after that frame, hands in the first frame of a new process
// it gave the ended peer's number to. The waiting frame was handed in
// inside the bound; the new one was not: it starts a new, unproven life
// whichever thread the host hands it in on, and the waiting frame, handed
// in a whole bound before it, holds the ended bundle no more: no device key
// goes out under the number.
TEST_F(ServicePeerBoundsTest, AReusedNumbersFramePastTheBoundJoinsNoWaitingFramesBundle) {
  struct Row {
    const char* name;
    bool library_thread;
  };
  const std::vector<Row> rows = {
      {"OnTheHostsThread", false},
      {"OnALibraryThread", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    restartService();
    {
      HostilePeer genuine(*pipe_, kOwnPeer);
      std::future<client::EnsureDeviceKeyRPCResponse> taking;
      ASSERT_NO_FATAL_FAILURE(leavesAFrameWaiting(genuine, kOwnPeer, taking));
      // The process gives up on its call and ends.
      pipe_->peer(kOwnPeer).LetDeadlinesPass();
      EXPECT_ANY_THROW((void)taking.get());
      pipe_->RemovePeer(kOwnPeer);
    }
    const std::size_t answered = pipe_->AnswersTo(kOwnPeer).size();
    host_->clock().Advance(kBound);
    HostilePeer reuser(*pipe_, kOwnPeer);
    pipe_->HandFramesOnALibraryThread(row.library_thread);
    std::future<client::EnsureDeviceKeyRPCResponse> stealing =
        reuser.StartTakingDeviceKey(ServiceTestHost::kUID);
    // Handed in before the host's next call carries the waiting frame out.
    ASSERT_TRUE(pipe_->HandInOnlyUntil([&] { return pipe_->FramesFrom(kOwnPeer) > 0; }));
    ASSERT_TRUE(pipe_->PumpWithTimeUntil(
        [&] { return stealing.wait_for(seconds(0)) == std::future_status::ready; }, [] {}));
    EXPECT_ANY_THROW((void)stealing.get())
        << "a new process under the number past the bound was served the ended peer's key";
    const std::vector<client::RPCFrame> answers = pipe_->AnswersTo(kOwnPeer);
    for (std::size_t n = answered; n < answers.size(); ++n) {
      client::EnsureDeviceKeyRPCResponse sent;
      (void)sent.ParseFromString(answers[n].message().payload());
      EXPECT_TRUE(sent.device_key().empty())
          << "the ended life's answer went out to the new process";
    }
    pipe_->HandFramesOnALibraryThread(false);
    pipe_->RemovePeer(kOwnPeer);
  }
}

// A frame left waiting for the host's next call when that call ends what
// the frame waited in (a sign-out, or the service stopping and starting
// again): the peer's request ends, and once the peer goes, its bundle and
// proof go by the bound like any other's; nothing of the frame's count is
// left to hold them.
TEST_F(ServicePeerBoundsTest, AFrameWaitingWhenItsBundleEndsHoldsNothingAfter) {
  struct Row {
    const char* name;
    std::function<void()> next_call;
  };
  const std::vector<Row> rows = {
      {"ASignOut",
       [&] {
         // What the key server's word of a revoked device starts, made here
         // straight: the host's log lines come on this thread.
         host_->app().log().RequirePublicCall(false);
         host_->impl().GetGCtx()->OnLogoutAndDeprovision(
             Context::NewMainThreadContext(Context::JB_SERVICE));
         host_->app().log().RequirePublicCall();
       }},
      {"AStopAndAStart", [&] { ASSERT_NO_FATAL_FAILURE(restartService()); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    restartService();
    HostilePeer genuine(*pipe_, kOwnPeer);
    std::future<client::EnsureDeviceKeyRPCResponse> taking;
    ASSERT_NO_FATAL_FAILURE(leavesAFrameWaiting(genuine, kOwnPeer, taking));
    row.next_call();
    ASSERT_TRUE(pipe_->PumpWithTimeUntil(
        [&] { return taking.wait_for(seconds(0)) == std::future_status::ready; }, [] {}));
    pipe_->RemovePeer(kOwnPeer);
    EXPECT_TRUE(pipe_->IdlePastTheBound()) << "a frame's count held a bundle past the bound";
    EXPECT_EQ(host_->impl().ProvenPeerCount(), 0u);
  }
}

// N, then 4N times over: a proven peer's frame is handed in on a library
// thread, the host keeps its answer from the peer, whose call ends by its
// deadline and whose process then ends, and the host's next call, a whole
// bound later, is not a Heartbeat. Each round gives back what the first
// held: no frame's count outlives its round.
TEST_F(ServicePeerBoundsTest, RoundsOfFramesLeftWaitingByEndedPeersHoldNothingAfter) {
  const auto round = [&](std::uint64_t peer_id) {
    HostilePeer genuine(*pipe_, peer_id);
    std::future<client::EnsureDeviceKeyRPCResponse> taking;
    ASSERT_NO_FATAL_FAILURE(leavesAFrameWaiting(genuine, peer_id, taking));
    pipe_->Hold(peer_id);
    host_->clock().Advance(kBound);
    host_->service().OnJPNSConnect();
    ASSERT_TRUE(pipe_->PumpWithTimeUntil(
        [&] { return taking.wait_for(seconds(0)) == std::future_status::ready; }, [] {}));
    pipe_->RemovePeer(peer_id);
    ASSERT_TRUE(pipe_->IdlePastTheBound()) << "a frame's count held a bundle past the bound";
  };
  ASSERT_NO_FATAL_FAILURE(round(kOwnPeer));
  const ServiceHoldings baseline = SettledHoldingsOf(*host_);
  RunNThen4NRounds(
      3, [&](std::size_t r) { round(kOwnPeer + r); },
      [&](std::size_t) {
        (void)pipe_->PumpUntil([&] { return HoldingsOf(*host_) == baseline; });
        EXPECT_EQ(HoldingsOf(*host_), baseline);
      });
}

// A host clock that cannot be read as the host hands a proven peer's frame
// in: the failure is the service's to log, not thrown into the host's hand-
// in, and it leaves the peer's bundle and proof as they were.
TEST_F(ServicePeerBoundsTest, AClockThatCannotBeReadAtTheHandInThrowsNothingAtTheHost) {
  HostilePeer genuine(*pipe_, kOwnPeer);
  ASSERT_NO_FATAL_FAILURE(proves(genuine));
  auto [taking, before] = asksForItsKey(genuine);
  host_->clock().FailReadsHere();
  EXPECT_NO_THROW((void)pipe_->CarryInUntil([&] { return pipe_->FramesFrom(kOwnPeer) > before; }))
      << "the clock's failure reached the host";
  host_->clock().FailReadsHere(false);
  ASSERT_TRUE(pipe_->PumpWithTimeUntil(
      [&] { return taking.wait_for(seconds(0)) == std::future_status::ready; }, [] {}));
  EXPECT_EQ(host_->impl().ProvenPeerCount(), 1u) << "the failed hand-in dropped the proof";
  EXPECT_TRUE(genuine.TakeDeviceKey(ServiceTestHost::kUID))
      << "the peer's next request found its bundle half-changed";
}

// A hostile process that starts again and again under fresh numbers, each
// time taking a device of a made-up user at its own server (a shadow with
// its database open), holds the threads and open databases of as many
// peers as the service keeps bundles for, however often it started within
// the idle bound: the bundle idle longest gives way to the fresh one, and N
// and 4N starts cost the same.
TEST_F(ServicePeerBoundsTest, FreshNumbersWithinTheBoundHoldNoMoreThreadsOrDescriptors) {
  std::uint64_t next = 1000;
  const auto burst = [&](std::size_t numbers) {
    for (std::size_t n = 0; n < numbers; ++n, ++next) {
      HostilePeer hostile(*pipe_, next);
      (void)hostile.Squat("made-up-" + std::to_string(next), "forged-token", kEvilAddress);
      pipe_->RemovePeer(next);
    }
    pipe_->Heartbeat();
    return std::pair{ThreadCount(), OpenDescriptorCount()};
  };
  constexpr std::size_t kN = Service::kMaxPeerBundles;
  const auto after_n = burst(kN);
  EXPECT_EQ(host_->impl().PeerBundleCount(), kN);
  const auto after_5n = burst(4 * kN);
  EXPECT_EQ(host_->impl().PeerBundleCount(), kN);
  EXPECT_EQ(ThreadCountOnceAtMost(after_n.first), after_n.first) << "threads";
  EXPECT_EQ(after_5n.second, after_n.second) << "open descriptors";
}

// While the host's clock stands still (or within one tick of a coarse one),
// every bundle is made at the same time: which one was made last is still
// told apart, so that a hostile run of fresh numbers takes back only the
// places it took itself, never the place of a guest that came before it.
TEST_F(ServicePeerBoundsTest, AHostileRunUnderAStandingClockTakesBackOnlyItsOwnPlaces) {
  constexpr std::uint64_t kGuestPeer = 9;
  HostilePeer guest(*pipe_, kGuestPeer);
  const HostilePeer::DeviceKeyAnswer first = guest.SwitchKinds(
      "carol", "carol-token", kEvilAddress, {HostileClaimMode{.ephemeral = true}});
  ASSERT_TRUE(first);
  std::uint64_t next = 4000;
  for (std::size_t n = 0; n < 2 * Service::kMaxPeerBundles; ++n, ++next) {
    HostilePeer hostile(*pipe_, next);
    (void)hostile.Squat("made-up-" + std::to_string(next), "forged-token", kEvilAddress);
    pipe_->RemovePeer(next);
  }
  const HostilePeer::DeviceKeyAnswer again = guest.TakeDeviceKey("carol");
  ASSERT_TRUE(again) << "the guest made first gave its place to a fresh number";
  EXPECT_EQ(again->device_id(), first->device_id());
}

// Fresh numbers at the bundle bound, against peers of the service's own
// user that proved themselves and fell quiet: a fresh number takes the
// place of a bundle that holds no proof, and of a proven one only past its
// idle bound; when every place is proven and inside its bound, the fresh
// number is refused. Each proven peer inside its bound still hears the
// renewed token.
TEST_F(ServicePeerBoundsTest, AFreshNumberTakesNoProvenPeersPlaceInsideItsBound) {
  struct Row {
    const char* name;
    std::size_t hostile;
    std::size_t proven;
    // How long every peer is quiet before the fresh number comes.
    std::chrono::nanoseconds quiet;
    bool fresh_served;
  };
  constexpr std::size_t kAll = Service::kMaxPeerBundles;
  const std::vector<Row> rows = {
      {"AHostileRunBesideOneQuietGenuinePeer", kAll - 1, 1, seconds(1), true},
      {"HostileNumbersAroundGenuinePeers", kAll - 3, 3, seconds(1), true},
      {"EveryPlaceProvenAndInsideItsBound", 0, kAll, seconds(1), false},
      {"EveryPlaceProvenAndPastItsBound", 0, kAll, kBound, true},
  };
  std::uint64_t next = 2000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    restartService();
    std::vector<std::uint64_t> genuine;
    const std::size_t all = row.hostile + row.proven;
    for (std::size_t n = 0; n < all; ++n, ++next) {
      // The genuine peers come among the hostile numbers, one of them last:
      // the bundle made last.
      const std::size_t from_last = all - 1 - n;
      if (from_last % (kAll / row.proven) == 0 && from_last / (kAll / row.proven) < row.proven) {
        pipe_->AddPeer(next, ServiceTestHost::kUID, "hw-peer-" + std::to_string(next))
            .SignIn(server_.Address(), ServiceTestHost::kAccessToken);
        genuine.push_back(next);
      } else {
        HostilePeer hostile(*pipe_, next);
        (void)hostile.Squat("made-up-" + std::to_string(next), "forged-token", kEvilAddress);
        pipe_->RemovePeer(next);
      }
      idleFor(seconds(1));
    }
    ASSERT_EQ(genuine.size(), row.proven);
    ASSERT_EQ(host_->impl().PeerBundleCount(), kAll);
    // No Heartbeat meanwhile: the fresh frame comes before any reap.
    host_->clock().Advance(row.quiet);

    const std::uint64_t fresh_number = next++;
    HostilePeer fresh(*pipe_, fresh_number);
    std::future<void> claim = fresh.StartClaiming("made-up-fresh", "forged-token", kEvilAddress);
    const auto answered = [&] { return claim.wait_for(seconds(0)) == std::future_status::ready; };
    if (row.fresh_served) {
      EXPECT_TRUE(pipe_->PumpUntil(answered)) << "the fresh number's claim was not answered";
    } else {
      pipe_->Heartbeat();
      EXPECT_EQ(host_->impl().PeerBundleCount(), kAll) << "a proven peer gave its place";
      // The refused frame is never answered: the peer's own deadline ends
      // its call.
      EXPECT_TRUE(HeartbeatPump([&] { pipe_->Heartbeat(); })
                      .PumpWithClocksUntil(answered, pipe_->PeerClocks(), kHostsPatience,
                                           HeartbeatPump::Steps::kPaced));
    }
    if (answered()) {
      if (row.fresh_served) {
        EXPECT_NO_THROW(claim.get()) << "the fresh number was refused";
      } else {
        EXPECT_ANY_THROW(claim.get()) << "the fresh number was served beside every proven place";
      }
    }
    pipe_->RemovePeer(fresh_number);
    if (row.quiet < kBound) {
      host_->service().UpdateAccessToken("refreshed-token-91c4d7e0b2");
      for (const std::uint64_t peer : genuine) {
        EXPECT_TRUE(pipe_->PumpUntil([&] {
          return !pipe_
                      ->RequestsTo<RpcType::UpdateAccessToken, client::UpdateAccessTokenRPCRequest>(
                          peer)
                      .empty();
        })) << "genuine peer "
            << peer << " lost its place and its proof";
      }
    }
    for (const std::uint64_t peer : genuine) pipe_->RemovePeer(peer);
    ASSERT_TRUE(pipe_->IdlePastTheBound());
  }
}

// The stored records and the files that `set_up` added.
struct Stored {
  std::vector<std::string> records;
  std::vector<std::string> files;
};

std::vector<std::string> added(std::vector<std::string> after, std::vector<std::string> before) {
  std::sort(after.begin(), after.end());
  std::sort(before.begin(), before.end());
  std::vector<std::string> out;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(out));
  return out;
}

class ServiceStoredDevicesTest : public ServicePeerBoundsTest {
 protected:
  // A persistent device of `uid` at the hostile peers' server, set up by a
  // peer under a fresh number: the device record and file that came with it
  // (the index of stored devices aside).
  Stored setUp(HostilePeer& peer, const std::string& uid) {
    const std::vector<std::string> records_before = secrets_.Keys();
    const std::vector<std::string> files_before = fileNames();
    EXPECT_TRUE(peer.SwitchKinds(uid, "dave-token", kEvilAddress, {HostileClaimMode{}}))
        << "no device key served for " << uid;
    pipe_->Heartbeat();
    Stored stored{added(secrets_.Keys(), records_before), added(fileNames(), files_before)};
    std::erase_if(stored.records,
                  [](const std::string& r) { return r.ends_with(kSSKShadowRecords); });
    return stored;
  }
  bool holds(const Stored& stored) const {
    const std::vector<std::string> records = secrets_.Keys();
    const std::vector<std::string> names = fileNames();
    const auto in = [](const std::vector<std::string>& all, const std::string& one) {
      return std::find(all.begin(), all.end(), one) != all.end();
    };
    return std::all_of(stored.records.begin(), stored.records.end(),
                       [&](const auto& r) { return in(records, r); }) &&
           std::all_of(stored.files.begin(), stored.files.end(),
                       [&](const auto& f) { return in(names, f); });
  }
  bool holdsNone(const Stored& stored) const {
    const std::vector<std::string> records = secrets_.Keys();
    const std::vector<std::string> names = fileNames();
    for (const auto& r : stored.records) {
      if (std::find(records.begin(), records.end(), r) != records.end()) return false;
    }
    for (const auto& f : stored.files) {
      if (std::find(names.begin(), names.end(), f) != names.end()) return false;
    }
    return true;
  }
  // A persistent device of `uid`, set up by a peer under a fresh number
  // that then ends and is reaped.
  Stored setUpAndEnd(const std::string& uid) {
    const std::uint64_t number = next_number_++;
    HostilePeer peer(*pipe_, number);
    Stored stored = setUp(peer, uid);
    pipe_->RemovePeer(number);
    idleFor(kBound);
    return stored;
  }
  static std::string user(std::size_t i) { return "dave-" + std::to_string(i); }

  // The (record, file) pairs the index of stored devices names.
  std::vector<std::pair<std::string, std::string>> indexed() {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(secrets_.Get(kStoredIndex, &bytes));
    client::SavedShadowRecords index;
    EXPECT_TRUE(index.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : index.records()) out.emplace_back(entry.record(), entry.database());
    return out;
  }

  // The index of stored devices, as the host's store names it.
  const std::string kStoredIndex = "dev-" + kSSKShadowRecords;
  std::uint64_t next_number_ = 3000;
  std::size_t next_user_ = 0;
};

// The service keeps a stored device for each user its peers set one up for,
// so that a peer coming back under any number reopens it; past the bound,
// the device set up least recently goes with its file.
TEST_F(ServiceStoredDevicesTest, PastTheBoundTheOldestStoredDeviceGoesWithItsFile) {
  std::vector<Stored> stored;
  for (std::size_t i = 0; i < kMaxShadowRecords; ++i) stored.push_back(setUpAndEnd(user(i)));
  for (std::size_t i = 0; i < stored.size(); ++i) {
    ASSERT_EQ(stored[i].records.size(), 1u) << user(i);
    ASSERT_EQ(stored[i].files.size(), 1u) << user(i);
    EXPECT_TRUE(holds(stored[i])) << user(i) << " went at the bound";
  }

  const Stored newest = setUpAndEnd(user(kMaxShadowRecords));
  EXPECT_TRUE(holds(newest));
  EXPECT_TRUE(holdsNone(stored[0])) << "the oldest device stayed past the bound";
  for (std::size_t i = 1; i < stored.size(); ++i) {
    EXPECT_TRUE(holds(stored[i])) << user(i) << " went before the oldest";
  }

  // One kept is reopened by a peer of its user under a fresh number.
  const std::size_t posted = devicesPostedAtEvil();
  EXPECT_TRUE(setUpAndEnd(user(1)).records.empty());
  EXPECT_EQ(devicesPostedAtEvil(), posted) << "a returning peer was given a new device";
  EXPECT_TRUE(holds(stored[1]));
}

// The oldest stored device's file is still held by a connection as the
// trim takes the device (a shadow's context still shutting down, a read in
// flight): its record goes, its file stays while held, also across a
// restart, and goes as the connection closes; a later sweep takes it off
// the index.
TEST_F(ServiceStoredDevicesTest, APastTheBoundFileStillHeldGoesAsItsConnectionCloses) {
  for (const bool restart_between : {false, true}) {
    SCOPED_TRACE(restart_between ? "a restart between" : "no restart");
    std::vector<Stored> stored;
    for (std::size_t i = 0; i < kMaxShadowRecords; ++i) {
      stored.push_back(setUpAndEnd(user(next_user_++)));
    }
    ASSERT_EQ(stored[0].files.size(), 1u);
    const std::filesystem::path held = std::filesystem::path(dir_.str()) / stored[0].files[0];
    auto holder = std::make_unique<db::Conn>(held.c_str(), std::vector<std::uint8_t>(32, 7));

    setUpAndEnd(user(next_user_++));
    EXPECT_TRUE(holdsNone({stored[0].records, {}})) << "the oldest device's record stayed";
    EXPECT_TRUE(std::filesystem::exists(held)) << "removed under its connection";
    if (restart_between) {
      ASSERT_NO_FATAL_FAILURE(restartService());
      EXPECT_TRUE(std::filesystem::exists(held)) << "removed under its connection at a start";
    }
    holder.reset();
    EXPECT_FALSE(std::filesystem::exists(held)) << "the file stayed once its connection closed";
    // The sweep the next device's end queues runs at the next beat.
    setUpAndEnd(user(next_user_++));
    pipe_->Heartbeat();
    for (const auto& [record, database] : indexed()) EXPECT_NE(database, stored[0].files[0]);
  }
}

// A peer's calls are served over Heartbeats: the trim that a newcomer past
// the bound queues runs before another peer reopens the oldest stored
// device. Nobody used that device, so it went, and the returning peer sets
// up a new one, in use from its claim: the trim its own set-up queues takes
// the oldest device nobody uses, never the live peer's database, which its
// user reopens after a restart. (That a removal spares what is in use as it
// runs, however long it was queued, is shown on the index's tasks.)
TEST_F(ServiceStoredDevicesTest, APeerBackAfterItsDeviceWentKeepsTheDeviceItSetsUpAnew) {
  std::vector<Stored> stored;
  for (std::size_t i = 0; i < kMaxShadowRecords; ++i) stored.push_back(setUpAndEnd(user(i)));
  ASSERT_EQ(stored[0].records.size(), 1u);
  ASSERT_EQ(stored[0].files.size(), 1u);

  HostilePeer newcomer(*pipe_, next_number_++);
  ASSERT_TRUE(newcomer.SwitchKinds(user(kMaxShadowRecords), "dave-token", kEvilAddress,
                                   {HostileClaimMode{}}));
  EXPECT_TRUE(holdsNone(stored[0])) << "the oldest device nobody uses stayed past the bound";
  const std::size_t posted = devicesPostedAtEvil();
  const std::uint64_t returning_number = next_number_++;
  HostilePeer returning(*pipe_, returning_number);
  const Stored anew = setUp(returning, user(0));
  EXPECT_EQ(devicesPostedAtEvil(), posted + 1);
  ASSERT_EQ(anew.files.size(), 1u);
  EXPECT_TRUE(holds(anew)) << "the live peer's device went with the trim it queued";
  EXPECT_TRUE(holdsNone(stored[1])) << "the oldest device nobody uses stayed past the bound";

  pipe_->RemovePeer(returning_number);
  idleFor(kBound);
  ASSERT_NO_FATAL_FAILURE(restartService());
  EXPECT_TRUE(setUpAndEnd(user(0)).records.empty());
  EXPECT_EQ(devicesPostedAtEvil(), posted + 1) << "the live peer's device was lost to the trim";
}

// The same race with the trim held in the service's queue: the newcomer's
// set-up queues it while the returning peer's claim runs, and the queue
// turns only once that claim is through. The trim reads what is in use as
// it runs: the returning peer's device stays, the next oldest goes, and the
// peer reopens its device rather than set one up anew.
TEST_F(ServiceStoredDevicesTest, ATrimQueuedWhileAPeerReopensItsDeviceSparesIt) {
  std::vector<Stored> stored;
  for (std::size_t i = 0; i < kMaxShadowRecords; ++i) stored.push_back(setUpAndEnd(user(i)));
  ASSERT_EQ(stored[0].files.size(), 1u);
  const std::size_t files_before = files();

  // The newcomer's device post and the returning peer's claim are held at
  // the server, each before what it queues or claims.
  const std::string kReturningToken = "erin-token";
  evil_.HoldAnswers("deviceKey");
  HostilePeer newcomer(*pipe_, next_number_++);
  std::future<void> newcomer_set_up =
      newcomer.StartClaimingAndTaking(user(kMaxShadowRecords), "dave-token", kEvilAddress);
  ASSERT_TRUE(pipe_->PumpUntil([&] { return evil_.HeldRequestIDs().size() == 1; }));
  evil_.HoldAnswersTo(kReturningToken);
  const std::uint64_t returning_number = next_number_++;
  HostilePeer returning(*pipe_, returning_number);
  std::future<void> claim = returning.StartClaiming(user(0), kReturningToken, kEvilAddress);
  ASSERT_TRUE(pipe_->PumpUntil([&] { return evil_.HeldRequestIDs().size() == 2; }));
  const std::size_t posted = devicesPostedAtEvil();

  evil_.HoldAnswers("deviceKey", false);
  evil_.HoldAnswersTo(kReturningToken, false);
  ASSERT_EQ(evil_.ReleaseHeld(), 2u);
  EXPECT_TRUE(pipe_->CarryInUntil([&] {
    return files() > files_before && !host_->impl().PeerWorkInHand(returning_number);
  })) << "the newcomer's device or the returning peer's claim did not come without a beat";
  EXPECT_TRUE(holds(stored[0]) && holds(stored[1])) << "a trim ran before the queue turned";

  EXPECT_TRUE(pipe_->PumpUntil([&] {
    return newcomer_set_up.wait_for(seconds(0)) == std::future_status::ready &&
           claim.wait_for(seconds(0)) == std::future_status::ready;
  }));
  EXPECT_NO_THROW(newcomer_set_up.get());
  EXPECT_NO_THROW(claim.get());
  EXPECT_TRUE(returning.TakeDeviceKey(user(0))) << "no device key served to the returning peer";
  EXPECT_EQ(devicesPostedAtEvil(), posted) << "the returning peer was given a new device";
  EXPECT_TRUE(holds(stored[0])) << "the trim took the device reopened while it was queued";
  EXPECT_TRUE(holdsNone(stored[1])) << "the oldest device nobody uses stayed past the bound";
}

// Peers that stay set up more devices than the index keeps: each is in use,
// so each stays past the bound while its peer lives. Once the peers go, the
// devices nobody uses any more come down to the bound, records and files,
// and stay there across a restart, though no peer sets up another device.
TEST_F(ServiceStoredDevicesTest, DevicesKeptPastTheBoundWhileInUseComeDownToItOnceUnused) {
  const std::size_t records_before = secrets_.Keys().size();
  const std::size_t files_before = files();
  constexpr std::size_t kPeers = kMaxShadowRecords / ServiceHandler::kMaxShadowsPerPeer + 1;
  std::vector<std::uint64_t> numbers;
  std::vector<std::unique_ptr<HostilePeer>> peers;
  std::vector<Stored> stored;
  for (std::size_t p = 0; p < kPeers; ++p) {
    numbers.push_back(next_number_++);
    peers.push_back(std::make_unique<HostilePeer>(*pipe_, numbers.back()));
    for (std::size_t k = 0; k < ServiceHandler::kMaxShadowsPerPeer; ++k) {
      stored.push_back(setUp(*peers.back(), user(stored.size())));
      ASSERT_EQ(stored.back().files.size(), 1u) << user(stored.size() - 1);
    }
  }
  ASSERT_GT(stored.size(), kMaxShadowRecords);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_TRUE(holds(stored[i])) << user(i) << " went while its peer used it";
  }

  for (const std::uint64_t number : numbers) pipe_->RemovePeer(number);
  idleFor(kBound);
  ASSERT_EQ(host_->impl().PeerBundleCount(), 0u);
  // What the reap queued runs on the next beat.
  pipe_->Heartbeat();
  const auto expectAtTheBound = [&] {
    // The index of stored devices is one more record.
    EXPECT_LE(secrets_.Keys().size() - records_before, kMaxShadowRecords + 1) << "records";
    EXPECT_LE(files() - files_before, kMaxShadowRecords) << "database files";
  };
  expectAtTheBound();
  ASSERT_NO_FATAL_FAILURE(restartService());
  SCOPED_TRACE("after a restart");
  expectAtTheBound();
}

// What a reap costs the host's store does not grow with the stored devices
// it lets go of beyond their own records: a sweep reads what is in use as it
// runs, so one queued covers every shadow gone before it. Reaping one peer's
// stored devices and reaping four peers' reads the index as often.
TEST_F(ServiceStoredDevicesTest, AReapSweepsTheStoredDevicesOnceWhateverItLetsGo) {
  const auto reapReadsOfTheIndex = [&](std::size_t peer_count) {
    std::vector<std::uint64_t> numbers;
    std::vector<std::unique_ptr<HostilePeer>> peers;
    for (std::size_t p = 0; p < peer_count; ++p) {
      numbers.push_back(next_number_++);
      peers.push_back(std::make_unique<HostilePeer>(*pipe_, numbers.back()));
      for (std::size_t k = 0; k < ServiceHandler::kMaxShadowsPerPeer; ++k) {
        EXPECT_EQ(setUp(*peers.back(), user(next_user_++)).files.size(), 1u);
      }
    }
    for (const std::uint64_t number : numbers) pipe_->RemovePeer(number);
    const std::size_t before = secrets_.ReadsOf(kStoredIndex);
    idleFor(kBound);
    EXPECT_EQ(host_->impl().PeerBundleCount(), 0u);
    // What the reap queued runs on the next beat.
    pipe_->Heartbeat();
    return secrets_.ReadsOf(kStoredIndex) - before;
  };
  const std::size_t one_peer = reapReadsOfTheIndex(1);
  EXPECT_EQ(reapReadsOfTheIndex(4), one_peer) << "each stored shadow reaped queued its own sweep";
  EXPECT_EQ(one_peer, 1u) << "one peer's stored shadows queued a sweep each";
}

// A removal held in a slow host store (the index's write after a second
// device is set up, the host's thread inside it) holds a peer's claim of a
// stored device only as long as the claim's caller waits: while another
// host thread turns the loop and the clock runs, the service answers the
// claim with an error by its deadline, the removal still running. The
// removal then completes; the refused claim kept nothing, and the same
// peer's next claim reopens the device it named.
TEST_F(ServiceStoredDevicesTest, AClaimHeldByASlowRemovalIsRefusedAtItsCallersDeadline) {
  const Stored first = setUpAndEnd(user(0));
  ASSERT_EQ(first.files.size(), 1u);
  const std::uint64_t claimer_number = next_number_++;
  HostilePeer claimer(*pipe_, claimer_number);
  const std::uint64_t second_number = next_number_++;
  bool claim_ended = false;
  std::size_t refusals_while_held = 0;
  // Outlives the removal: a claim still waiting when the row gives up is
  // answered once the loop turns again.
  std::future<void> claim;
  secrets_.DuringSetOf(kStoredIndex, [&] {
    claim = claimer.StartClaiming(user(0), "dave-token", kEvilAddress);
    // The clock runs once the second device's set-up is answered (its
    // claim, then its key), so that only the claim held by the removal is
    // in hand, and for twice the caller's deadline at most: well within
    // the peers' idle bound.
    seconds advanced{0};
    claim_ended = std::async(std::launch::async, [&] {
                    return pipe_->PumpUntil([&] {
                      if (pipe_->AnswersTo(second_number).size() >= 2 &&
                          advanced < 2 * PeerPoolShare::kCallerDeadline) {
                        host_->clock().Advance(seconds(1));
                        advanced += seconds(1);
                      }
                      return claim.wait_for(seconds(0)) == std::future_status::ready;
                    });
                  }).get();
    for (const client::RPCFrame& answer : pipe_->AnswersTo(claimer_number)) {
      if (answer.message().is_error()) ++refusals_while_held;
    }
  });
  {
    HostilePeer second(*pipe_, second_number);
    const Stored device = setUp(second, user(1));
    ASSERT_TRUE(claim_ended) << "the claim was never answered";
    EXPECT_EQ(refusals_while_held, 1u) << "the claim was not refused while the removal ran";
    ASSERT_EQ(device.records.size(), 1u);
    ASSERT_EQ(device.files.size(), 1u);
    const std::pair<std::string, std::string> second_entry{
        device.records[0].substr(std::string("dev-").size()), device.files[0]};
    const auto entries = indexed();
    EXPECT_NE(std::find(entries.begin(), entries.end(), second_entry), entries.end())
        << "the held removal did not complete";
  }
  EXPECT_TRUE(holds(first));

  // The refused peer asks again, and reopens the stored device.
  const std::size_t posted = devicesPostedAtEvil();
  EXPECT_TRUE(claimer.SwitchKinds(user(0), "dave-token", kEvilAddress, {HostileClaimMode{}}))
      << "the refused claim left its peer a shadow that is never set up";
  EXPECT_EQ(devicesPostedAtEvil(), posted) << "the refused claim cost its user the stored device";
}

// The name under which an earlier release stored the persistent device of
// `uid` that peer `number` set up at `address`, as the host's store holds
// it (the "dev-" of a development key server's names).
std::string earlierRecordName(const std::string& uid, std::uint64_t number,
                              const std::string& address) {
  const std::string slot =
      "shadow-" +
      hexEncodeUnchecked(jexobox::sha256::sha256(std::to_string(number) + "\n" + address));
  return "dev-" + getSecretStoreKeyForDeviceKey(UserID(uid), slot, InitUserPersistentAuthOptions{});
}

class ServiceEarlierRecordsTest : public ServiceStoredDevicesTest {
 protected:
  // A persistent device of `uid`, set up by peer `number`, which then ends;
  // the service stops and its store is left as the earlier release left it:
  // the device record under `earlier` (its bytes replaced by `damage`, if
  // any), no index, the database file in place. Then the service starts.
  Stored setUpAsEarlierRelease(const std::string& uid, std::uint64_t number,
                               const std::string& earlier, std::string damage = "") {
    Stored stored;
    {
      HostilePeer peer(*pipe_, number);
      stored = setUp(peer, uid);
      pipe_->RemovePeer(number);
    }
    idleFor(kBound);
    EXPECT_EQ(stored.records.size(), 1u);
    if (!stored.records.empty()) restartAsEarlierRelease(stored.records[0], earlier, damage);
    return stored;
  }
  // The service stops and its store is left as the earlier release left
  // it: the device record `record` under `earlier` (its bytes replaced by
  // `damage`, if any), no index, the database file in place. Then the
  // service starts.
  void restartAsEarlierRelease(const std::string& record, const std::string& earlier,
                               const std::string& damage = "") {
    host_->service().Uninit();
    std::vector<std::uint8_t> value;
    EXPECT_TRUE(secrets_.Get(record, &value));
    if (!damage.empty()) value.assign(damage.begin(), damage.end());
    secrets_.Delete(record);
    secrets_.Delete(kStoredIndex);
    secrets_.Set(earlier, value);
    startService();
  }
  bool stored(const std::string& record) const {
    const std::vector<std::string> records = secrets_.Keys();
    return std::find(records.begin(), records.end(), record) != records.end();
  }
};

// A peer that comes back under the number it had in the earlier release
// reopens the device stored for it then: no new device is posted, the
// record moves to its user's name at the address and is indexed with the
// same file, and the earlier name is given back.
TEST_F(ServiceEarlierRecordsTest, ARecordUnderItsEarlierNameIsReopenedAndIndexed) {
  const std::string earlier = earlierRecordName("dave", 7, kEvilAddress);
  const Stored device = setUpAsEarlierRelease("dave", 7, earlier);
  ASSERT_EQ(device.files.size(), 1u);
  const std::size_t posted = devicesPostedAtEvil();

  HostilePeer peer(*pipe_, 7);
  EXPECT_EQ(setUp(peer, "dave").records, device.records);
  EXPECT_EQ(devicesPostedAtEvil(), posted) << "the returning peer was given a new device";
  EXPECT_FALSE(stored(earlier)) << "the earlier name stayed";
  EXPECT_TRUE(holds(device));
  // The index names records as the service does, without the store's
  // prefix: the service's own device, set up first, then the reopened one.
  const std::pair<std::string, std::string> reopened = {
      device.records[0].substr(std::string("dev-").size()), device.files[0]};
  const std::vector<std::pair<std::string, std::string>> index = indexed();
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.back(), reopened);
}

// What the earlier name of a claim can never reach, and a record no key
// opens: the claim posts a device of its own. An earlier record of another
// user or address stays for its own peer; a damaged one is given back.
struct EarlierRecordRow {
  const char* name;
  const char* record_uid;
  const char* record_address;
  const char* damage;
  bool stays;
};

void PrintTo(const EarlierRecordRow& row, std::ostream* out) { *out << row.name; }

class ServiceEarlierRecordsRowsTest : public ServiceEarlierRecordsTest,
                                      public ::testing::WithParamInterface<EarlierRecordRow> {};

TEST_P(ServiceEarlierRecordsRowsTest, AClaimReopensOnlyItsOwnEarlierRecord) {
  const EarlierRecordRow& row = GetParam();
  const std::string earlier = earlierRecordName(row.record_uid, 7, row.record_address);
  (void)setUpAsEarlierRelease(row.record_uid, 7, earlier, row.damage);
  const std::size_t posted = devicesPostedAtEvil();

  HostilePeer peer(*pipe_, 7);
  const Stored claimed = setUp(peer, "dave");
  EXPECT_EQ(devicesPostedAtEvil(), posted + 1) << "the claim reopened a device not its own";
  EXPECT_EQ(claimed.records.size(), 1u);
  EXPECT_EQ(stored(earlier), row.stays);
}

INSTANTIATE_TEST_SUITE_P(Claims, ServiceEarlierRecordsRowsTest,
                         ::testing::Values(EarlierRecordRow{"AnotherUsersEarlierRecord", "erin",
                                                            "https://evil.test", "", true},
                                           EarlierRecordRow{"AnotherAddressesEarlierRecord", "dave",
                                                            "https://other.test", "", true},
                                           EarlierRecordRow{"DamagedEarlierRecord", "dave",
                                                            "https://evil.test", "not a record",
                                                            false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that first came back under a fresh number was given a new device;
// when one comes back under the earlier number, the earlier device would
// never be opened again: its record and file go, the new device stays.
TEST_F(ServiceEarlierRecordsTest, AnEarlierRecordBesideANewerDeviceGoesWithItsFile) {
  const std::string earlier = earlierRecordName("dave", 7, kEvilAddress);
  Stored old_device = setUpAsEarlierRelease("dave", 7, earlier);
  ASSERT_EQ(old_device.files.size(), 1u);
  old_device.records = {earlier};
  const Stored newer = setUpAndEnd("dave");
  ASSERT_EQ(newer.files.size(), 1u);
  const std::size_t posted = devicesPostedAtEvil();

  HostilePeer peer(*pipe_, 7);
  EXPECT_TRUE(setUp(peer, "dave").records.empty());
  EXPECT_EQ(devicesPostedAtEvil(), posted) << "the newer device was replaced";
  EXPECT_TRUE(holdsNone(old_device)) << "the earlier device stayed";
  EXPECT_TRUE(holds(newer));
}

// N, then 4N times over: the service stops with its store as the earlier
// release left it, starts, and the peer claims its user again under the
// earlier number. Each round reopens the one device and leaves the files,
// records, threads and descriptors the first left.
TEST_F(ServiceEarlierRecordsTest, RoundsOfRestartAndAdoptionLeaveWhatTheFirstLeft) {
  const std::string earlier = earlierRecordName("dave", 7, kEvilAddress);
  const Stored device = setUpAsEarlierRelease("dave", 7, earlier);
  ASSERT_EQ(device.records.size(), 1u);
  const auto claim = [&] {
    HostilePeer peer(*pipe_, 7);
    EXPECT_EQ(setUp(peer, "dave").records, device.records) << "the record did not move back";
    pipe_->RemovePeer(7);
    idleFor(kBound);
  };
  claim();
  const ServiceHoldings baseline = SettledHoldingsOf(*host_);
  const std::size_t posted = devicesPostedAtEvil();
  RunNThen4NRounds(
      2,
      [&](std::size_t) {
        restartAsEarlierRelease(device.records[0], earlier);
        claim();
      },
      [&](std::size_t) {
        (void)pipe_->PumpUntil([&] { return HoldingsOf(*host_) == baseline; });
        EXPECT_EQ(HoldingsOf(*host_), baseline);
        EXPECT_EQ(devicesPostedAtEvil(), posted) << "a claim was given a new device";
        EXPECT_TRUE(holds(device));
        EXPECT_FALSE(stored(earlier));
      });
}

// A shadow's database file outlives the record of its device key: with the
// record gone while the service is down (the store trimmed it, the host
// cleared it), the next start removes the file no key opens, and takes it
// off the index of stored devices.
TEST_F(ServicePeerBoundsTest, AStartRemovesDatabaseFilesWhoseDeviceKeyIsGone) {
  const std::size_t files_before = files();
  const std::vector<std::string> records_before = secrets_.Keys();
  HostilePeer peer(*pipe_, 9);
  ASSERT_TRUE(peer.Squat("carol", "carol-token", kEvilAddress));
  pipe_->RemovePeer(9);
  idleFor(kBound);
  ASSERT_GT(files(), files_before);
  host_->service().Uninit();
  for (const std::string& key : secrets_.Keys()) {
    if (!key.ends_with(kSSKShadowRecords) &&
        std::find(records_before.begin(), records_before.end(), key) == records_before.end()) {
      secrets_.Delete(key);
    }
  }
  ASSERT_NO_FATAL_FAILURE(startService());
  pipe_->Heartbeat();
  EXPECT_EQ(files(), files_before);
  EXPECT_EQ(secrets_.Keys(), records_before) << "the index outlived what it named";
}

// The service's own device-key record lost while it was down (the host's
// store trimmed or cleared it): the next start sets up a new device, in a
// new database file, and the earlier device's file is never opened again.
// Each such start, N and then 4N of them, leaves the cache directory as
// the first left it.
TEST_F(ServicePeerBoundsTest, AStartAsANewDeviceGivesBackTheFileNoKeyOpens) {
  // No peer came: the one device-key record is the service's own.
  const auto ownRecords = [&] {
    std::vector<std::string> own;
    for (const std::string& key : secrets_.Keys()) {
      if (key.find(kSSKDeviceKeyPhase2 + ":") != std::string::npos) own.push_back(key);
    }
    return own;
  };
  const auto startAsANewDevice = [&](std::size_t) {
    host_->service().Uninit();
    const std::vector<std::string> own = ownRecords();
    ASSERT_EQ(own.size(), 1u);
    secrets_.Delete(own.front());
    ASSERT_NO_FATAL_FAILURE(startService());
    pipe_->Heartbeat();
  };
  startAsANewDevice(0);
  const std::size_t files_before = files();
  RunNThen4NRounds(1, startAsANewDevice, [&](std::size_t) {
    (void)pipe_->PumpUntil([&] { return files() == files_before; });
    EXPECT_EQ(files(), files_before) << "an earlier device's database stayed";
  });
}

// One round of a peer that names a user, is served a device key, ends, and
// passes the bound; the next round's peer differs from it in one thing.
struct PeerRound {
  const char* name;
  bool guest;
  bool fresh_number;
  bool fresh_user;
  bool restart;
};

void PrintTo(const PeerRound& row, std::ostream* out) { *out << row.name; }

class ServicePeerRoundsTest : public ServicePeerBoundsTest,
                              public ::testing::WithParamInterface<PeerRound> {
 protected:
  void round(int r) {
    SCOPED_TRACE("round " + std::to_string(r));
    const PeerRound& row = GetParam();
    const std::uint64_t number = row.fresh_number ? 2000 + r : 9;
    const std::string uid = row.fresh_user ? "carol-" + std::to_string(r) : "carol";
    HostilePeer peer(*pipe_, number);
    ASSERT_TRUE(peer.SwitchKinds(uid, "carol-token", kEvilAddress,
                                 {HostileClaimMode{.ephemeral = row.guest}}))
        << "no device key served";
    pipe_->RemovePeer(number);
    idleFor(kBound);
    ASSERT_EQ(host_->impl().PeerBundleCount(), 0u);
    ASSERT_EQ(host_->impl().ShadowCount(), 0u);
    if (row.restart) {
      ASSERT_NO_FATAL_FAILURE(restartService());
    }
  }
  // Read once the service has settled: a worker still finishing the round
  // (a sign-in's database write and its journal) is no file a round leaves.
  std::pair<std::size_t, std::size_t> held() const {
    const ServiceHoldings settled = SettledHoldingsOf(*host_);
    return {settled.files, settled.records};
  }
  // The host's store calls that round `r` made.
  std::size_t storeCallsOf(int r) {
    const std::size_t before = secrets_.calls();
    round(r);
    return secrets_.calls() - before;
  }
};

// Each round also costs the host's store as many calls as the one before
// the batches, and leaves no thread or descriptor behind.
TEST_P(ServicePeerRoundsTest, FilesAndSecretStoreRecordsComeBackAfterNAnd4NRounds) {
  constexpr int kN = 1;
  // Fresh users first fill the stored devices to their bound; from then on
  // each new one takes the oldest's place.
  const int filling = GetParam().fresh_user ? static_cast<int>(kMaxShadowRecords) : 1;
  int r = 0;
  for (; r < filling; ++r) ASSERT_NO_FATAL_FAILURE(round(r));
  const std::size_t cost = storeCallsOf(r++);
  ASSERT_FALSE(HasFatalFailure());
  const auto baseline = held();
  const std::size_t threads = ThreadCount();
  const std::size_t descriptors = OpenDescriptorCount();
  const std::size_t posted = devicesPostedAtEvil();
  for (const int rounds : {kN, 4 * kN}) {
    for (int i = 0; i < rounds; ++i, ++r) {
      const std::size_t calls = storeCallsOf(r);
      ASSERT_FALSE(HasFatalFailure());
      EXPECT_EQ(calls, cost) << "store calls of round " << r;
    }
    EXPECT_EQ(held().first, baseline.first) << "cache files after round " << r - 1;
    EXPECT_EQ(held().second, baseline.second) << "secret-store records after round " << r - 1;
    EXPECT_EQ(ThreadCountOnceAtMost(threads), threads) << "threads after round " << r - 1;
    EXPECT_EQ(OpenDescriptorCount(), descriptors) << "descriptors after round " << r - 1;
  }
  // A persistent peer of a user seen before reopens its device.
  if (!GetParam().guest && !GetParam().fresh_user) {
    EXPECT_EQ(devicesPostedAtEvil(), posted) << "a returning peer was given a new device";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rounds, ServicePeerRoundsTest,
    ::testing::Values(PeerRound{"PersistentSameNumberAndUser", false, false, false, false},
                      PeerRound{"PersistentSameNumberAcrossRestarts", false, false, false, true},
                      PeerRound{"PersistentFreshNumbers", false, true, false, false},
                      PeerRound{"PersistentFreshNumbersAcrossRestarts", false, true, false, true},
                      PeerRound{"PersistentFreshUsers", false, false, true, false},
                      PeerRound{"GuestFreshNumbers", true, true, false, false},
                      PeerRound{"GuestAcrossRestarts", true, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase::testing
