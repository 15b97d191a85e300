// The service's bounds against hostile peers, and what a long life of peers
// leaves behind: as many peers as the pool runs requests at once, and more,
// holding requests at a server of their own that never answers; a flood of
// forged proofs filling every place at the service's own server; a civil
// clock stepped back while a request is held; a request that waits for the
// service's own sign-in; and rounds of peers that come, hold, and go, with the service
// running all along, after which threads, descriptors, files, records,
// shadows and the key-server round trips of a round are where they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "client/rpc_requests.pb.h"
#include "core/chain_type.h"
#include "ipc/rpc_type.h"
#include "service/hostile_peer_service_fixture.h"
#include "service/peer_pool_share.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/user.h"
#include "support/fake_chain_storage.h"
#include "support/fake_key_server.h"
#include "support/forged_puk.h"
#include "support/forged_user_chain.h"
#include "support/hostile_peer.h"
#include "support/peer_instance.h"
#include "support/service_holdings.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"
#include "support/thread_count.h"

namespace jexobase {
namespace {

using testing::HostilePeer;
using testing::kBob;
using testing::kBobToken;
using testing::kEvilAddress;
using testing::kForgedToken;
using testing::OpenDescriptorCount;
using testing::PeerInstance;
using testing::ServiceTestHost;
using testing::ThreadCount;
using Held = testing::ServiceHoldings;

constexpr std::uint64_t kGenuinePeer = 7;
constexpr std::uint64_t kFirstAttacker = 100;
constexpr std::uint64_t kSecondAttacker = 500;
constexpr std::uint64_t kShadowedAttacker = 900;

template <typename T>
bool ready(std::future<T>& answer) {
  return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// A flood of forged proofs at the service's own server, which is slow to
// refuse them or never does: as many as claims may have waiting there, and
// as many more as may be held for a place. The genuine peer's request, which the same
// server answers at once unless it is silent to all, is never cut short: a
// wait at a server that answers gives way to none, so the newcomer's turn
// comes as the flood's waits end, with their answers or at their deadlines.
struct ForgedFlood {
  const char* name;
  // The flood comes from two hostile peers, each with a forged token of
  // its own, their peer numbers interleaved.
  bool two_peers = false;
  enum class Server {
    // It answers the flood once Bob's request waits.
    kAnswersLate,
    // It never answers the flood: the flood's waits end at their deadline,
    // before Bob's.
    kSilentToTheFlood,
    // It answers no one: Bob's request ends at its own deadline.
    kSilentToAll,
  } server = Server::kAnswersLate;
};

void PrintTo(const ForgedFlood& row, std::ostream* os) { *os << row.name; }

using Server = ForgedFlood::Server;

class ServicePeerLimitsTest : public testing::HostilePeerServiceTest {
 protected:
  // `count` hostile peers, each with one request in hand that the peer's
  // own server holds.
  void holdAtEvil(std::size_t count) {
    evil.HoldAnswers("kwk");
    for (std::size_t i = 0; i < count; ++i) {
      attackers.push_back(kFirstAttacker + i);
      HostilePeer& attacker = AddHostilePeer(kFirstAttacker + i);
      held.push_back(&UnderWay(attacker.StartClaimingAndTaking("made-up-" + std::to_string(i),
                                                               kForgedToken, kEvilAddress)));
    }
    ASSERT_TRUE(pipe.PumpUntil([&] { return evil.HeldRequestIDs().size() >= holding(count); }));
  }

  // How many of `count` peers' requests wait at the server at once: past
  // the bound, the longest waiting is cancelled for the newest.
  static std::size_t holding(std::size_t count) {
    return std::min(count, PeerPoolShare::kMaxOutsideWaits);
  }

  // The held requests answered, and their peers gone.
  void releaseAndDropAttackers() {
    evil.HoldAnswers("kwk", false);
    dropAttackersOnceAnswered(evil);
  }
  // What `server` held answered, and the attackers gone once answered.
  void dropAttackersOnceAnswered(testing::FakeKeyServer& server) {
    for (std::future<void>* answer : held) {
      EXPECT_TRUE(pipe.PumpUntil([&] {
        (void)server.ReleaseHeld();
        return ready(*answer);
      }));
    }
    held.clear();
    for (const std::uint64_t peer_id : attackers) pipe.RemovePeer(peer_id);
    attackers.clear();
  }

  // The flood of `row` at the service's own server, and Bob's genuine
  // peer served beside it.
  void floodTheOwnServer(const ForgedFlood& row);

  // The peers holdAtEvil added, and their calls in flight, which the
  // fixture keeps.
  std::vector<std::uint64_t> attackers;
  std::vector<std::future<void>*> held;
};

// As many hostile peers as the pool runs requests at once, or more, each
// hold a request at a server of their own that never answers. A genuine
// peer of the service's user is still answered at once, with the service's
// clock standing still: it never waits for a held request's deadline, nor
// for a cancel of one.
struct HeldAtTheBound {
  const char* name;
  std::size_t attackers;
};

void PrintTo(const HeldAtTheBound& row, std::ostream* os) { *os << row.name; }

class ServicePeerBoundTest : public ServicePeerLimitsTest,
                             public ::testing::WithParamInterface<HeldAtTheBound> {};

TEST_P(ServicePeerBoundTest, AGenuinePeerIsAnsweredWhileHostilePeersHoldEveryThread) {
  ASSERT_TRUE(host.InitAndSignIn());
  host.UseManualClock();
  holdAtEvil(GetParam().attackers);

  PeerInstance& alice = pipe.AddPeer(kGenuinePeer, ServiceTestHost::kUID, "hw-alice");
  EXPECT_NO_THROW(alice.SignIn(genuineAddress(), ServiceTestHost::kAccessToken));
  EXPECT_TRUE(alice.provider.HasDeviceKey());
  // Answered within the bound, not by a cancel of the held requests.
  EXPECT_EQ(evil.HeldRequestIDs().size(), holding(GetParam().attackers))
      << "the genuine peer was answered only once the held requests were cancelled";

  releaseAndDropAttackers();
}

INSTANTIATE_TEST_SUITE_P(
    UpToAndPastThePool, ServicePeerBoundTest,
    ::testing::Values(HeldAtTheBound{"OneFewerThanThePool", PeerPoolShare::kMaxThreads - 1},
                      HeldAtTheBound{"AsManyAsThePool", PeerPoolShare::kMaxThreads},
                      HeldAtTheBound{"OneMoreThanThePool", PeerPoolShare::kMaxThreads + 1}),
    [](const auto& info) { return std::string(info.param.name); });

void ServicePeerLimitsTest::floodTheOwnServer(const ForgedFlood& row) {
  const std::string second_token = std::string(kForgedToken) + "-second";
  ASSERT_TRUE(host.InitAndSignIn());
  host.UseManualClock();
  HostilePeer& bob = AddHostilePeer(kGenuinePeer);
  host.server().HoldAnswersTo(kForgedToken);
  host.server().HoldAnswersTo(second_token);
  const std::size_t crowd = PeerPoolShare::kMaxClaimPlaces + PeerPoolShare::kMaxHeldWaits;
  for (std::size_t i = 0; i < crowd; ++i) {
    const bool second = row.two_peers && i % 2 == 1;
    attackers.push_back((second ? kSecondAttacker : kFirstAttacker) + i);
    held.push_back(
        &UnderWay(AddHostilePeer(attackers.back())
                      .StartClaiming("made-up-" + std::to_string(i),
                                     second ? second_token : kForgedToken, genuineAddress())));
  }
  ASSERT_TRUE(pipe.PumpUntil([&] { return host.server().HeldRequestIDs().size() >= crowd; }));

  // Bob's peer, with his own token, comes later than the flood.
  const auto apart = std::chrono::seconds(3);
  host.clock().Advance(apart);
  if (row.server == Server::kSilentToAll) host.server().HoldAnswersTo(kBobToken);
  const std::size_t asked = host.server().Requests().size();
  std::future<void>& answer =
      UnderWay(bob.StartClaimingAndTaking(kBob, kBobToken, genuineAddress()));
  ASSERT_TRUE(pipe.PumpUntil([&] { return host.server().Requests().size() > asked; }));
  const std::string bobs_request = host.server().Requests()[asked].req_id;
  const auto bob_cancelled = [&] {
    const std::vector<std::string> cancelled = host.web().CanceledIDs();
    return std::find(cancelled.begin(), cancelled.end(), bobs_request) != cancelled.end();
  };
  host.pump().Pump(3);
  EXPECT_FALSE(ready(answer)) << "bob's peer was answered before any of the flood's waits ended";
  EXPECT_FALSE(bob_cancelled()) << "bob's request was cancelled at once";

  const auto flood_deadline = PeerPoolShare::kCallerDeadline - PeerPoolShare::kCancelAhead;
  switch (row.server) {
    case Server::kAnswersLate:
      host.server().HoldAnswersTo(kForgedToken, false);
      host.server().HoldAnswersTo(second_token, false);
      EXPECT_TRUE(pipe.PumpUntil([&] {
        (void)host.server().ReleaseHeld();
        return ready(answer);
      }));
      EXPECT_NO_THROW(answer.get()) << "bob's peer was cut short by the flood";
      break;
    case Server::kSilentToTheFlood:
      // Past the flood's deadline, short of Bob's.
      host.clock().Advance(flood_deadline - apart + std::chrono::milliseconds(500));
      EXPECT_TRUE(pipe.PumpUntil([&] { return ready(answer); }));
      EXPECT_NO_THROW(answer.get()) << "bob's peer was cut short by the flood";
      break;
    case Server::kSilentToAll:
      host.clock().Advance(flood_deadline - apart + std::chrono::milliseconds(500));
      host.pump().Pump(3);
      EXPECT_FALSE(ready(answer)) << "bob's peer was answered before its deadline";
      EXPECT_FALSE(bob_cancelled()) << "bob's request was cancelled before its deadline";
      host.clock().Advance(apart);
      EXPECT_TRUE(pipe.PumpUntil([&] { return ready(answer); }));
      EXPECT_THROW(answer.get(), std::exception) << "a request no server answered was served";
      break;
  }
  host.server().HoldAnswersTo(kBobToken, false);
  dropAttackersOnceAnswered(host.server());
}

TEST_F(ServicePeerLimitsTest, AGenuinePeerIsServedWhileForgedProofsFillEveryPlaceAtTheOwnServer) {
  floodTheOwnServer({"OnePeerAnsweredLate"});
}

class ServiceForgedFloodTest : public ServicePeerLimitsTest,
                               public ::testing::WithParamInterface<ForgedFlood> {};

TEST_P(ServiceForgedFloodTest, AGenuinePeerIsAnsweredWhileForgedProofsFillEveryPlace) {
  floodTheOwnServer(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    AtTheOwnServer, ServiceForgedFloodTest,
    ::testing::Values(ForgedFlood{"TwoPeersAnsweredLate", true},
                      ForgedFlood{"SilentToTheFlood", false, Server::kSilentToTheFlood},
                      ForgedFlood{"TwoPeersSilentToTheFlood", true, Server::kSilentToTheFlood},
                      ForgedFlood{"SilentToAll", false, Server::kSilentToAll}),
    [](const auto& info) { return std::string(info.param.name); });

// A flood of forged proofs at the service's own server, silent to them,
// fills every place there and holds more waits than have threads of their
// own, up to more than the pool can hold. Bob's peer, signed in before the
// flood, sends a request his shadow answers with no server's help: it is
// answered at once, with the service's clock standing still, so never
// after any held wait's deadline.
struct HeldPastTheBound {
  const char* name;
  // Forged proofs held past the waits that have threads of their own.
  std::size_t past_the_held_bound;
  enum class Plain {
    // His device key again.
    kEnsureDeviceKey,
    // A user his shadow loaded before the flood.
    kLoadUser,
  } plain = Plain::kEnsureDeviceKey;
  bool two_peers = false;
  // Hostile peers with shadows of their own at their own silent server,
  // each taking its device key there once the flood fills every place.
  std::size_t shadows_held_at_their_server = 0;
};

void PrintTo(const HeldPastTheBound& row, std::ostream* os) { *os << row.name; }

using Plain = HeldPastTheBound::Plain;

const UserID kCarol{"carol"};

class ServicePlainRequestTest : public ServicePeerLimitsTest,
                                public ::testing::WithParamInterface<HeldPastTheBound> {
 protected:
  // Bob's plain request of the row, left in flight.
  std::future<void> startPlain(PeerInstance& bob) {
    if (GetParam().plain == Plain::kLoadUser) {
      return std::async(std::launch::async, [&bob] {
        EXPECT_EQ(bob.StartLoadUser(LoadUserArg(kCarol)).get()->GetUserID(), kCarol);
      });
    }
    client::EnsureDeviceKeyRPCRequest ask;
    ask.set_uid(kBob);
    return std::async(std::launch::async, [&bob, ask] {
      const auto answer =
          bob.StartCall<RpcType::EnsureDeviceKey, client::EnsureDeviceKeyRPCResponse>(ask).get();
      EXPECT_FALSE(answer.device_key().empty());
    });
  }
};

TEST_P(ServicePlainRequestTest, AGenuinePlainRequestIsAnsweredAtOnceWhileForgedProofsAreHeld) {
  ASSERT_TRUE(host.InitAndSignIn());
  host.UseManualClock();
  PeerInstance& bob = pipe.AddPeer(kGenuinePeer, kBob, "hw-bob");
  bob.SignIn(genuineAddress(), kBobToken);
  testing::UserChainForger carol(kCarol);
  host.server().StoreChains().PutChain(
      ChainType::USER, kCarol,
      {carol.Append(carol.Root(testing::MakeForgeDevice(0x41), testing::ForgePerUserKey(1)))});
  ASSERT_EQ(bob.LoadUser(LoadUserArg(kCarol))->GetUserID(), kCarol);
  std::vector<HostilePeer*> shadowed;
  for (std::size_t i = 0; i < GetParam().shadows_held_at_their_server; ++i) {
    shadowed.push_back(&AddHostilePeer(kShadowedAttacker + i));
    ASSERT_TRUE(
        shadowed.back()->Claim("shadowed-" + std::to_string(i), "token-of-its-own", kEvilAddress));
  }

  const std::string second_token = std::string(kForgedToken) + "-second";
  host.server().HoldAnswersTo(kForgedToken);
  host.server().HoldAnswersTo(second_token);
  const std::size_t crowd = PeerPoolShare::kMaxClaimPlaces + PeerPoolShare::kMaxHeldWaits +
                            GetParam().past_the_held_bound;
  for (std::size_t i = 0; i < crowd; ++i) {
    const bool second = GetParam().two_peers && i % 2 == 1;
    attackers.push_back((second ? kSecondAttacker : kFirstAttacker) + i);
    held.push_back(
        &UnderWay(AddHostilePeer(attackers.back())
                      .StartClaiming("made-up-" + std::to_string(i),
                                     second ? second_token : kForgedToken, genuineAddress())));
  }
  // Each claim given a thread has asked the server.
  ASSERT_TRUE(pipe.PumpUntil([&] {
    return host.server().HeldRequestIDs().size() >=
           std::min(crowd, PeerPoolShare::kMaxClaimThreads);
  }));
  host.pump().Pump(3);
  evil.HoldAnswers("kwk");
  for (std::size_t i = 0; i < shadowed.size(); ++i) {
    (void)UnderWay(shadowed[i]->StartTakingDeviceKey("shadowed-" + std::to_string(i)));
  }
  host.pump().Pump(3);

  std::future<void>& plain = UnderWay(startPlain(bob));
  EXPECT_TRUE(pipe.PumpUntil([&] { return ready(plain); }))
      << "bob's plain request queued behind the held waits";
  // Waits at the shadows' own silent server may give way to one another;
  // none at the service's own gives way.
  const std::vector<std::string> cancelled = host.web().CanceledIDs();
  for (const testing::KeyServerRequest& asked : host.server().Requests()) {
    EXPECT_EQ(std::count(cancelled.begin(), cancelled.end(), asked.req_id), 0)
        << "bob's peer was answered only once held waits were cancelled";
  }

  evil.HoldAnswers("kwk", false);
  host.server().HoldAnswersTo(kForgedToken, false);
  host.server().HoldAnswersTo(second_token, false);
  dropAttackersOnceAnswered(host.server());
}

INSTANTIATE_TEST_SUITE_P(
    AtTheOwnServer, ServicePlainRequestTest,
    ::testing::Values(HeldPastTheBound{"OnePastTheHeldBound", 1},
                      HeldPastTheBound{"AsManyPastAsThePoolRuns", PeerPoolShare::kMaxThreads},
                      HeldPastTheBound{"LoadUserAsManyPastAsThePoolRuns",
                                       PeerPoolShare::kMaxThreads, Plain::kLoadUser},
                      HeldPastTheBound{"MoreThanThePoolHolds", PeerPoolShare::kMaxThreads + 8},
                      HeldPastTheBound{"TwoPeersLoadUserMoreThanThePoolHolds",
                                       PeerPoolShare::kMaxThreads + 8, Plain::kLoadUser, true},
                      HeldPastTheBound{"ShadowsHeldAtTheirServerToo",
                                       PeerPoolShare::kMaxThreads + 8, Plain::kEnsureDeviceKey,
                                       false, PeerPoolShare::kMaxThreads / 2},
                      HeldPastTheBound{"MoreShadowsThanThePlacesKeptForThem",
                                       PeerPoolShare::kMaxThreads + 8, Plain::kLoadUser, true,
                                       PeerPoolShare::kMaxThreads}),
    [](const auto& info) { return std::string(info.param.name); });

// The civil clock is stepped back (a time-server correction) while a
// hostile peer's request is held: the caller's deadline is a span of time,
// and the request is cancelled once that span has passed, whatever the
// civil clock reads.
TEST_F(ServicePeerLimitsTest, AHeldRequestIsCancelledAtItsDeadlineAfterTheCivilClockStepsBack) {
  host.Init();
  host.UseManualClock();
  HostilePeer& hostile = AddHostilePeer(kFirstAttacker);
  ASSERT_TRUE(hostile.Claim("made-up-1", kForgedToken, kEvilAddress));
  evil.HoldAnswers("kwk");
  std::future<client::EnsureDeviceKeyRPCResponse>& taking =
      UnderWay(hostile.StartTakingDeviceKey("made-up-1"));
  ASSERT_TRUE(pipe.PumpUntil([&] { return !evil.HeldRequestIDs().empty(); }));

  host.clock().StepCivilTime(-std::chrono::hours(1));
  host.clock().Advance(PeerPoolShare::kCallerDeadline + std::chrono::seconds(1));
  const auto answered = [&] {
    return taking.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  EXPECT_TRUE(pipe.PumpUntil(answered)) << "the held request outlived its caller's deadline";

  evil.HoldAnswers("kwk", false);
  ASSERT_TRUE(pipe.PumpUntil([&] {
    (void)evil.ReleaseHeld();
    return answered();
  }));
}

// The service's own sign-in waits on its key server; a peer names the
// service's user meanwhile, and waits for that sign-in's turn. Its caller
// gives up after the deadline: the request is answered by then (cancelled),
// the sign-in still under way, and the peer's next request runs.
TEST_F(ServicePeerLimitsTest, ARequestWaitingForTheServicesSignInIsAnsweredByItsDeadline) {
  host.Init();
  host.UseManualClock();
  host.server().HoldAnswers("kwk");
  host.SignIn();
  ASSERT_TRUE(pipe.PumpUntil([&] { return !host.server().HeldRequestIDs().empty(); }));

  std::future<void>& waiting =
      UnderWay(AddHostilePeer(kFirstAttacker)
                   .StartClaiming(ServiceTestHost::kUID, kForgedToken, genuineAddress()));
  // Each turn moves the clock past the deadline of whatever the service
  // has in hand by then.
  EXPECT_TRUE(pipe.PumpUntil([&] {
    host.clock().Advance(PeerPoolShare::kCallerDeadline + std::chrono::seconds(1));
    return ready(waiting) || !host.app().InitAnswers().empty();
  }));
  EXPECT_TRUE(ready(waiting)) << "the request waited for the sign-in past its caller's deadline";
  EXPECT_TRUE(host.app().InitAnswers().empty()) << "the sign-in ended meanwhile";

  host.server().HoldAnswers("kwk", false);
  host.server().ReleaseHeld();
  ASSERT_TRUE(pipe.PumpUntil([&] { return ready(waiting) && !host.app().InitAnswers().empty(); }));
}

// A hostile peer's claim waits on its own server's token check; a flood of
// other peers' waits then makes the pool cancel it to make room. The claim
// is answered as cancelled: a check that never completed passes nothing.
TEST_F(ServicePeerLimitsTest, AClaimWhoseTokenCheckWasCancelledIsNotAnsweredAsServed) {
  host.Init();
  host.UseManualClock();
  evil.HoldAnswers("kwk");
  std::future<void>& claim =
      UnderWay(AddHostilePeer(kFirstAttacker - 1)
                   .StartClaiming("made-up-first", kForgedToken, kEvilAddress));
  ASSERT_TRUE(pipe.PumpUntil([&] { return !evil.HeldRequestIDs().empty(); }));

  holdAtEvil(PeerPoolShare::kMaxOutsideWaits);
  ASSERT_TRUE(pipe.PumpUntil([&] { return ready(claim); }));
  EXPECT_THROW(claim.get(), std::exception) << "a claim whose check was cancelled was served";

  releaseAndDropAttackers();
}

// The service runs on through rounds of peers without a restart: bob's
// genuine peer signs in and goes, a guest's peer likewise, and three
// hostile peers hold requests at their own silent server, then go. After
// the idle bound, each round (N, then 4N more) leaves what the first left:
// in memory, the service's threads as before any peer came, descriptors,
// shadows and bundles; on disk, files and secret-store records; and a round
// The part of what is held that a row compares.
using HeldView = Held (*)(Held);
Held inMemory(Held held) {
  held.files = held.records = 0;
  return held;
}
Held onDisk(Held held) { return {0, 0, held.files, held.records, 0, 0, 0}; }

class ServicePeerLongRunTest : public ServicePeerLimitsTest {
 protected:
  static constexpr int kRounds = 2;

  // The genuine key server's round trips of one round. What the attackers
  // ask at their own server is theirs to vary, and does.
  std::size_t round(int r) {
    SCOPED_TRACE("round " + std::to_string(r));
    const std::size_t before = host.server().Requests().size();
    const std::uint64_t bob_id = next_peer_++;
    pipe.AddPeer(bob_id, kBob, "hw-bob").SignIn(genuineAddress(), kBobToken);
    pipe.RemovePeer(bob_id);

    const std::uint64_t guest_id = next_peer_++;
    PeerInstance& guest = pipe.AddPeer(guest_id, kBob, "hw-bob-guest");
    guest.SetInitUserArgs(guest.InitArgs(genuineAddress(), kBobToken, true));
    guest.EnsureDeviceKey();
    pipe.RemovePeer(guest_id);

    holdAtEvil(3);
    releaseAndDropAttackers();

    EXPECT_TRUE(pipe.IdlePastTheBound()) << "a gone peer's bundle stayed";
    return host.server().Requests().size() - before;
  }

  Held held() { return testing::HoldingsOf(host); }

  void expectAt(const Held& baseline, HeldView view) {
    (void)pipe.PumpUntil([&] { return view(held()) == view(baseline); });
    EXPECT_EQ(view(held()), view(baseline)) << "holding " << holdings();
  }

  // The devices posted to the genuine key server so far.
  std::size_t devicesPosted() {
    const auto requests = host.server().Requests();
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(),
                      [](const auto& r) { return r.method == "POST" && r.path == "deviceKey"; }));
  }

  // What the service holds, named, for a failure's message.
  std::string holdings() {
    std::string names;
    for (const std::string& key : host.secrets().Keys()) names += "[record " + key + "] ";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(host.cache_dir())) {
      names += "[file " + entry.path().filename().string() + "] ";
    }
    return names;
  }

  // The rounds, N then 4N, each compared through `view` with the first.
  void runRounds(HeldView view);

  std::uint64_t next_peer_ = 1000;
};

void ServicePeerLongRunTest::runRounds(HeldView view) {
  ASSERT_TRUE(host.InitAndSignIn());
  host.UseManualClock();
  const std::size_t threads_before_any_peer = ThreadCount();
  // The first round leaves bob's stored device, which every later one finds.
  (void)round(0);
  // What the reap left to the host's thread (a guest's record) is done.
  pipe.Heartbeat();
  Held baseline = testing::SettledHoldingsOf(host);
  baseline.threads = threads_before_any_peer;
  EXPECT_EQ(baseline.shadows, 0u);
  EXPECT_EQ(baseline.bundles, 0u);
  // The cheapest round of the first N, then of the 4N after them: the
  // service's own periodic refreshes fall due in some rounds and not in
  // others, but what a round itself costs shows in every one.
  std::vector<std::size_t> cheapest;
  std::size_t posted = devicesPosted();
  int r = 1;
  for (const int rounds : {kRounds, 4 * kRounds}) {
    std::size_t least = SIZE_MAX;
    for (int i = 0; i < rounds; ++i, ++r) {
      least = std::min(least, round(r));
      SCOPED_TRACE("after round " + std::to_string(r));
      expectAt(baseline, view);
      // Each round's guest is a new device; bob's persistent peer is not.
      EXPECT_EQ(devicesPosted(), posted + 1) << "bob's peer was given a new device";
      posted = devicesPosted();
    }
    cheapest.push_back(least);
  }
  EXPECT_LE(cheapest[1], cheapest[0]) << "a round cost the key server more as the service ran on";
}

TEST_F(ServicePeerLongRunTest, WhatThePeersHeldIsGivenBackWithoutARestart) { runRounds(inMemory); }

TEST_F(ServicePeerLongRunTest, WhatThePeersStoredIsGivenBackWithoutARestart) { runRounds(onDisk); }

}  // namespace
}  // namespace jexobase
