// The leader against a hostile writer of "hb": one seat at the hub, beside
// genuine participants, writes, replays, forges or deletes what a hostile
// participant and the store can, at the moments that decide what the
// leader publishes next. The new leader keeps the list it verified while
// following, every leader keeps publishing, followers keep following, and
// a seed box delivered again changes nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "api/participant_info.h"
#include "api/participant_left_reason.h"
#include "api/participant_roles.h"
#include "client/meeting.pb.h"
#include "core/error_desc.h"
#include "core/hex.h"
#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "meeting/lpl.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "meeting/ratchet.h"
#include "runtime/message_version.h"
#include "support/hostile_hub_seat.h"
#include "support/hub_logs_on_failure.h"
#include "support/logged_messages.h"
#include "support/long_run_rounds.h"
#include "support/meeting_hostile_seat_fixture.h"
#include "support/meeting_hub.h"
#include "support/patience.h"
#include "support/shown_participant_info.h"
#include "support/system_meeting_forgeries.h"
#include "support/system_meeting_media.h"
#include "support/thread_count.h"
#include "support/thread_states.h"
#include "util/compression.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using testing::kKeyedWithin;
using testing::MeetingHostileSeatFixture;
using ::testing::Not;
using testing::OpenDescriptorCount;
using testing::RunNThen4NRounds;
using testing::ThreadCount;
using testing::ThreadCountOnceAtMost;

class MeetingHostileSeatFixtureTest : public ::testing::Test, public MeetingHostileSeatFixture {};

// What the hostile seat writes just before the new leader's first write of
// "hb", refusing its compare-and-set.
struct AtLeaderChange {
  const char* name;
  void (*write)(MeetingHostileSeatFixture& f);
};

// p0, the meeting's host, leads p0, p1 and p2 in a locked meeting; the host
// hands the lead to p1, and the seat's write at that moment refuses p1's
// first heartbeat. p1 still publishes the list it verified while following:
// locked, p2 keyed and never kicked, so p3 is refused.
class MeetingLeaderChangeWriteTest : public ::testing::TestWithParam<AtLeaderChange>,
                                     public MeetingHostileSeatFixture {
 public:
  static void forge(MeetingHostileSeatFixture& f) { f.mallory.ForgeHeartbeat(); }
  static void erase(MeetingHostileSeatFixture& f) { f.mallory.Delete(kMeetingValueHeartbeatKey); }
  static void replayFirst(MeetingHostileSeatFixture& f) {
    f.mallory.Store(kMeetingValueHeartbeatKey, f.mallory.Seen(kMeetingValueHeartbeatKey).front());
  }
  // p0, who led, stores a list it signed itself that kicks p2, one step
  // after its last genuine heartbeat.
  static void previousLeadersOwnList(MeetingHostileSeatFixture& f) {
    auto& hub = f.hub;
    std::vector<std::uint8_t> const last = *hub.host.Value(kMeetingValueHeartbeatKey);
    client::LPLHeartbeat const heartbeat = f.storedHeartbeat();
    auto const list = testing::ForgeListSignedBy(
        hub.desc, hub[0].device_key, *hub.host.Value(hub.KeyPackValueKey(0)),
        f.listAfter(heartbeat, {0, 1}, {2}, true), "", heartbeat.data().counter() + 1, last);
    hub[0].app.SetMeetingValue(list.link_key, list.link_value);
    hub[0].app.SetMeetingValue(kMeetingValueHeartbeatKey, list.heartbeat);
  }

 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startLocked()); }

  bool refused(std::size_t i) {
    auto const errors = hub[i].HostErrors();
    return std::any_of(errors.begin(), errors.end(), [](ErrorDesc const& e) {
      return e.get_error_msg() == "Meeting is locked by host, unable to join.";
    });
  }
  bool rejected(std::size_t i) {
    auto const posts = hub.host.DirectPosts();
    return std::any_of(posts.begin(), posts.end(), [&](auto const& post) {
      return post.target == hub[i].me &&
             post.item.category == kBulletinBoardCategoryMeetingRejection;
    });
  }
};

TEST_P(MeetingLeaderChangeWriteTest, TheNewLeaderPublishesTheListItVerified) {
  mallory.BeforeWrite(1, kMeetingValueHeartbeatKey, [this] { GetParam().write(*this); });
  hub.SetLeaderAll(1);
  ASSERT_TRUE(hub.PumpWithClockUntil([&] { return storedHeartbeatIsOf(1); }));

  enter(3, 1);
  ASSERT_TRUE(hub.PumpWithClockUntil([&] { return refused(3) || keyed({1}, {3}) || rejected(2); }));
  EXPECT_TRUE(refused(3));
  EXPECT_FALSE(keyed({1}, {3}));
  for (std::size_t i : {0u, 1u, 2u}) {
    SCOPED_TRACE("participant " + std::to_string(i));
    EXPECT_TRUE(testing::LockShownTo(hub[i].app));
    EXPECT_THAT(testing::KickedShownTo(hub[i].app), Not(Contains(hub[2].me.printf())));
  }
  EXPECT_FALSE(rejected(2));
  for (std::size_t i : {0u, 2u}) EXPECT_FALSE(gaveUp(i)) << "participant " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Writes, MeetingLeaderChangeWriteTest,
    ::testing::Values(AtLeaderChange{"ForgedHeartbeat", &MeetingLeaderChangeWriteTest::forge},
                      AtLeaderChange{"HeartbeatDeleted", &MeetingLeaderChangeWriteTest::erase},
                      AtLeaderChange{"FirstHeartbeatReplayed",
                                     &MeetingLeaderChangeWriteTest::replayFirst},
                      AtLeaderChange{"PreviousLeadersOwnList",
                                     &MeetingLeaderChangeWriteTest::previousLeadersOwnList}),
    [](auto const& info) { return std::string(info.param.name); });

// p0 leads p0 to p2; the host hands the lead to p1, and before p1's
// take-over reads the store p0 stores a list it signed itself, chained on
// its last, that kicks p2. p0's clock dates it: after the list p1 took over
// and by the naming, it is a list p0 could have written in its lead, and
// p1 takes its kick, so p2 holds no key of p1's; dated a minute after the
// naming, before that list or not at all, p1 takes nothing of it and nobody
// lists p2 kicked. A host may answer the take-over's read late, as late as
// it may answer any read: the kick is taken all the same.
enum class DatedAt { kAtTheNaming, kAfterTheNaming, kBeforeTheListTakenOver, kUndated };

struct DatedByThePredecessor {
  const char* name;
  DatedAt at;
  bool kick_taken;
  // How much of the meeting's time passes before the host answers the
  // take-over's read.
  std::chrono::seconds answered_after{0};
  friend std::ostream& operator<<(std::ostream& os, DatedByThePredecessor const& row) {
    return os << row.name;
  }
};

class MeetingPredecessorsStoredListTest : public ::testing::TestWithParam<DatedByThePredecessor>,
                                          public MeetingHostileSeatFixture {
 protected:
  // p0's clock on its list: the hub's one clock, read at the naming and on
  // the heartbeats p0 wrote.
  std::int64_t dateOf(std::int64_t named) {
    switch (GetParam().at) {
      case DatedAt::kAtTheNaming:
        return named;
      case DatedAt::kAfterTheNaming:
        return named + std::chrono::nanoseconds(std::chrono::minutes(1)).count();
      case DatedAt::kBeforeTheListTakenOver:
        // Before p0's first heartbeat, which p1 verified and then some.
        return heartbeatOf(mallory.Seen(kMeetingValueHeartbeatKey).front())
                   .data()
                   .annex_1()
                   .monotonic_time() -
               1;
      case DatedAt::kUndated:
        break;
    }
    return 0;
  }
};

TEST_P(MeetingPredecessorsStoredListTest,
       ANewLeaderTakesItsKickOnlyWhenDatedInThePredecessorsLead) {
  ASSERT_NO_FATAL_FAILURE(
      handTheLeadToP1AsP0KicksP2([this](std::int64_t named) { return dateOf(named); },
                                 [this] {
                                   if (GetParam().answered_after.count() != 0)
                                     moveTimeOnWithNoHostTurning(GetParam().answered_after);
                                 }));
  ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(1); }));
  runFor(std::chrono::seconds(15), {});
  auto const kicked = [&](std::size_t i) {
    auto const shown = testing::KickedShownTo(hub[i].app);
    return std::find(shown.begin(), shown.end(), hub[2].me.printf()) != shown.end();
  };
  EXPECT_EQ(kicked(1), GetParam().kick_taken);
  // Taken, the kick is in force before p1's first key: p2 holds none of its.
  EXPECT_EQ(holds(2, encrypting(1)), !GetParam().kick_taken)
      << "p1 encrypts with " << encrypting(1);
  if (!GetParam().kick_taken) {
    for (std::size_t i : {0u, 2u}) EXPECT_FALSE(kicked(i)) << "participant " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dates, MeetingPredecessorsStoredListTest,
    ::testing::Values(DatedByThePredecessor{"AtTheNaming", DatedAt::kAtTheNaming, true},
                      DatedByThePredecessor{"AfterTheNaming", DatedAt::kAfterTheNaming, false},
                      DatedByThePredecessor{"BeforeTheListTakenOver",
                                            DatedAt::kBeforeTheListTakenOver, false},
                      DatedByThePredecessor{"Undated", DatedAt::kUndated, false},
                      DatedByThePredecessor{"AtTheNamingAnsweredASecondLate", DatedAt::kAtTheNaming,
                                            true, std::chrono::seconds(1)},
                      DatedByThePredecessor{"AtTheNamingAnsweredNineteenSecondsLate",
                                            DatedAt::kAtTheNaming, true, std::chrono::seconds(19)}),
    [](auto const& info) { return std::string(info.param.name); });

// Through the leader change the seat stores a new forged "hb" every round
// for two minutes, refusing every compare-and-set of the new leader. p1
// still publishes; once the writes stop a newcomer is keyed, and a
// participant who leaves loses the key in use.
TEST_F(MeetingHostileSeatFixtureTest, ABurstOfWritesAtALeaderChangeStopsNoKeying) {
  ASSERT_NO_FATAL_FAILURE(start());
  hub.SetLeaderAll(1);
  runFor(std::chrono::seconds(120), [&] { mallory.ForgeHeartbeat(); });
  for (std::size_t i : {0u, 2u}) EXPECT_FALSE(gaveUp(i)) << "participant " << i;

  enter(3, 1);
  EXPECT_TRUE(within(kKeyedWithin, [&] {
    return keyed({0, 1, 2, 3}, {0, 1, 2, 3}) && encrypting(3) == encrypting(1);
  }));
  std::uint32_t const held = leave(2, {0, 1, 3});
  EXPECT_TRUE(within(kKeyedWithin, [&] { return rekeyedAway({0, 1, 3}, held); }));
}

// The steady leader under the same fire: every round the seat stores a new
// forged "hb" between the leader's read and its compare-and-set. The
// leader's heartbeats still reach the followers, who never give up.
TEST_F(MeetingHostileSeatFixtureTest, AWriteBeforeEveryCompareAndSetKeepsNoHeartbeatOut) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::size_t const published_before = publishedHeartbeats(0);
  runFor(std::chrono::seconds(110), [&] { mallory.ForgeHeartbeat(); });
  EXPECT_GE(publishedHeartbeats(0), published_before + 3);
  for (std::size_t i : {1u, 2u}) EXPECT_FALSE(gaveUp(i)) << "participant " << i;
  enter(3, 0);
  EXPECT_TRUE(within(kKeyedWithin, [&] { return keyed({0, 1, 2, 3}, {0, 1, 2, 3}); }));
}

// The leader's own older heartbeat, signed by it, written back once: the
// leader writes its next heartbeat over it and goes on.
TEST_F(MeetingHostileSeatFixtureTest, TheLeadersOwnOlderHeartbeatWrittenBackStallsNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(
      within(kKeyedWithin, [&] { return mallory.Seen(kMeetingValueHeartbeatKey).size() >= 3; }));
  auto const seen = mallory.Seen(kMeetingValueHeartbeatKey);
  std::uint32_t const counter = storedHeartbeat().data().counter();
  mallory.Store(kMeetingValueHeartbeatKey, seen[seen.size() - 3]);
  runFor(std::chrono::seconds(110), {});
  for (std::size_t i : {1u, 2u}) EXPECT_FALSE(gaveUp(i)) << "participant " << i;
  EXPECT_TRUE(storedHeartbeatIsOf(0));
  EXPECT_GT(storedHeartbeat().data().counter(), counter + 1);
}

// p2 leaves and the leader rekeys it away; then the seat carries p2's
// mapping again, as it was while p2 took part, with or without storing the
// key pack it names again. A mapping signed for once is not a new join: the
// leader keys p2 again in no list and boxes it no seed.
class MeetingLeaverReplayTest : public ::testing::TestWithParam<bool>,
                                public MeetingHostileSeatFixture {};

TEST_P(MeetingLeaverReplayTest, ALeaversMappingCarriedAgainKeysNobody) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto const left_p2 = [&](std::size_t i) {
    ParticipantInfo const info = hub[i].Adapter().GetParticipantInfo();
    return std::any_of(info.left.begin(), info.left.end(),
                       [&](auto const& user) { return user.get_participant() == hub[2].me; });
  };
  auto const boxes_to_p2 = [&] {
    auto const posts = hub.host.DirectPosts();
    return std::count_if(posts.begin(), posts.end(), [&](auto const& post) {
      return post.target == hub[2].me && post.item.category == kBulletinBoardCategoryMeetingSeed;
    });
  };
  std::uint32_t const held = leave(2, {0, 1});
  ASSERT_TRUE(within(kKeyedWithin, [&] {
    return rekeyedAway({0, 1}, held) && left_p2(0) && left_p2(1);
  }));
  auto const boxes_before = boxes_to_p2();

  ASSERT_TRUE(mallory.ReplayMappingOf(hub[2].me, GetParam()));
  runFor(std::chrono::seconds(10), {});

  EXPECT_EQ(boxes_to_p2(), boxes_before);
  for (std::size_t i : {0u, 1u}) {
    SCOPED_TRACE("participant " + std::to_string(i));
    EXPECT_TRUE(left_p2(i));
    ParticipantInfo const info = hub[i].Adapter().GetParticipantInfo();
    EXPECT_FALSE(std::any_of(info.keyed.begin(), info.keyed.end(), [&](auto const& user) {
      return user.get_participant() == hub[2].me;
    }));
  }
}

INSTANTIATE_TEST_SUITE_P(KeyPack, MeetingLeaverReplayTest, ::testing::Bool(), [](auto const& info) {
  return std::string(info.param ? "StoredAgain" : "NotStored");
});

// p2 leaves and the leader boxes its new key; then the seat carries to p1
// again the seed boxes the leader posted to it before, of the keys p2
// held: at once, while p1's switch to the new key is pending, or once
// every participant uses it. p1 uses the new key with the others.
class MeetingOldSeedBoxTest : public ::testing::TestWithParam<bool>,
                              public MeetingHostileSeatFixture {};

TEST_P(MeetingOldSeedBoxTest, OldSeedBoxesCarriedAgainBringNoOldKeyBack) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto const boxes_to_p1 = [&] {
    auto const posts = hub.host.DirectPosts();
    return static_cast<std::size_t>(
        std::count_if(posts.begin(), posts.end(), [&](auto const& post) {
          return post.target == hub[1].me &&
                 post.item.category == kBulletinBoardCategoryMeetingSeed;
        }));
  };
  std::size_t const before = boxes_to_p1();
  std::uint32_t const held = leave(2, {0, 1});
  bool const while_pending = GetParam();
  ASSERT_TRUE(within(kKeyedWithin, [&] {
    return while_pending ? boxes_to_p1() > before : rekeyedAway({0, 1}, held);
  }));
  ASSERT_EQ(mallory.ReplaySeedBoxesTo(hub[1].me, before), before);
  EXPECT_TRUE(within(kKeyedWithin, [&] { return rekeyedAway({0, 1}, held); }));
  runFor(std::chrono::seconds(10), {});
  EXPECT_TRUE(rekeyedAway({0, 1}, held)) << "p0 encrypts with " << encrypting(0) << ", p1 with "
                                         << encrypting(1) << "; p2 held " << held;
  EXPECT_FALSE(gaveUp(1));
}

// The same after a leader change, with a box of each kind: p3 joins and
// p0 boxes it a step of the first key; the lead moves to p1, whose take-over
// key is boxed to all; p2 leaves and p1 boxes its full key. The seat then
// carries to p3 and p0 again every box it got, of both leaders: the step,
// the take-over key and the key made for the leave.
TEST_P(MeetingOldSeedBoxTest, OldBoxesOfEveryKindCarriedAgainAfterALeaderChangeBringNoOldKeyBack) {
  ASSERT_NO_FATAL_FAILURE(start());
  enter(3, 0);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return keyed({0, 1, 2, 3}, {0, 1, 2, 3}); }));
  std::uint32_t const step = encrypting(3);
  ASSERT_FALSE(isFirstGeneration(step)) << "p3 was keyed with no step: " << step;
  hub.SetLeaderAll(1);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return rekeyedAway({0, 1, 2, 3}, step); }));
  std::uint32_t const held = leave(2, {0, 1, 3});
  bool const while_pending = GetParam();
  if (!while_pending) {
    ASSERT_TRUE(within(kKeyedWithin, [&] { return rekeyedAway({0, 1, 3}, held); }));
  }
  EXPECT_GE(mallory.ReplaySeedBoxesTo(hub[3].me), 2u);
  EXPECT_GE(mallory.ReplaySeedBoxesTo(hub[0].me), 1u);
  EXPECT_TRUE(within(kKeyedWithin, [&] { return rekeyedAway({0, 1, 3}, held); }));
  runFor(std::chrono::seconds(10), {});
  EXPECT_TRUE(rekeyedAway({0, 1, 3}, held))
      << "p1 encrypts with " << encrypting(1) << ", p0 with " << encrypting(0) << ", p3 with "
      << encrypting(3) << "; p2 held " << held;
  for (std::size_t i : {0u, 3u}) EXPECT_FALSE(gaveUp(i)) << "participant " << i;
}

INSTANTIATE_TEST_SUITE_P(When, MeetingOldSeedBoxTest, ::testing::Bool(), [](auto const& info) {
  return std::string(info.param ? "WhileTheSwitchIsPending" : "AfterTheSwitch");
});

// p3, keyed under p0, is handed the lead and leads as a hostile member:
// its first heartbeat, signed by it, breaks the chain, which the followers
// take as a fresh start of it; then it stops. The host hands the lead
// to p1, and only then p3 stores a list it signed that kicks p2, one step
// after its first and dated a minute past the naming. p1 verified p3's
// first heartbeat while following and publishes that list, and p0 keeps
// it: p2 is neither kicked nor rejected.
TEST_F(MeetingHostileSeatFixtureTest, AForgivenChainBreakLetsNoFormerLeaderWriteTheNextList) {
  std::vector<std::uint8_t> p3_pack;
  ASSERT_NO_FATAL_FAILURE(p3LeadsWithItsLibraryStopped(p3_pack));

  client::LPLHeartbeat const last = storedHeartbeat();
  // p3's clock reads 0 when it dates its first heartbeat.
  std::int64_t const p3_clock_at_zero = hub.clock.MonotonicTime();
  auto const first = testing::ForgeListSignedBy(
      hub.desc, hub[3].device_key, p3_pack, listAfter(last, {0, 1, 2, 3}, {}, false), "",
      last.data().counter() + 2,
      testing::ForgeNextHeartbeat(*hub.host.Value(kMeetingValueHeartbeatKey)));
  hub[3].app.SetMeetingValue(first.link_key, first.link_value);
  hub[3].app.SetMeetingValue(kMeetingValueHeartbeatKey, first.heartbeat);
  auto const forgave = [&](std::size_t i) {
    auto const lines = logged(i, "verifyHeartbeatPrevHash");
    return std::any_of(lines.begin(), lines.end(), [](std::string const& line) {
      return line.find("restarting the chain at") != std::string::npos;
    });
  };
  ASSERT_TRUE(within(kKeyedWithin, [&] { return forgave(1) && forgave(2); }));

  client::LPLHeartbeat const p3s_first = heartbeatOf(first.heartbeat);
  // A list dated by the naming may be one p3 wrote in its lead: a take-over
  // that holds a reading of p3's clock takes the departures it records, so
  // whether p2 went would hang on whether p1 verified p3's first heartbeat
  // with its clock or in the bootstrap that skips it. This one p3 dates a
  // minute past the naming, later than any clock a take-over allows it.
  std::int64_t const a_minute_past_the_naming =
      hub.clock.MonotonicTime() - p3_clock_at_zero + std::int64_t{60} * 1'000'000'000;
  auto const kicking = testing::ForgeListSignedBy(
      hub.desc, hub[3].device_key, p3_pack, listAfter(p3s_first, {0, 1, 3}, {2}, false), "",
      p3s_first.data().counter() + 1, first.heartbeat, a_minute_past_the_naming);
  for (std::size_t i : {0u, 1u, 2u}) hub[i].Adapter().SetLeader(hub[1].me);
  hub[3].app.SetMeetingValue(kicking.link_key, kicking.link_value);
  hub[3].app.SetMeetingValue(kMeetingValueHeartbeatKey, kicking.heartbeat);

  auto const rejected_p2 = [&] {
    auto const posts = hub.host.DirectPosts();
    return std::any_of(posts.begin(), posts.end(), [&](auto const& post) {
      return post.target == hub[2].me &&
             post.item.category == kBulletinBoardCategoryMeetingRejection;
    });
  };
  ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(1) || rejected_p2(); }));
  runFor(std::chrono::seconds(5), {});
  EXPECT_FALSE(rejected_p2());
  for (std::size_t i : {0u, 1u}) {
    EXPECT_THAT(testing::KickedShownTo(hub[i].app), Not(Contains(hub[2].me.printf())))
        << "participant " << i;
  }
  EXPECT_FALSE(gaveUp(2));
}

// p0, the meeting's host and its leader, locks the meeting in the host
// round in which the host hands the lead to p1, and the seat refuses p1's
// first heartbeat. Whether p0 published the lock before it heard of p1 or
// hands it on as a request, the lock holds everywhere.
TEST_F(MeetingHostileSeatFixtureTest, AHostsLockAsTheLeadMovesOnHoldsEverywhere) {
  ParticipantRoles host_role;
  host_role.SetHost();
  hub.SetRoles(0, host_role);
  ASSERT_NO_FATAL_FAILURE(start());
  mallory.BeforeWrite(1, kMeetingValueHeartbeatKey, [this] { mallory.ForgeHeartbeat(); });
  hub[0].Adapter().SetLock(true);
  hub.SetLeaderAll(1);
  EXPECT_TRUE(within(kKeyedWithin, [&] {
    return storedHeartbeatIsOf(1) && testing::LockShownTo(hub[0].app) &&
           testing::LockShownTo(hub[1].app) && testing::LockShownTo(hub[2].app);
  }));
  for (std::size_t i : {0u, 2u}) EXPECT_FALSE(gaveUp(i)) << "participant " << i;
}

// p0, the meeting's host, leads p0, p1 and p2, locks the meeting and
// unlocks it again, and p2 leaves. Just before p3 joins, the seat stores
// under "hb" what a newcomer, who has verified no leader's heartbeat yet,
// reads first. Whatever it read, p3 ends with the list as it is: keyed in
// the unlocked meeting with the key in use, p2 gone, nobody giving up.
struct BeforeAJoin {
  const char* name;
  // Given the heartbeats seen while the meeting was locked.
  void (*write)(MeetingHostileSeatFixture& f, std::vector<std::vector<std::uint8_t>> const& locked);
};

class MeetingNewcomerHeartbeatTest : public ::testing::TestWithParam<BeforeAJoin>,
                                     public MeetingHostileSeatFixture {};

TEST_P(MeetingNewcomerHeartbeatTest, TheNewcomerEndsWithTheListAsItIs) {
  ASSERT_NO_FATAL_FAILURE(startLocked());
  std::size_t const before_lock = mallory.Seen(kMeetingValueHeartbeatKey).size();
  ASSERT_TRUE(within(kKeyedWithin,
                     [&] { return mallory.Seen(kMeetingValueHeartbeatKey).size() > before_lock; }));
  auto const seen = mallory.Seen(kMeetingValueHeartbeatKey);
  std::vector<std::vector<std::uint8_t>> const locked(seen.begin() + static_cast<long>(before_lock),
                                                      seen.end());
  hub[0].Adapter().SetLock(false);
  ASSERT_TRUE(within(kKeyedWithin, [&] {
    return !testing::LockShownTo(hub[0].app) && !testing::LockShownTo(hub[1].app);
  }));
  std::uint32_t const held = leave(2, {0, 1});
  ASSERT_TRUE(within(kKeyedWithin, [&] { return rekeyedAway({0, 1}, held); }));

  GetParam().write(*this, locked);
  enter(3, 0);
  EXPECT_TRUE(within(kKeyedWithin, [&] {
    return keyed({0, 1, 3}, {0, 1, 3}) && encrypting(3) == encrypting(0) &&
           !testing::LockShownTo(hub[3].app);
  }));
  EXPECT_FALSE(holds(3, held)) << "p3 was given the key p2 left with";
  EXPECT_FALSE(testing::LockShownTo(hub[3].app));
  for (std::size_t i : {1u, 3u}) EXPECT_FALSE(gaveUp(i)) << "participant " << i;
}

INSTANTIATE_TEST_SUITE_P(
    BeforeTheJoin, MeetingNewcomerHeartbeatTest,
    ::testing::Values(
        BeforeAJoin{"ForgedHeartbeat", [](auto& f, auto const&) { f.mallory.ForgeHeartbeat(); }},
        BeforeAJoin{"HeartbeatDeleted",
                    [](auto& f, auto const&) { f.mallory.Delete(kMeetingValueHeartbeatKey); }},
        BeforeAJoin{"FirstHeartbeatReplayed",
                    [](auto& f, auto const&) {
                      f.mallory.Store(kMeetingValueHeartbeatKey,
                                      f.mallory.Seen(kMeetingValueHeartbeatKey).front());
                    }},
        BeforeAJoin{"LockedHeartbeatReplayed",
                    [](auto& f, auto const& locked) {
                      f.mallory.Store(kMeetingValueHeartbeatKey, locked.back());
                    }}),
    [](auto const& info) { return std::string(info.param.name); });

// p2 leaves and comes back as a new participant (a fresh meeting, a new
// meeting identity) while the store's "hb" holds an older genuine heartbeat
// of p0's: one that still lists p2 as it was, or one of the meeting locked
// before. The leader's signature is all a participant that has verified
// nothing can check, and the heartbeat carries nothing the rejoiner could
// hold against its own clock: it starts from that list. The leader's next
// heartbeats put it right: it ends keyed with the key in use, shows the
// list as it is (p2 as it was gone, unlocked), and never goes back to the
// replayed one; it never holds the key p2 left with.
struct ReplayedAtARejoin {
  const char* name;
  friend std::ostream& operator<<(std::ostream& os, ReplayedAtARejoin const& row) {
    return os << row.name;
  }
  // The replayed heartbeat is one of the meeting locked, unlocked since.
  bool locked;
};

class MeetingRejoinReplayTest : public ::testing::TestWithParam<ReplayedAtARejoin>,
                                public MeetingHostileSeatFixture {};

TEST_P(MeetingRejoinReplayTest, TheRejoinerEndsWithTheListAsItIs) {
  bool const locked = GetParam().locked;
  if (locked) {
    ASSERT_NO_FATAL_FAILURE(startLocked());
  } else {
    hostIsP0();
    ASSERT_NO_FATAL_FAILURE(start());
  }
  ASSERT_TRUE(within(kKeyedWithin, [&] { return verifiedStored(2); }));
  mallory.Listen();
  std::vector<std::uint8_t> const older = mallory.Seen(kMeetingValueHeartbeatKey).back();
  if (locked) {
    hub[0].Adapter().SetLock(false);
    ASSERT_TRUE(within(kKeyedWithin, [&] {
      return !testing::LockShownTo(hub[0].app) && !testing::LockShownTo(hub[1].app);
    }));
  }
  std::uint32_t const held = leave(2, {0, 1});
  ASSERT_TRUE(within(kKeyedWithin, [&] { return rekeyedAway({0, 1}, held); }));

  mallory.Store(kMeetingValueHeartbeatKey, older);
  std::size_t const again = hub.Rejoin(2).index;
  enter(again, 0);
  // The rejoiner's list as it is now, asked of the list (which takes the
  // host's pending notices away: its host's log would show only the first).
  auto const as_it_is = [&] {
    ParticipantInfo const info = hub[again].Adapter().GetParticipantInfo();
    auto const lists = [&](MeetingParticipant const& p) {
      return std::any_of(info.keyed.begin(), info.keyed.end(),
                         [&](auto const& user) { return user.get_participant() == p; });
    };
    return keyed({0, 1}, {again}) && lists(hub[0].me) && lists(hub[1].me) && lists(hub[again].me) &&
           !lists(hub[2].me) && !info.is_locked && encrypting(again) == encrypting(0);
  };
  ASSERT_TRUE(within(kKeyedWithin, as_it_is))
      << "p0 encrypts with " << encrypting(0) << ", the rejoiner with " << encrypting(again);
  std::string const replayed = hexEncodeUnchecked(WoofDigest(heartbeatOf(older)));
  auto const verified = logged(again, "verifyHeartbeatPrevHash");
  EXPECT_TRUE(std::any_of(verified.begin(), verified.end(), [&](std::string const& line) {
    return line.ends_with(replayed);
  })) << "the rejoiner never started from the replayed heartbeat";

  bool went_back = false;
  runFor(std::chrono::seconds(20), [&] { went_back = went_back || !as_it_is(); });
  EXPECT_FALSE(went_back);
  EXPECT_FALSE(holds(again, held)) << "the rejoiner holds the key p2 left with";
  for (std::size_t i : {std::size_t{1}, again}) EXPECT_FALSE(gaveUp(i)) << "participant " << i;
}

INSTANTIATE_TEST_SUITE_P(Replayed, MeetingRejoinReplayTest,
                         ::testing::Values(ReplayedAtARejoin{"AHeartbeatListingItAsItWas", false},
                                           ReplayedAtARejoin{"AHeartbeatOfTheLockedMeeting", true}),
                         [](auto const& info) { return std::string(info.param.name); });

// p3 joins and the leader keys it with the next step, announcing it in
// "mkg". The seat then writes "mkg" again and again: the leader's own value
// replayed, naming the step in use, or a later step of the full key every
// participant holds. After the first, each names nothing new: the
// followers' hosts hear of no key rotation again, and no more waits queued
// for the list to announce the step.
struct MkgWrite {
  const char* name;
  // The stored bytes, given the step the leader announced.
  std::vector<std::uint8_t> (*value)(testing::HostileHubSeat& seat, std::uint32_t step);
};

class MeetingMkgReplayTest : public ::testing::TestWithParam<MkgWrite>,
                             public MeetingHostileSeatFixture {
 public:
  static std::vector<std::uint8_t> replayed(testing::HostileHubSeat& seat, std::uint32_t) {
    return seat.Seen(kMeetingValueLatestGenerationKey).back();
  }
  static std::vector<std::uint8_t> stepAhead(testing::HostileHubSeat&, std::uint32_t step) {
    return testing::ForgeLatestGeneration(getLastRatchetGeneration(step) - 1);
  }
};

TEST_P(MeetingMkgReplayTest, ALatestGenerationWrittenAgainRotatesNoKey) {
  ASSERT_NO_FATAL_FAILURE(start());
  enter(3, 0);
  ASSERT_TRUE(within(kKeyedWithin, [&] {
    return keyed({0, 1, 2, 3}, {0, 1, 2, 3}) && encrypting(1) == encrypting(0) &&
           encrypting(1) != getBaseFullGeneration(encrypting(1));
  }));
  std::uint32_t const step = encrypting(1);
  runFor(std::chrono::seconds(5), {});
  std::size_t const told = hub[1].app.log().Calls("OnKeyRotation").size();
  std::size_t const queued = queuedRotations(1);

  std::vector<std::uint8_t> const value = GetParam().value(mallory, step);
  int writes = 0;
  runFor(std::chrono::seconds(10), [&] {
    for (int i = 0; i < 10; ++i, ++writes) {
      mallory.Store(kMeetingValueLatestGenerationKey, value);
    }
  });
  ASSERT_GE(writes, 100);
  EXPECT_EQ(hub[1].app.log().Calls("OnKeyRotation").size(), told);
  // One generation named: one more entry at most waits for the list.
  EXPECT_LE(queuedRotations(1), queued + 1);
  EXPECT_FALSE(gaveUp(1));
}

INSTANTIATE_TEST_SUITE_P(
    Writes, MeetingMkgReplayTest,
    ::testing::Values(MkgWrite{"TheLeadersOwnReplayed", &MeetingMkgReplayTest::replayed},
                      MkgWrite{"ALaterStepOfTheKeyHeld", &MeetingMkgReplayTest::stepAhead}),
    [](auto const& info) { return std::string(info.param.name); });

// The seat deletes the first link of the leader's current chain, the one
// that holds the whole list, once; nothing else is written. The leader
// keeps leading and the followers keep following, and a newcomer, whose
// first look walks the whole chain, is still keyed and follows.
TEST_F(MeetingHostileSeatFixtureTest, ALinkDeletedOnceKeepsNoNewcomerOut) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::string> deleted;
  for (std::string const& key : mallory.SeenKeys(kMeetingValueLinkKeyPrefix)) {
    auto const stored = hub.host.Value(key);
    if (!stored) continue;
    client::LPLChainLink link;
    try {
      auto const bytes = zlibInflate(checkAndStripVersion(*stored));
      link = protoParseFromString<client::LPLChainLink>(std::string(bytes.begin(), bytes.end()));
    } catch (std::exception const&) {
      continue;  // a value of the list's own that is no link
    }
    if (!link.prev().hash_text().empty()) continue;
    mallory.Delete(key);
    deleted.push_back(key);
  }
  ASSERT_THAT(deleted, ::testing::SizeIs(1));

  enter(3, 0);
  within(std::chrono::seconds(120), [&] { return keyed({0, 1, 2, 3}, {0, 1, 2, 3}) || gaveUp(3); });
  EXPECT_TRUE(keyed({0, 1, 2, 3}, {0, 1, 2, 3}));
  for (std::size_t i : {1u, 2u, 3u}) EXPECT_FALSE(gaveUp(i)) << "participant " << i;
}

// p0, the meeting's host, leads p0 to p2 in a locked meeting and refuses
// p3 with a lock rejection it signed. The seat carries that rejection to
// p2, a keyed member that asked nothing: p2's host is told of no refusal.
TEST_F(MeetingHostileSeatFixtureTest, ALockRejectionCarriedToAMemberRefusesNobody) {
  ASSERT_NO_FATAL_FAILURE(startLocked());
  auto const refused = [&](std::size_t i) {
    auto const errors = hub[i].HostErrors();
    return std::any_of(errors.begin(), errors.end(), [](ErrorDesc const& e) {
      return e.get_error_msg() == "Meeting is locked by host, unable to join.";
    });
  };
  enter(3, 0);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return refused(3); }));
  auto const posts = hub.host.DirectPosts();
  auto const rejection = std::find_if(posts.begin(), posts.end(), [&](auto const& post) {
    return post.target == hub[3].me &&
           post.item.category == kBulletinBoardCategoryMeetingLockRejection;
  });
  ASSERT_NE(rejection, posts.end());

  hub.PostToUser(rejection->item, 2);
  runFor(std::chrono::seconds(5), {});
  EXPECT_FALSE(refused(2));
  EXPECT_FALSE(gaveUp(2));
}

// Seeded runs, one seed each (a failure replays with its seed): p0, the
// meeting's host, leads p0 to p3 in a locked meeting. For a minute of the
// meeting's time the seat acts at random every round while the lead moves
// to p1, p3 leaves, and the lead moves to p2 (and, in the second run, a
// second seat acts too and the lead comes back to p0 at last, a former
// leader of keys its successors may never have heard of). Once the writes
// stop, within a bounded time every genuine participant is keyed with one
// key that p3 lacks, the lock, the left and the kicked lists are those of
// before, and no follower gave up.
class MeetingHostileSeatRunTest : public ::testing::TestWithParam<unsigned>,
                                  public MeetingHostileSeatFixture {
 protected:
  void run(bool second_seat_and_lead_back);
};

TEST_P(MeetingHostileSeatRunTest, AfterTheWritesStopEveryoneIsKeyedAndTheListsAreWhole) {
  run(false);
}

TEST_P(MeetingHostileSeatRunTest, TwoSeatsAndTheLeadBackAtItsFirstHolderLeaveTheListsWhole) {
  run(true);
}

void MeetingHostileSeatRunTest::run(bool second_seat_and_lead_back) {
  std::optional<testing::HostileHubSeat> trudy;
  if (second_seat_and_lead_back) {
    trudy.emplace(hub, MeetingParticipant{MeetingUserID{0x67, 0x01}, 667, "hw-trudy",
                                          ParticipantProfile{"trudy", 0}});
  }
  std::size_t const last_leader = second_seat_and_lead_back ? 0 : 2;
  hostIsP0();
  for (std::size_t i = 0; i < 4; ++i) enter(i, 0);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return keyed({0, 1, 2, 3}, {0, 1, 2, 3}); }));
  hub[0].Adapter().SetLock(true);
  ASSERT_TRUE(within(kKeyedWithin, [&] {
    return testing::LockShownTo(hub[0].app) && testing::LockShownTo(hub[1].app) &&
           testing::LockShownTo(hub[2].app) && testing::LockShownTo(hub[3].app);
  }));

  std::mt19937 rng(GetParam());
  std::vector<std::string> acts;
  // Paced by the meeting's seconds, so that a seed makes the same writes
  // whatever the real time.
  std::int64_t const start = hub.clock.UTCnow();
  std::int64_t second = 0;
  std::uint32_t held = 0;
  runFor(std::chrono::seconds(60), [&] {
    std::int64_t const now = (hub.clock.UTCnow() - start) / 1'000'000'000;
    for (; second < now; ++second) {
      if (second == 10) hub.SetLeaderAll(1);
      if (second == 25) held = leave(3, {0, 1, 2});
      if (second == 40) hub.SetLeaderAll(2);
      if (second == 50 && second_seat_and_lead_back) hub.SetLeaderAll(0);
      for (int n = std::uniform_int_distribution<int>(0, 4)(rng); n > 0; --n) {
        acts.push_back(mallory.ActAtRandom(rng));
        if (trudy) acts.push_back(trudy->ActAtRandom(rng));
      }
    }
  });
  SCOPED_TRACE("seed " + std::to_string(GetParam()) + ", " + std::to_string(acts.size()) +
               " writes, the last: " + (acts.empty() ? "none" : acts.back()));

  std::vector<std::size_t> const staying{0, 1, 2};
  auto const listed = [&](std::size_t i) {
    ParticipantInfo const info = hub[i].Adapter().GetParticipantInfo();
    return info.is_locked && info.kicked.empty() && info.left.size() == 1 &&
           info.left.front().get_participant() == hub[3].me;
  };
  auto const follows_last = [&](std::size_t i) {
    auto const code = hub[i].Adapter().GetMeetingLeaderSecurityCode();
    return code.is_result() &&
           code.get_result() == hub[last_leader].device_key.PublicSigningKeySecurityCode();
  };
  settledWithin(std::chrono::seconds(90), [&] {
    return keyed(staying, staying) && rekeyedAway(staying, held) &&
           std::all_of(staying.begin(), staying.end(), listed) &&
           std::all_of(staying.begin(), staying.end(), follows_last);
  });
  EXPECT_TRUE(keyed(staying, staying));
  EXPECT_TRUE(rekeyedAway(staying, held))
      << "p3 held " << held << "; p0 encrypts with " << encrypting(0) << ", p1 with "
      << encrypting(1) << ", p2 with " << encrypting(2);
  for (std::size_t i : staying) {
    SCOPED_TRACE("participant " + std::to_string(i));
    EXPECT_TRUE(follows_last(i));
    ParticipantInfo const info = hub[i].Adapter().GetParticipantInfo();
    EXPECT_TRUE(info.is_locked);
    EXPECT_THAT(info.kicked, ::testing::IsEmpty());
    ASSERT_THAT(info.left, ::testing::SizeIs(1));
    EXPECT_EQ(info.left.front().get_participant(), hub[3].me);
    EXPECT_FALSE(gaveUp(i));
  }
}

// The first eight seeds, then those whose two-seat runs ended with a
// follower a step behind its leader's list before that was mended, and one
// whose two-seat run may end with a former leader on a step of its own past
// the key its successor lists.
INSTANTIATE_TEST_SUITE_P(Seeds, MeetingHostileSeatRunTest,
                         ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 14u, 29u, 39u, 38u));

// p0, the meeting's host, leads p0 to p2 unlocked; the lead moves to p1,
// p0 locks the meeting through p1, and the lead moves on to p2. Just before
// p2's first write of "hb" the seat stores a heartbeat signed earlier, of a
// list before the lock: one of a leader two changes back, or its
// predecessor's own first. Signed once is not fresh: p2 publishes the
// locked list it verified while following, and a newcomer is refused.
struct OlderSignedHeartbeat {
  const char* name;
  // Of the heartbeats seen up to the lock, oldest first, the one stored.
  std::vector<std::uint8_t> (*pick)(MeetingHostileSeatFixture& f,
                                    std::vector<std::vector<std::uint8_t>> const& seen);
};

class MeetingSecondLeaderChangeReplayTest : public ::testing::TestWithParam<OlderSignedHeartbeat>,
                                            public MeetingHostileSeatFixture {
 public:
  // The oldest or the newest of `seen` that names participant i's key pack.
  static std::vector<std::uint8_t> of(MeetingHostileSeatFixture& f, std::size_t i, bool newest,
                                      std::vector<std::vector<std::uint8_t>> seen) {
    if (newest) std::reverse(seen.begin(), seen.end());
    for (auto const& raw : seen) {
      if (heartbeatOf(raw).leader_key_pack_hash() == f.hub.KeyPackHash(i)) return raw;
    }
    ADD_FAILURE() << "no heartbeat of participant " << i << " seen";
    return {};
  }
};

TEST_P(MeetingSecondLeaderChangeReplayTest, TheNewLeaderPublishesTheLockedListItVerified) {
  hostIsP0();
  ASSERT_NO_FATAL_FAILURE(start());
  hub.SetLeaderAll(1);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(1); }));
  runFor(std::chrono::seconds(3), {});
  // Before the lock: every value of the lists so far.
  auto const unlocked = mallory.Seen(kMeetingValueHeartbeatKey);
  std::vector<std::uint8_t> const older = GetParam().pick(*this, unlocked);
  ASSERT_FALSE(older.empty());

  hub[0].Adapter().SetLock(true);
  ASSERT_TRUE(within(kKeyedWithin, [&] {
    return testing::LockShownTo(hub[0].app) && testing::LockShownTo(hub[1].app) &&
           testing::LockShownTo(hub[2].app);
  }));
  mallory.BeforeWrite(2, kMeetingValueHeartbeatKey,
                      [&] { mallory.Store(kMeetingValueHeartbeatKey, older); });
  hub.SetLeaderAll(2);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(2); }));
  runFor(std::chrono::seconds(5), {});
  expectLockedAndP3Refused(2);
  for (std::size_t i : {0u, 1u}) EXPECT_FALSE(gaveUp(i)) << "participant " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Heartbeats, MeetingSecondLeaderChangeReplayTest,
    ::testing::Values(OlderSignedHeartbeat{"TheLeaderTwoChangesBack",
                                           [](MeetingHostileSeatFixture& f, auto const& seen) {
                                             return MeetingSecondLeaderChangeReplayTest::of(
                                                 f, 0, true, seen);
                                           }},
                      OlderSignedHeartbeat{"ThePredecessorsOwnFirst",
                                           [](MeetingHostileSeatFixture& f, auto const& seen) {
                                             return MeetingSecondLeaderChangeReplayTest::of(
                                                 f, 1, false, seen);
                                           }}),
    [](auto const& info) { return std::string(info.param.name); });

// p0 leads p0 to p2 while p1's host is slow to pass on changes of "hb": p1
// has verified none of p0's heartbeats since the hold when the host hands
// it the lead. The host hands them to p1's meeting just before the change,
// and they are the list p1 takes over; or it passes them on after the
// change, when nothing tells them from what p0 may write after hearing of
// the change first. Then each is at most p0's request to change the lock,
// taken only from a host or a co-host, in order and never twice: no member
// it kicks is taken, and an older heartbeat stored again changes nothing.
class MeetingSlowLeaderTest;

struct SlowToHear {
  const char* name;
  // p0's role: host, co-host or neither.
  void (*role)(ParticipantRoles& roles);
  // p0 locks the meeting, seen by everybody, before p1's host holds back.
  bool locked_first;
  // What p0 does while p1's host holds back changes of "hb".
  void (*while_held)(MeetingSlowLeaderTest& t);
  // What is stored just before p1's first write of "hb" as leader.
  void (*at_first_write)(MeetingSlowLeaderTest& t);
  bool handed_over_before;
  // Whether every list ends locked: a newcomer is refused exactly then.
  bool locked;
};

void PrintTo(SlowToHear const& row, std::ostream* os) { *os << row.name; }

class MeetingSlowLeaderTest : public ::testing::TestWithParam<SlowToHear>,
                              public MeetingHostileSeatFixture {
 public:
  static void lock(MeetingSlowLeaderTest& t) { t.setLock(true); }
  static void unlock(MeetingSlowLeaderTest& t) { t.setLock(false); }
  // Locks and unlocks, keeping the locking heartbeat.
  static void lockAndUnlock(MeetingSlowLeaderTest& t) {
    ASSERT_NO_FATAL_FAILURE(t.setLock(true));
    t.locking = *t.hub.host.Value(kMeetingValueHeartbeatKey);
    ASSERT_NO_FATAL_FAILURE(t.setLock(false));
  }
  // Locks as the meeting's host, then the host takes the role away.
  static void lockThenLoseTheRole(MeetingSlowLeaderTest& t) {
    ASSERT_NO_FATAL_FAILURE(t.setLock(true));
    t.hub.SetRoles(0, ParticipantRoles());
  }
  static void replayLocking(MeetingSlowLeaderTest& t) {
    t.mallory.Store(kMeetingValueHeartbeatKey, t.locking);
  }

  std::vector<std::uint8_t> locking;
};

TEST_P(MeetingSlowLeaderTest, ANewLeaderSlowToHearItsPredecessorTakesOnlyItsLock) {
  SlowToHear const& row = GetParam();
  ParticipantRoles role;
  row.role(role);
  hub.SetRoles(0, role);
  ASSERT_NO_FATAL_FAILURE(start());
  if (row.locked_first) {
    ASSERT_NO_FATAL_FAILURE(setLock(true));
  }
  ASSERT_TRUE(within(kKeyedWithin, [&] { return verifiedStored(1); }));
  hub[1].app.HoldEchoes(kMeetingValueHeartbeatKey);
  ASSERT_NO_FATAL_FAILURE(row.while_held(*this));
  if (row.handed_over_before) {
    hub[1].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
    hub[1].Heartbeat();
  }
  if (row.at_first_write != nullptr) {
    mallory.BeforeWrite(1, kMeetingValueHeartbeatKey, [&] { row.at_first_write(*this); });
  }
  hub.SetLeaderAll(1);
  if (!row.handed_over_before) hub[1].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(1); }));
  runFor(std::chrono::seconds(5), {});
  auto const ends = [&](std::size_t i) {
    return hub[i].Adapter().GetParticipantInfo().is_locked == row.locked;
  };
  within(kKeyedWithin, [&] { return ends(0) && ends(1) && ends(2); });
  for (std::size_t i : {0u, 1u, 2u}) {
    SCOPED_TRACE("participant " + std::to_string(i));
    EXPECT_TRUE(ends(i));
    EXPECT_THAT(testing::KickedShownTo(hub[i].app), Not(Contains(hub[2].me.printf())));
  }
  enter(3, 1);
  runFor(std::chrono::seconds(15), {});
  EXPECT_TRUE(keyed({0, 1, 2}, {0, 1, 2}));
  EXPECT_EQ(keyed({0, 1, 2}, {3}), !row.locked);
}

void asHost(ParticipantRoles& roles) { roles.SetHost(); }
void asCohost(ParticipantRoles& roles) { roles.SetCohost(); }
void asNeither(ParticipantRoles& /*roles*/) {}
void nothingMore(MeetingSlowLeaderTest& /*t*/) {}

INSTANTIATE_TEST_SUITE_P(
    Echoes, MeetingSlowLeaderTest,
    ::testing::Values(SlowToHear{"HandedOverJustBefore", asHost, false, MeetingSlowLeaderTest::lock,
                                 nullptr, true, true},
                      SlowToHear{"PassedOnAfter", asHost, false, MeetingSlowLeaderTest::lock,
                                 nullptr, false, true},
                      SlowToHear{"PassedOnAfterFromNeitherHostNorCohost", asNeither, false,
                                 MeetingSlowLeaderTest::lock, nullptr, false, false},
                      SlowToHear{"AnUnlockPassedOnAfterFromACohost", asCohost, true,
                                 MeetingSlowLeaderTest::unlock, nullptr, false, false},
                      SlowToHear{"ALockAndUnlockPassedOnAfterThenTheLockReplayed", asHost, false,
                                 MeetingSlowLeaderTest::lockAndUnlock,
                                 MeetingSlowLeaderTest::replayLocking, false, false},
                      SlowToHear{"PassedOnAfterItsAuthorLostTheRole", asHost, false,
                                 MeetingSlowLeaderTest::lockThenLoseTheRole, nullptr, false, false},
                      SlowToHear{"APredecessorsLaterListThatAlsoKicks", asHost, false, nothingMore,
                                 [](MeetingSlowLeaderTest& t) {
                                   MeetingLeaderChangeWriteTest::previousLeadersOwnList(t);
                                 },
                                 false, true}),
    [](auto const& info) { return std::string(info.param.name); });

// p1 has taken the lead over from p0, the meeting's host. Whatever p0 signs
// after the change is at most its request to change the lock, and judging
// one reads the link its tail names. Here that link is never stored: p0's
// locking heartbeat is carried to p1 again and again, or p0 signs a new one
// each time, every one chained from its last. One author costs the new
// leader's worker a bounded amount of work: a heartbeat judged once and
// found wanting is not read for again, and a predecessor that keeps
// sending costs no more than a few judgements.
struct LateHeartbeats {
  const char* name;
  friend std::ostream& operator<<(std::ostream& os, LateHeartbeats const& row) {
    return os << row.name;
  }
  // The heartbeat carried the k-th time, chained from p0's last one.
  bool anew;
};

class MeetingLateHeartbeatFloodTest : public ::testing::TestWithParam<LateHeartbeats>,
                                      public MeetingHostileSeatFixture {
 public:
  // p0's newest heartbeat as mallory saw it stored.
  std::vector<std::uint8_t> lastOfP0() {
    auto const seen = mallory.Seen(kMeetingValueHeartbeatKey);
    auto const last = std::find_if(seen.rbegin(), seen.rend(), [&](auto const& raw) {
      return heartbeatOf(raw).leader_key_pack_hash() == hub.KeyPackHash(0);
    });
    return last == seen.rend() ? std::vector<std::uint8_t>{} : *last;
  }
  // p1's reads of the links named by `links`.
  std::size_t readsOf(std::vector<std::string> const& links) {
    auto const read = hub[1].app.ReadKeys();
    return std::count_if(read.begin(), read.end(), [&](std::string const& key) {
      return std::find(links.begin(), links.end(), key) != links.end();
    });
  }
};

TEST_P(MeetingLateHeartbeatFloodTest, CostsTheNewLeaderABoundedAmountOfReads) {
  hostIsP0();
  ASSERT_NO_FATAL_FAILURE(start());
  hub.SetLeaderAll(1);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(1); }));
  runFor(std::chrono::seconds(3), {});
  std::vector<std::uint8_t> const last = lastOfP0();
  ASSERT_FALSE(last.empty());
  client::LPLHeartbeat const judged = heartbeatOf(last);
  std::vector<std::string> links;
  auto const carry = [&](std::uint32_t k) {
    std::uint32_t const step = GetParam().anew ? k : 0;
    auto const list = testing::ForgeListSignedBy(
        hub.desc, hub[0].device_key, *hub.host.Value(hub.KeyPackValueKey(0)),
        listAfter(judged, {0, 1, 2}, {}, true), "", judged.data().counter() + 1 + step, last);
    if (std::find(links.begin(), links.end(), list.link_key) == links.end()) {
      links.push_back(list.link_key);
    }
    hub.ReportValueChange(kMeetingValueHeartbeatKey, list.heartbeat);
  };

  carry(0);
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return readsOf(links) > 0; }));
  runFor(std::chrono::seconds(3), {});
  std::size_t const one_judgement = readsOf(links);

  constexpr std::uint32_t kCarried = 12;
  std::uint32_t carried = 1;
  runFor(std::chrono::seconds(kCarried + 5), [&] {
    if (carried < kCarried) carry(carried++);
  });
  ASSERT_EQ(carried, kCarried);
  EXPECT_LE(readsOf(links), 3 * one_judgement)
      << kCarried << " late heartbeats, one judgement read the link " << one_judgement << " times";
  EXPECT_FALSE(testing::LockShownTo(hub[1].app));
  for (std::size_t i : {0u, 2u}) EXPECT_FALSE(gaveUp(i)) << "participant " << i;
}

INSTANTIATE_TEST_SUITE_P(Floods, MeetingLateHeartbeatFloodTest,
                         ::testing::Values(LateHeartbeats{"TheSameCarriedAgain", false},
                                           LateHeartbeats{"SignedAnewEachTime", true}),
                         [](auto const& info) { return std::string(info.param.name); });

// p0, the meeting's host, leads p0 to p2 while p1's host is slow to pass on
// changes of "hb", and p0 changes the lock meanwhile. The host hands the
// lead to p1; while p1 takes the list over (its read of the link it took
// over), its host passes p0's heartbeats on and then asks p1 itself for the
// lock as it was before. p1's host asked last: its request holds in every
// list, whatever p0's late heartbeat asked before it.
struct AskedDuringTakeOver {
  const char* name;
  friend std::ostream& operator<<(std::ostream& os, AskedDuringTakeOver const& row) {
    return os << row.name;
  }
  // The lock before p1's host holds back, which p0 then changes and p1's
  // host asks for again.
  bool locked;
};

class MeetingTakeOverLockRaceTest : public ::testing::TestWithParam<AskedDuringTakeOver>,
                                    public MeetingHostileSeatFixture {
 public:
  // Whether p1's list runner has taken its host's request, as leader.
  bool p1TookItsHostsLock(bool locked) {
    auto const lines = logged(1, "SetMeetingLock");
    return std::any_of(lines.begin(), lines.end(), [&](std::string const& line) {
      return line.starts_with("is leader:1") &&
             line.ends_with(std::string("is_locked: ") + (locked ? "1" : "0"));
    });
  }
};

TEST_P(MeetingTakeOverLockRaceTest, TheNewLeadersHostAskedLastAndItsLockHolds) {
  bool const locked = GetParam().locked;
  hostIsP0();
  ASSERT_NO_FATAL_FAILURE(start());
  if (locked) {
    ASSERT_NO_FATAL_FAILURE(setLock(true));
  }
  ASSERT_TRUE(within(kKeyedWithin, [&] {
    return testing::LockShownTo(hub[1].app) == locked &&
           hub.host.Value(kMeetingValueHeartbeatKey) && verifiedStored(1);
  }));
  client::LPLHeartbeat const taken = storedHeartbeat();
  hub[1].app.HoldEchoes(kMeetingValueHeartbeatKey);
  ASSERT_NO_FATAL_FAILURE(setLock(!locked));

  bool asked = false;
  hub[1].app.BeforeNextRead(lpl::Runner::linkKey(taken.data().tail().hash_text()), [&] {
    hub[1].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
    hub[1].app.HandTo(hub[1].Adapter());
    hub[1].Adapter().SetLock(locked);
    // The request reaches p1's list once its host has answered the read of
    // its roles.
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!asked && std::chrono::steady_clock::now() < until) {
      hub[1].Heartbeat();
      asked = p1TookItsHostsLock(locked);
    }
  });
  hub.SetLeaderAll(1);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(1); }));
  ASSERT_TRUE(asked) << "p1's take-over never read the link it took over, or its host's lock "
                        "was not taken during it";
  runFor(std::chrono::seconds(5), {});
  for (std::size_t i : {0u, 1u, 2u}) {
    EXPECT_EQ(hub[i].Adapter().GetParticipantInfo().is_locked, locked) << "participant " << i;
  }
  enter(3, 1);
  runFor(std::chrono::seconds(15), {});
  EXPECT_TRUE(keyed({0, 1, 2}, {0, 1, 2}));
  EXPECT_EQ(keyed({0, 1, 2}, {3}), !locked);
}

INSTANTIATE_TEST_SUITE_P(AskedLast, MeetingTakeOverLockRaceTest,
                         ::testing::Values(AskedDuringTakeOver{"ALockAfterALateUnlock", true},
                                           AskedDuringTakeOver{"AnUnlockAfterALateLock", false}),
                         [](auto const& info) { return std::string(info.param.name); });

// The same race once the take-over is over: p0, the meeting's host, leads
// p0 to p2 while p1's host is slow to pass on changes of "hb", and p0
// changes the lock and changes it back. The host hands the lead to p1,
// which takes the list over as it was and publishes it; then somebody but
// p0 asks p1 for the other lock state, which every list shows, and only
// then does p1's host pass p0's heartbeats on. The word p1 took as leader
// is newer than anything p0 signed before the change: p0's late lock
// changes are ignored and the meeting stays as it was last asked. When
// p1's quiet pass reads the store between p0's two changes, p1 takes the
// list over as p0 first changed it, which already shows what the co-host
// then asks: the co-host's request is answered only by a link p1 makes
// after it, and still outweighs p0's late change back.
class MeetingOwnLockWordTest;

struct AskedAfterTakeOver {
  const char* name;
  friend std::ostream& operator<<(std::ostream& os, AskedAfterTakeOver const& row) {
    return os << row.name;
  }
  // The lock before p1's host holds back, and after p0's two changes.
  bool locked;
  // Somebody asks p1, the leader now, for `lock`.
  void (*ask)(MeetingOwnLockWordTest& t, bool lock);
  // p1 reads the store between p0's two changes, and takes the list over
  // as the first left it.
  bool read_between = false;
};

class MeetingOwnLockWordTest : public ::testing::TestWithParam<AskedAfterTakeOver>,
                               public MeetingHostileSeatFixture {
 public:
  static void byItsHost(MeetingOwnLockWordTest& t, bool lock) { t.hub[1].Adapter().SetLock(lock); }
  static void byTheServer(MeetingOwnLockWordTest& t, bool lock) {
    t.hub[1].Adapter().SyncLockServerState(lock);
  }
  static void byACohost(MeetingOwnLockWordTest& t, bool lock) { t.askAsCohost(2, lock); }
};

TEST_P(MeetingOwnLockWordTest, ALateHeartbeatOfThePredecessorChangesNoLockTakenSince) {
  AskedAfterTakeOver const& row = GetParam();
  hostIsP0();
  ASSERT_NO_FATAL_FAILURE(start());
  if (row.locked) {
    ASSERT_NO_FATAL_FAILURE(setLock(true));
  }
  ASSERT_TRUE(within(kKeyedWithin, [&] {
    return testing::LockShownTo(hub[1].app) == row.locked && verifiedStored(1);
  }));
  ASSERT_NO_FATAL_FAILURE(holdHeartbeatsFromAQuietPass(1));
  ASSERT_NO_FATAL_FAILURE(setLock(!row.locked));
  if (row.read_between) {
    ASSERT_NO_FATAL_FAILURE(awaitAQuietPassRead(1));
  }
  ASSERT_NO_FATAL_FAILURE(setLock(row.locked));
  hub.SetLeaderAll(1);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(1); }));
  ASSERT_EQ(hub[1].Adapter().GetParticipantInfo().is_locked, row.read_between != row.locked)
      << "p1 took over another list than the row is about";

  row.ask(*this, !row.locked);
  // p1's host holds back the echoes of its own writes too: each waits out
  // the echo time-out before p1 reads the store back.
  ASSERT_TRUE(within(3 * kKeyedWithin, [&] {
    return allShow(!row.locked) && storedHeartbeatIsOf(1) &&
           !logged(1, "setMeetingLockState").empty();
  })) << "p1 took no word as leader";
  ASSERT_EQ(lateLockChangesJudged(1), 0u);

  hub[1].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return hub[1].app.Pending() == 0; }));
  runFor(std::chrono::seconds(5), {});
  EXPECT_GE(lateLockChangesJudged(1), 1u) << "no late lock change reached p1";
  for (std::size_t i : {0u, 1u, 2u}) {
    EXPECT_EQ(hub[i].Adapter().GetParticipantInfo().is_locked, !row.locked) << "participant " << i;
  }
  enter(3, 1);
  runFor(std::chrono::seconds(15), {});
  EXPECT_TRUE(keyed({0, 1, 2}, {0, 1, 2}));
  EXPECT_EQ(keyed({0, 1, 2}, {3}), row.locked);
}

INSTANTIATE_TEST_SUITE_P(
    AskedSince, MeetingOwnLockWordTest,
    ::testing::Values(
        AskedAfterTakeOver{"ItsHostsLockThenALateUnlock", false, MeetingOwnLockWordTest::byItsHost},
        AskedAfterTakeOver{"ItsHostsUnlockThenALateLock", true, MeetingOwnLockWordTest::byItsHost},
        AskedAfterTakeOver{"TheServersLockThenALateUnlock", false,
                           MeetingOwnLockWordTest::byTheServer},
        AskedAfterTakeOver{"ACohostsLockThenALateUnlock", false, MeetingOwnLockWordTest::byACohost},
        AskedAfterTakeOver{"ACohostsUnlockThenALateLock", true, MeetingOwnLockWordTest::byACohost},
        AskedAfterTakeOver{"ACohostsUnlockShownByTheListTakenOverThenALateLock", true,
                           MeetingOwnLockWordTest::byACohost, true}),
    [](auto const& info) { return std::string(info.param.name); });

// p0, the meeting's host, leads p0 to p2; co-host p2 asks it for the other
// lock state just as p0's next link is one that writes the chain again
// whole (every so many versions; a seat that deletes a link of the chain
// forces one too), so that p2's walk to it starts the chain anew. Then
// co-host p1 asks p0 for the lock back. p1 asked last: p2's word, taken,
// is not asked again, and the meeting ends as p1 asked.
TEST_F(MeetingHostileSeatFixtureTest, AWordTakenInARewrittenChainIsNotAskedAgainOverANewerOne) {
  ParticipantRoles cohost;
  cohost.SetCohost();
  hub.SetRoles(1, cohost);
  hub.SetRoles(2, cohost);
  ASSERT_NO_FATAL_FAILURE(startLocked());
  bool locked = true;
  // Every 20th version writes the chain again whole.
  while ((storedHeartbeat().data().version() + 1) % 20 != 0) {
    locked = !locked;
    ASSERT_NO_FATAL_FAILURE(setLock(locked));
  }
  ASSERT_TRUE(within(kKeyedWithin, [&] {
    return verifiedStored(1) && verifiedStored(2) && testing::LockShownTo(hub[1].app) == locked;
  }));
  auto const requests = [&](std::size_t from) {
    auto const posts = hub.host.DirectPosts();
    return std::count_if(posts.begin(), posts.end(), [&](auto const& post) {
      return post.target == hub[0].me && post.item.author == hub[from].me &&
             post.item.category == kBulletinBoardCategoryMeetingLockRequest;
    });
  };
  auto const asked = requests(2);
  auto const version = storedHeartbeat().data().version();
  ASSERT_EQ((version + 1) % 20, 0u) << "p0's next link is not the 20th: " << version;
  hub[2].Adapter().SetLock(!locked);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return testing::LockShownTo(hub[2].app) == !locked; }));
  ASSERT_GT(storedHeartbeat().data().version(), version) << "p0 made no link";
  hub[1].Adapter().SetLock(locked);
  runFor(std::chrono::seconds(20), {});
  for (std::size_t i : {0u, 1u, 2u}) {
    EXPECT_EQ(hub[i].Adapter().GetParticipantInfo().is_locked, locked) << "participant " << i;
  }
  EXPECT_THAT(logged(0, "HandleMeetingLockRequest"),
              Contains(std::string("signature valid, setting meeting lock: ") +
                       (locked ? "true" : "false")))
      << "p0 never took p1's word";
  EXPECT_EQ(requests(2), asked + 1) << "p2 asked its word again";
}

// p0, the meeting's host, leads p0 to p2 in a locked meeting and unlocks it
// while p1's host holds back changes of "hb". The host hands the lead to
// p1, which takes the meeting over locked; then p0 is removed from the
// meeting, or leaves it, and in the same round p1's host passes p0's
// unlocking heartbeat on. p0 is keyed in no list p1 leads: its late
// heartbeat is no lock request, the meeting stays locked and a newcomer is
// refused.
struct GoneBeforeItsHeartbeat {
  const char* name;
  ParticipantLeftReason reason;
  friend std::ostream& operator<<(std::ostream& os, GoneBeforeItsHeartbeat const& row) {
    return os << row.name;
  }
};

class MeetingGonePredecessorTest : public ::testing::TestWithParam<GoneBeforeItsHeartbeat>,
                                   public MeetingHostileSeatFixture {};

TEST_P(MeetingGonePredecessorTest, ItsLateUnlockIsNoRequest) {
  ASSERT_NO_FATAL_FAILURE(startLocked());
  ASSERT_TRUE(within(kKeyedWithin, [&] { return verifiedStored(1); }));
  hub[1].app.HoldEchoes(kMeetingValueHeartbeatKey);
  // Nor does p1 read the unlocking heartbeat from the store, whenever its
  // worker looks there, until the lead is p1's: it takes over the locked
  // list.
  hub[1].app.LagReads(kMeetingValueHeartbeatKey);
  ASSERT_NO_FATAL_FAILURE(setLock(false));
  ASSERT_TRUE(hub.Settle());
  hub.SetLeaderAll(1);
  ASSERT_TRUE(hub.Settle());
  hub[1].app.CatchUpReads(kMeetingValueHeartbeatKey);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(1); }));
  ASSERT_TRUE(hub[1].Adapter().GetParticipantInfo().is_locked);

  hub[0].Adapter().Leave();
  for (std::size_t i : {1u, 2u}) {
    hub[i].Adapter().OnParticipantLeave(hub[0].me, GetParam().reason);
  }
  hub[1].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
  hub[1].Heartbeat();
  ASSERT_TRUE(hub.PumpUntil([&] { return !logged(1, "takePredecessorLockLocked").empty(); }));
  runFor(std::chrono::seconds(5), {});
  for (std::size_t i : {1u, 2u}) {
    EXPECT_TRUE(hub[i].Adapter().GetParticipantInfo().is_locked) << "participant " << i;
  }
  enter(3, 1);
  runFor(std::chrono::seconds(15), {});
  EXPECT_FALSE(keyed({1, 2}, {3}));
}

INSTANTIATE_TEST_SUITE_P(
    Gone, MeetingGonePredecessorTest,
    ::testing::Values(GoneBeforeItsHeartbeat{"Removed", ParticipantLeftReason_Removed},
                      GoneBeforeItsHeartbeat{"Left", ParticipantLeftReason_Left}),
    [](auto const& info) { return std::string(info.param.name); });

// The same judgement of a co-host's request: p2, a co-host, asks p0, who
// leads a locked meeting, to unlock it, and before p0's host hands the
// request on, the host removes p2 from the meeting. A member the host
// removed asks for nothing: the meeting stays locked and a newcomer is
// refused.
TEST_F(MeetingHostileSeatFixtureTest, ARemovedCohostsUnlockIsNoRequest) {
  ParticipantRoles cohost;
  cohost.SetCohost();
  hub.SetRoles(2, cohost);
  ASSERT_NO_FATAL_FAILURE(startLocked());
  auto const requests = [&] {
    auto const posts = hub.host.DirectPosts();
    return std::count_if(posts.begin(), posts.end(), [&](auto const& post) {
      return post.target == hub[0].me &&
             post.item.category == kBulletinBoardCategoryMeetingLockRequest;
    });
  };
  auto const before = requests();
  hub[2].Adapter().SetLock(false);
  auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (requests() == before && std::chrono::steady_clock::now() < until) hub[2].Heartbeat();
  ASSERT_GT(requests(), before);

  for (std::size_t i : {0u, 1u}) {
    hub[i].Adapter().OnParticipantLeave(hub[2].me, ParticipantLeftReason_Removed);
  }
  hub[0].Heartbeat();
  ASSERT_TRUE(hub.PumpUntil([&] { return !logged(0, "HandleMeetingLockRequest").empty(); }));
  runFor(std::chrono::seconds(5), {});
  for (std::size_t i : {0u, 1u}) {
    EXPECT_TRUE(hub[i].Adapter().GetParticipantInfo().is_locked) << "participant " << i;
  }
  enter(3, 0);
  runFor(std::chrono::seconds(15), {});
  EXPECT_FALSE(keyed({0, 1}, {3}));
}

// p0, the meeting's host, leads p0 to p2 in a locked meeting; just as the
// host hands the lead to p1, the seat deletes what p1's take-over reads
// from the store: every link of p0's chain, or p0's key pack. p1 still
// publishes the locked list it verified while following.
struct GoneAtTakeOver {
  const char* name;
  void (*erase)(MeetingHostileSeatFixture& f);
};

class MeetingTakeOverDeleteTest : public ::testing::TestWithParam<GoneAtTakeOver>,
                                  public MeetingHostileSeatFixture {};

TEST_P(MeetingTakeOverDeleteTest, TheNewLeaderKeepsTheLockedList) {
  ASSERT_NO_FATAL_FAILURE(startLocked());
  GetParam().erase(*this);
  hub.SetLeaderAll(1);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(1); }));
  runFor(std::chrono::seconds(5), {});
  expectLockedAndP3Refused(1);
  for (std::size_t i : {0u, 2u}) EXPECT_FALSE(gaveUp(i)) << "participant " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Deletes, MeetingTakeOverDeleteTest,
    ::testing::Values(GoneAtTakeOver{"EveryLink",
                                     [](MeetingHostileSeatFixture& f) {
                                       for (auto const& key :
                                            f.mallory.SeenKeys(kMeetingValueLinkKeyPrefix)) {
                                         f.mallory.Delete(key);
                                       }
                                     }},
                      GoneAtTakeOver{"ThePredecessorsKeyPack",
                                     [](MeetingHostileSeatFixture& f) {
                                       f.mallory.Delete(f.hub.KeyPackValueKey(0));
                                     }}),
    [](auto const& info) { return std::string(info.param.name); });

// p2's host holds back every change of "hb" for 110 s of the meeting's
// time, while the store holds the leader's fresh heartbeats; then it
// passes them on. p2 still follows, keyed with the others.
TEST_F(MeetingHostileSeatFixtureTest, AFollowerWhoseHeartbeatsAreHeldBackStillFollows) {
  ASSERT_NO_FATAL_FAILURE(start());
  hub[2].app.HoldEchoes(kMeetingValueHeartbeatKey);
  runFor(std::chrono::seconds(110), {});
  hub[2].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
  runFor(std::chrono::seconds(5), {});
  EXPECT_FALSE(gaveUp(2));
  EXPECT_TRUE(storedHeartbeatIsOf(0));
  enter(3, 0);
  EXPECT_TRUE(within(kKeyedWithin, [&] { return keyed({0, 1, 2, 3}, {0, 1, 2, 3}); }));
}

// p1, a co-host, locks the meeting, and in the same round of the hosts
// the lead moves away from p0, which is asked: to p2, or to p1 itself. The
// request reaches p0 when it leads no more; the lock still holds in every
// list, and a newcomer is refused.
class MeetingLockDuringLeaderChangeTest : public ::testing::TestWithParam<std::size_t>,
                                          public MeetingHostileSeatFixture {};

TEST_P(MeetingLockDuringLeaderChangeTest, ACoHostsLockAskedOfTheLeaderBeingReplacedHolds) {
  ParticipantRoles cohost_role;
  cohost_role.SetCohost();
  hub.SetRoles(1, cohost_role);
  ASSERT_NO_FATAL_FAILURE(start());
  hub[1].Adapter().SetLock(true);
  hub.SetLeaderAll(GetParam());
  EXPECT_TRUE(within(kKeyedWithin, [&] {
    return storedHeartbeatIsOf(GetParam()) && testing::LockShownTo(hub[0].app) &&
           testing::LockShownTo(hub[1].app) && testing::LockShownTo(hub[2].app);
  }));
  expectLockedAndP3Refused(GetParam());
}

INSTANTIATE_TEST_SUITE_P(NewLeader, MeetingLockDuringLeaderChangeTest, ::testing::Values(1u, 2u),
                         [](auto const& info) {
                           return std::string(info.param == 1 ? "TheCoHost" : "AThirdParticipant");
                         });

// p2 leaves and the leader rekeys, while p1's host loses the seed box the
// leader posted to it (the board keeps it) or "mkg", which announces the new
// key. p1 still gets the new key and switches with the others: p2 holds
// none of the key in use.
struct LostOnTheWay {
  const char* name;
  void (*lose)(testing::HubMeetingApp& app);
};

class MeetingRekeyLossTest : public ::testing::TestWithParam<LostOnTheWay>,
                             public MeetingHostileSeatFixture {};

TEST_P(MeetingRekeyLossTest, AFollowerThatMissedTheRekeyStillSwitches) {
  ASSERT_NO_FATAL_FAILURE(start());
  GetParam().lose(hub[1].app);
  std::uint32_t const held = leave(2, {0, 1});
  expectP0AndP1RekeyedAwayFrom(held);
  EXPECT_FALSE(gaveUp(1));
}

INSTANTIATE_TEST_SUITE_P(Losses, MeetingRekeyLossTest,
                         ::testing::Values(LostOnTheWay{"SeedBox",
                                                        [](testing::HubMeetingApp& app) {
                                                          app.LosePosts(
                                                              kBulletinBoardCategoryMeetingSeed);
                                                        }},
                                           LostOnTheWay{"LatestGeneration",
                                                        [](testing::HubMeetingApp& app) {
                                                          app.LoseEchoes(
                                                              kMeetingValueLatestGenerationKey);
                                                        }}),
                         [](auto const& info) { return std::string(info.param.name); });

// p3 joins while a host loses what keys it on the way (the board keeps
// it): p3's mapping on the way to the leader, or the leader's seed box on
// the way to p3, once or again at the leader's next full rekey. A lost
// box is read again from the board once the list names p3 keyed. A lost
// mapping is read only by the leader's periodic pass, due 300 s after its
// last pass, which came before p3 joined: nothing posts a mapping again
// (the renewal every 100 s, 60 s of jitter and n × n / 3 s renews p3's
// challenge, which the leader reads only when it boxes a seed). Either
// way p3 then follows the next full rekey.
constexpr std::chrono::seconds kPeriodicRekey{300};

struct LostAtAJoin {
  const char* name;
  // The host that loses it, the category of post lost, and how many.
  std::size_t host;
  std::string category;
  int losses;
  std::chrono::seconds keyed_within;
};

class MeetingJoinLossTest : public ::testing::TestWithParam<LostAtAJoin>,
                            public MeetingHostileSeatFixture {};

TEST_P(MeetingJoinLossTest, ANewcomerIsKeyedThoughAPostWasLost) {
  ASSERT_NO_FATAL_FAILURE(start());
  hub[GetParam().host].app.LosePosts(GetParam().category, GetParam().losses);
  enter(3, 0);
  ASSERT_TRUE(within(GetParam().keyed_within,
                     [&] {
                       return keyed({0, 1, 2, 3}, {0, 1, 2, 3}) && encrypting(3) == encrypting(0);
                     }))
      << "keyed as every host shows it: " << keyed({0, 1, 2, 3}, {0, 1, 2, 3})
      << "; p0 encrypts with " << encrypting(0) << ", p3 with " << encrypting(3);
  std::uint32_t const joined_with = encrypting(0);
  EXPECT_TRUE(within(kPeriodicRekey + kKeyedWithin,
                     [&] {
                       return rekeyedAway({0, 1, 2, 3}, joined_with);
                     }))
      << "p0 encrypts with " << encrypting(0) << ", p3 with " << encrypting(3);
  EXPECT_FALSE(gaveUp(3));
}

INSTANTIATE_TEST_SUITE_P(
    Losses, MeetingJoinLossTest,
    ::testing::Values(LostAtAJoin{"MappingToTheLeader", 0, kBulletinBoardCategoryParticipantKeyPack,
                                  1, kPeriodicRekey + kKeyedWithin},
                      LostAtAJoin{"SeedBoxToTheNewcomer", 3, kBulletinBoardCategoryMeetingSeed, 1,
                                  kKeyedWithin},
                      LostAtAJoin{"SeedBoxToTheNewcomerAndAtTheNextRekey", 3,
                                  kBulletinBoardCategoryMeetingSeed, 2, kKeyedWithin}),
    [](auto const& info) { return std::string(info.param.name); });

// p3 joins while a follower's host loses the notice of a mapping (the
// board keeps it): p3's own, which the leader keys with a step, or a copy
// of p2's a seat carries again, which steps no key: p2 is keyed under that
// pack already. In some rows the notice of the leader's "mkg" that names
// the step is lost too. Where the leader steps, the others step too and
// the list names the step; the follower that lost the notices holds the
// full key the step comes from: it follows the list to the step, and
// everyone hears everyone, well before any full key.
struct LostMapping {
  const char* name;
  // The mapping carried: p3's as it joins, or p2's again.
  bool newcomers;
  bool latest_generation_lost = false;
};

class MeetingLostMappingTest : public ::testing::TestWithParam<LostMapping>,
                               public MeetingHostileSeatFixture {};

TEST_P(MeetingLostMappingTest, AFollowerThatMissedAStepFollowsTheListToIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::size_t> members = {0, 1, 2};
  if (GetParam().newcomers) members.push_back(3);
  ASSERT_TRUE(hub.Settle());
  std::uint32_t const before = encrypting(0);
  hub[1].app.LosePosts(kBulletinBoardCategoryParticipantKeyPack);
  if (GetParam().latest_generation_lost) {
    hub[1].app.LoseEchoes(kMeetingValueLatestGenerationKey);
  }
  if (GetParam().newcomers) {
    enter(3, 0);
  } else {
    mallory.Listen();
    ASSERT_TRUE(mallory.ReplayMappingOf(hub[2].me, false));
  }
  auto const onOneKey = [&] {
    for (std::size_t i : members) {
      if (encrypting(i) != encrypting(0)) return false;
    }
    for (std::size_t i : members) {
      if (i != 1 && !testing::HearEachOther(*hub[1].Adapter().GetE2EEMeetingCrypto(), hub[1].me,
                                            *hub[i].Adapter().GetE2EEMeetingCrypto(), hub[i].me)) {
        return false;
      }
    }
    return true;
  };
  if (GetParam().newcomers) {
    ASSERT_TRUE(within(kKeyedWithin, [&] { return encrypting(0) > before; }))
        << "p0 never stepped from " << before;
  } else {
    ASSERT_TRUE(hub.Settle());
    EXPECT_EQ(encrypting(0), before) << "the copy stepped the key";
  }
  // Well short of the periodic full key, which would key p1 anyway.
  EXPECT_TRUE(within(kKeyedWithin, onOneKey))
      << "p0 encrypts with " << encrypting(0) << ", p1 with " << encrypting(1) << ", p2 with "
      << encrypting(2);
  EXPECT_EQ(getBaseFullGeneration(encrypting(0)), getBaseFullGeneration(before));
  EXPECT_FALSE(gaveUp(1));
}

INSTANTIATE_TEST_SUITE_P(
    Losses, MeetingLostMappingTest,
    ::testing::Values(LostMapping{"ANewcomers", true}, LostMapping{"ACopyOfAMembers", false},
                      LostMapping{"ANewcomersAndTheLatestGeneration", true, true},
                      LostMapping{"ACopyOfAMembersAndTheLatestGeneration", false, true}),
    [](auto const& info) { return std::string(info.param.name); });

// The seat stores an "mkg" naming a later step of the key in use, one the
// leader never made; each follower holds the key's seed and could derive
// it. No list names it: everyone stays on the leader's key. Then a newcomer
// joins and the leader steps the key, in some rows with p1's host losing
// the notices of the mapping and of the leader's "mkg", so that p1 follows
// the list alone; or the lead moves to p1, whose lists name no generation
// beyond the keys its lead makes. In some rows a second seat names another
// step after the first. Everyone ends on the leader's key, hearing everyone.
enum class AfterTheForgery { kANewcomer, kTheLeadMoves };

struct ForgedStep {
  const char* name;
  std::uint32_t ahead;
  AfterTheForgery then = AfterTheForgery::kANewcomer;
  bool notices_lost = false;
  // How far past the key in use the second seat's step is; 0 for none.
  std::uint32_t second_ahead = 0;
  friend std::ostream& operator<<(std::ostream& os, ForgedStep const& row) {
    return os << row.name;
  }
};

// The seats and checks of the forged-step rows.
class MeetingForgedStepFixture : public MeetingHostileSeatFixture {
 protected:
  bool onTheKeyOf(std::size_t leader, std::vector<std::size_t> const& members) {
    for (std::size_t a : members) {
      if (encrypting(a) != encrypting(leader)) return false;
      for (std::size_t b : members) {
        if (a < b && !testing::HearEachOther(*hub[a].Adapter().GetE2EEMeetingCrypto(), hub[a].me,
                                             *hub[b].Adapter().GetE2EEMeetingCrypto(), hub[b].me)) {
          return false;
        }
      }
    }
    return true;
  }
  std::string generations(std::vector<std::size_t> const& members) {
    std::string text;
    for (std::size_t i : members) {
      text += "p" + std::to_string(i) + " encrypts with " + std::to_string(encrypting(i)) + "; ";
    }
    return text;
  }

  testing::HostileHubSeat trent{
      hub, {MeetingUserID{0x67, 0x01}, 667, "hw-trent", ParticipantProfile{"trent", 0}}};
};

class MeetingForgedStepTest : public ::testing::TestWithParam<ForgedStep>,
                              public MeetingForgedStepFixture {};

TEST_P(MeetingForgedStepTest, NoFollowerTakesAStepTheLeaderNeverListed) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(hub.Settle());
  std::uint32_t const before = encrypting(0);
  std::set<std::uint32_t> forged = {before + GetParam().ahead};
  mallory.Store(kMeetingValueLatestGenerationKey,
                testing::ForgeLatestGeneration(before + GetParam().ahead));
  if (GetParam().second_ahead != 0) {
    ASSERT_TRUE(hub.Settle());
    forged.insert(before + GetParam().second_ahead);
    trent.Store(kMeetingValueLatestGenerationKey,
                testing::ForgeLatestGeneration(before + GetParam().second_ahead));
  }
  runFor(std::chrono::seconds(15), {});
  for (std::size_t i : {0u, 1u, 2u}) {
    EXPECT_EQ(encrypting(i), before) << "p" << i;
  }
  EXPECT_TRUE(onTheKeyOf(0, {0, 1, 2}));
  if (GetParam().then == AfterTheForgery::kTheLeadMoves) {
    for (std::size_t i : {0u, 1u, 2u}) hub[i].Adapter().SetLeader(hub[1].me);
    std::set<std::uint32_t> listed;
    EXPECT_TRUE(within(kKeyedWithin, [&] {
      if (storedHeartbeatIsOf(1)) {
        listed.insert(storedHeartbeat().data().key_sequence());
      }
      return encrypting(1) > before && onTheKeyOf(1, {0, 1, 2});
    })) << generations({0, 1, 2});
    for (std::uint32_t step : forged) {
      EXPECT_FALSE(listed.contains(step)) << "p1 listed the forged " << step;
    }
    EXPECT_FALSE(gaveUp(0));
    return;
  }
  if (GetParam().notices_lost) {
    hub[1].app.LosePosts(kBulletinBoardCategoryParticipantKeyPack);
    hub[1].app.LoseEchoes(kMeetingValueLatestGenerationKey);
  }
  enter(3, 0);
  EXPECT_TRUE(within(kKeyedWithin, [&] {
    return encrypting(0) > before && onTheKeyOf(0, {0, 1, 2, 3});
  })) << generations({0, 1, 2, 3});
  EXPECT_EQ(getBaseFullGeneration(encrypting(0)), getBaseFullGeneration(before));
  EXPECT_FALSE(gaveUp(1));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, MeetingForgedStepTest,
    ::testing::Values(
        ForgedStep{"TheNextStep", 1}, ForgedStep{"AStepAhead", 5},
        ForgedStep{"FarAlongTheKey", 0x80},
        ForgedStep{"TheNextStepWithTheNoticesLost", 1, AfterTheForgery::kANewcomer, true},
        ForgedStep{"AStepAheadWithTheNoticesLost", 5, AfterTheForgery::kANewcomer, true},
        ForgedStep{"FarAlongTheKeyWithTheNoticesLost", 0x80, AfterTheForgery::kANewcomer, true},
        ForgedStep{"TheNextStepThenTheLeadMoves", 1, AfterTheForgery::kTheLeadMoves},
        ForgedStep{"AStepAheadThenTheLeadMoves", 5, AfterTheForgery::kTheLeadMoves},
        ForgedStep{"TwoSeatsTwoStepsWithTheNoticesLost", 5, AfterTheForgery::kANewcomer, true, 9},
        ForgedStep{"TwoSeatsTheFurtherStepFirstWithTheNoticesLost", 9, AfterTheForgery::kANewcomer,
                   true, 5},
        ForgedStep{"TwoSeatsTwoStepsThenTheLeadMoves", 5, AfterTheForgery::kTheLeadMoves, false,
                   9}),
    [](auto const& info) { return std::string(info.param.name); });

// A seat stores "mkg" again and again, each time naming another step,
// mostly of the key in use, which each follower holds the seed of; the
// leader never steps. Then p2 leaves or is kicked and the leader makes the
// next full key, or the lead moves to p1. p1's host is told of the key the
// list names alone: no step a list never named reaches it, and what waits
// for a list stays bounded whatever the seats wrote.
struct ForgedSteps {
  const char* name;
  std::uint32_t writes;
  // The step the k-th write (from 1) names, given the key in use.
  std::uint32_t (*step)(std::uint32_t in_use, std::uint32_t k);
  ParticipantLeftReason departure = ParticipantLeftReason_Left;
  // The second seat takes every other write.
  bool two_seats = false;
  // The lead moves to p1 in place of the departure.
  bool lead_moves = false;
  // How p1's host carries the changes of "mkg".
  enum class Echoes { kOnce, kTwice, kHeldUntilTheNextKey } echoes = Echoes::kOnce;
  friend std::ostream& operator<<(std::ostream& os, ForgedSteps const& row) {
    return os << row.name;
  }
};

class MeetingForgedStepsCostTest : public ::testing::TestWithParam<ForgedSteps>,
                                   public MeetingForgedStepFixture {
 public:
  static std::uint32_t along(std::uint32_t in_use, std::uint32_t k) { return in_use + k; }
  static std::uint32_t everyFourth(std::uint32_t in_use, std::uint32_t k) { return in_use + 4 * k; }
  static std::uint32_t downFromTheLast(std::uint32_t in_use, std::uint32_t k) {
    return getLastRatchetGeneration(in_use) + 1 - k;
  }
  static std::uint32_t twoInTurn(std::uint32_t in_use, std::uint32_t k) {
    return in_use + (k % 2 == 0 ? 5 : 9);
  }
  static std::uint32_t ofTheNextKey(std::uint32_t in_use, std::uint32_t k) {
    return getNextFullGeneration(in_use) + k - 1;
  }
};

TEST_P(MeetingForgedStepsCostTest, TheHostIsToldOfTheListedKeyAlone) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(hub.Settle());
  std::uint32_t const before = encrypting(0);
  std::size_t const told_before = hub[1].app.log().Calls("OnKeyRotation").size();
  std::size_t const queued_before = queuedRotations(1);
  using Echoes = ForgedSteps::Echoes;
  if (GetParam().echoes == Echoes::kTwice) {
    hub[1].app.RepeatEchoes(kMeetingValueLatestGenerationKey, GetParam().writes);
  } else if (GetParam().echoes == Echoes::kHeldUntilTheNextKey) {
    hub[1].app.HoldEchoes(kMeetingValueLatestGenerationKey);
  }
  std::uint32_t written = 0;
  runFor(std::chrono::seconds(GetParam().writes / 2 + 5), [&] {
    if (written == GetParam().writes) return;
    ++written;
    testing::HostileHubSeat& seat = GetParam().two_seats && written % 2 == 0 ? trent : mallory;
    seat.Store(kMeetingValueLatestGenerationKey,
               testing::ForgeLatestGeneration(GetParam().step(before, written)));
  });
  ASSERT_EQ(written, GetParam().writes);
  EXPECT_EQ(encrypting(1), before);
  // A few steps of the key held wait at most, and then the next key's box.
  std::size_t const bound = queued_before + lpl::Runner::kQueuedStepsPerKey;
  EXPECT_LE(queuedRotations(1), bound);

  std::size_t const leader = GetParam().lead_moves ? 1 : 0;
  std::vector<std::size_t> const staying =
      GetParam().lead_moves ? std::vector<std::size_t>{0, 1, 2} : std::vector<std::size_t>{0, 1};
  if (GetParam().lead_moves) {
    for (std::size_t i : staying) hub[i].Adapter().SetLeader(hub[1].me);
  } else {
    hub[2].Adapter().Leave();
    for (std::size_t i : staying) {
      hub[i].Adapter().OnParticipantLeave(hub[2].me, GetParam().departure);
    }
  }
  // A departure costs a full key; a new leader may step the key it took.
  EXPECT_TRUE(within(kKeyedWithin, [&] {
    std::uint32_t const now = encrypting(leader);
    bool const moved_on = GetParam().lead_moves
                              ? now > before
                              : getBaseFullGeneration(now) != getBaseFullGeneration(before);
    return moved_on && onTheKeyOf(leader, staying);
  })) << generations(staying);
  if (GetParam().echoes == Echoes::kHeldUntilTheNextKey) {
    hub[1].app.ReleaseEchoes(kMeetingValueLatestGenerationKey);
  }
  runFor(std::chrono::seconds(5), {});
  EXPECT_THAT(toldRotations(1, told_before), ::testing::ElementsAre(encrypting(leader)));
  EXPECT_LE(queuedRotations(1), bound);
  EXPECT_FALSE(gaveUp(1));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, MeetingForgedStepsCostTest,
    ::testing::Values(
        ForgedSteps{"SixtyStepsThenALeave", 60, &MeetingForgedStepsCostTest::along},
        ForgedSteps{"SixtyStepsThenAKick", 60, &MeetingForgedStepsCostTest::along,
                    ParticipantLeftReason_Removed},
        ForgedSteps{"StepsToTheKeysLastThenALeave", 63, &MeetingForgedStepsCostTest::everyFourth},
        ForgedSteps{"StepsFromTheKeysLastDownThenALeave", 60,
                    &MeetingForgedStepsCostTest::downFromTheLast},
        ForgedSteps{"TwoSeatsNamingTwoStepsInTurnThenALeave", 60,
                    &MeetingForgedStepsCostTest::twoInTurn, ParticipantLeftReason_Left, true},
        ForgedSteps{"StepsOfTheNextKeyThenALeave", 20, &MeetingForgedStepsCostTest::ofTheNextKey},
        ForgedSteps{"SixtyStepsThenTheLeadMovesToTheFollower", 60,
                    &MeetingForgedStepsCostTest::along, ParticipantLeftReason_Left, false, true},
        ForgedSteps{"SixtyStepsEachCarriedTwiceThenALeave", 60, &MeetingForgedStepsCostTest::along,
                    ParticipantLeftReason_Left, false, false, ForgedSteps::Echoes::kTwice},
        ForgedSteps{"SixtyStepsCarriedOnlyAfterTheNextKey", 60, &MeetingForgedStepsCostTest::along,
                    ParticipantLeftReason_Left, false, false,
                    ForgedSteps::Echoes::kHeldUntilTheNextKey}),
    [](auto const& info) { return std::string(info.param.name); });

// A seat stores an "mkg" naming a step of the key in use that the leader
// never makes, and a second seat in some rows another: the follower holds
// it queued for a list that never names it. Its reads of "hb" while it
// waits are a few for each naming, never one at every wake-up: over 30 s
// they exceed what it reads with nothing queued by no more than that, also
// once the lead moves to p1 with the steps queued and the seat names a
// step of the new leader's key. Beside the forged step, a real step whose
// "hb" notices p1's host lost still reaches p1's media within a wake-up or
// two, well before its next due pass.
struct ForgedStepReads {
  const char* name;
  std::uint32_t ahead;
  std::uint32_t second_ahead = 0;
  enum class Then { kNothing, kALostNotice, kTheLeadMoves } then = Then::kNothing;
  // How often the first seat names its step again while the reads are
  // watched, six seconds apart.
  std::size_t again = 0;
  friend std::ostream& operator<<(std::ostream& os, ForgedStepReads const& row) {
    return os << row.name;
  }
};

class MeetingForgedStepReadsTest : public ::testing::TestWithParam<ForgedStepReads>,
                                   public MeetingForgedStepFixture {
 protected:
  std::size_t readsOver(std::size_t i, std::chrono::seconds time,
                        std::function<void()> const& each = {}) {
    std::size_t const before = readsOfHeartbeat(i);
    runFor(time, each);
    return readsOfHeartbeat(i) - before;
  }
};

TEST_P(MeetingForgedStepReadsTest, AQueuedStepCostsAFewReadsAndALostNoticeAWakeUp) {
  using Then = ForgedStepReads::Then;
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(hub.Settle());
  std::uint32_t const before = encrypting(0);
  std::size_t const follower = GetParam().then == Then::kTheLeadMoves ? 2 : 1;
  constexpr std::chrono::seconds kWatched{30};
  std::size_t const unforged = readsOver(follower, kWatched);
  std::size_t namings = 1;
  mallory.Store(kMeetingValueLatestGenerationKey,
                testing::ForgeLatestGeneration(before + GetParam().ahead));
  if (GetParam().second_ahead != 0) {
    ASSERT_TRUE(hub.Settle());
    ++namings;
    trent.Store(kMeetingValueLatestGenerationKey,
                testing::ForgeLatestGeneration(before + GetParam().second_ahead));
  }
  if (GetParam().then == Then::kTheLeadMoves) {
    for (std::size_t i : {0u, 1u, 2u}) hub[i].Adapter().SetLeader(hub[1].me);
    // The new leader's first pass makes a full key, which drops the steps
    // queued before it: the seat names a step of that key too.
    ASSERT_TRUE(within(kKeyedWithin, [&] {
      return storedHeartbeatIsOf(1) && rekeyedAway({1}, before) && onTheKeyOf(1, {0, 1, 2});
    })) << generations({0, 1, 2});
    ASSERT_TRUE(hub.Settle());
    ++namings;
    mallory.Store(kMeetingValueLatestGenerationKey,
                  testing::ForgeLatestGeneration(encrypting(1) + GetParam().ahead));
  }
  // Each naming is read for at the few wake-ups that follow it.
  std::size_t named_again = 0;
  std::int64_t next_naming = hub.clock.MonotonicTime();
  auto const nameAgain = [&] {
    if (named_again == GetParam().again || hub.clock.MonotonicTime() < next_naming) return;
    ++named_again;
    next_naming += std::chrono::nanoseconds(std::chrono::seconds(6)).count();
    mallory.Store(kMeetingValueLatestGenerationKey,
                  testing::ForgeLatestGeneration(before + GetParam().ahead));
  };
  EXPECT_LE(readsOver(follower, kWatched, nameAgain), unforged + 3 * (namings + GetParam().again))
      << "with nothing queued p" << follower << " read \"hb\" " << unforged << " times";
  EXPECT_EQ(encrypting(follower), encrypting(GetParam().then == Then::kTheLeadMoves ? 1 : 0));
  if (GetParam().then != Then::kALostNotice) return;

  // p1 sees "hb" only as it reads the store. The step comes just after a
  // due pass of p1's, so only the reads its naming buys catch p1 up.
  hub[1].app.LoseEchoesUntilStopped(kMeetingValueHeartbeatKey);
  ASSERT_NO_FATAL_FAILURE(awaitAQuietPassRead(1));
  enter(3, 0);
  std::uint32_t listed = 0;
  ASSERT_TRUE(within(kKeyedWithin,
                     [&] {
                       if (!storedHeartbeatIsOf(0)) return false;
                       listed = storedHeartbeat().data().key_sequence();
                       return listed > before && holds(1, listed);
                     }))
      << "p0 never listed a step p1 holds past " << before;
  // Its due passes are ten seconds apart.
  EXPECT_TRUE(within(std::chrono::seconds(4), [&] { return encrypting(1) >= listed; }))
      << "p1 encrypts with " << encrypting(1) << ", not " << listed;
  hub[1].app.StopLosingEchoes(kMeetingValueHeartbeatKey);
  EXPECT_TRUE(within(kKeyedWithin, [&] {
    return onTheKeyOf(0, {0, 1, 2, 3});
  })) << generations({0, 1, 2, 3});
  EXPECT_FALSE(gaveUp(1));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, MeetingForgedStepReadsTest,
    ::testing::Values(
        ForgedStepReads{"OneSeat", 3}, ForgedStepReads{"TwoSeats", 3, 4},
        ForgedStepReads{"OneSeatFarAhead", 5}, ForgedStepReads{"TwoSeatsFarAhead", 5, 9},
        ForgedStepReads{"OneSeatNamingItsStepAgainAndAgain", 3, 0, ForgedStepReads::Then::kNothing,
                        4},
        ForgedStepReads{"TwoSeatsTheFirstNamingItsStepAgainAndAgain", 3, 4,
                        ForgedStepReads::Then::kNothing, 4},
        ForgedStepReads{"OneSeatThenALostNotice", 3, 0, ForgedStepReads::Then::kALostNotice},
        ForgedStepReads{"ASeatNamingTheNextStepThenALostNotice", 1, 0,
                        ForgedStepReads::Then::kALostNotice},
        ForgedStepReads{"ASeatNamingTheNextStepAgainAndAgainThenALostNotice", 1, 0,
                        ForgedStepReads::Then::kALostNotice, 4},
        ForgedStepReads{"TwoSeatsThenALostNotice", 3, 4, ForgedStepReads::Then::kALostNotice},
        ForgedStepReads{"TwoSeatsFarAheadThenALostNotice", 5, 9,
                        ForgedStepReads::Then::kALostNotice},
        ForgedStepReads{"OneSeatThenTheLeadMoves", 3, 0, ForgedStepReads::Then::kTheLeadMoves},
        ForgedStepReads{"TwoSeatsThenTheLeadMoves", 3, 4, ForgedStepReads::Then::kTheLeadMoves}),
    [](auto const& info) { return std::string(info.param.name); });

// The host removes p2 and the leader kicks it; then p2 comes back with a
// fresh device (a new device key, a new meeting identity, the same user),
// while p0 still leads or just as the lead moves to p1. Kicks are kept by
// user: the fresh device is keyed in no list.
class MeetingKickedRejoinTest : public ::testing::TestWithParam<bool>,
                                public MeetingHostileSeatFixture {};

TEST_P(MeetingKickedRejoinTest, AKickedUsersFreshDeviceIsKeyedNowhere) {
  hostIsP0();
  ASSERT_NO_FATAL_FAILURE(start());
  hub[2].Adapter().Leave();
  for (std::size_t i : {0u, 1u}) {
    hub[i].Adapter().OnParticipantLeave(hub[2].me, ParticipantLeftReason_Removed);
  }
  auto const kicked_p2 = [&](std::size_t i) {
    auto const kicked = testing::KickedShownTo(hub[i].app);
    return std::find(kicked.begin(), kicked.end(), hub[2].me.printf()) != kicked.end();
  };
  ASSERT_TRUE(within(kKeyedWithin, [&] { return kicked_p2(0) && kicked_p2(1); }));

  std::size_t const again =
      hub.Seat({MeetingUserID{0x12, 0x02}, 202, "hw-p2-fresh", hub[2].me.profile}).index;
  std::size_t const leader = GetParam() ? 1 : 0;
  if (GetParam()) {
    for (std::size_t i : {0u, 1u}) hub[i].Adapter().SetLeader(hub[1].me);
  }
  enter(again, leader);
  runFor(std::chrono::seconds(20), {});
  for (std::size_t i : {0u, 1u}) {
    SCOPED_TRACE("participant " + std::to_string(i));
    ParticipantInfo const info = hub[i].Adapter().GetParticipantInfo();
    EXPECT_FALSE(std::any_of(info.keyed.begin(), info.keyed.end(), [&](auto const& user) {
      return user.get_participant() == hub[again].me;
    }));
  }
  EXPECT_FALSE(keyed({again}, {again}));
}

INSTANTIATE_TEST_SUITE_P(When, MeetingKickedRejoinTest, ::testing::Bool(), [](auto const& info) {
  return std::string(info.param ? "AtALeaderChange" : "UnderTheSameLeader");
});

// While the host hands the lead from p0 to p1, it removes p3: every host
// hears of both in the same round, and p0 first. The kick is in nobody's
// list yet when the lead moves; p1 still kicks p3 and rekeys it away.
TEST_F(MeetingHostileSeatFixtureTest, AKickDuringALeaderChangeIsKept) {
  hostIsP0();
  for (std::size_t i = 0; i < 4; ++i) enter(i, 0);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return keyed({0, 1, 2, 3}, {0, 1, 2, 3}); }));
  std::uint32_t const held = hub[3].Adapter().GetLatestMeetingKeyGeneration().get_result();
  hub[3].Adapter().Leave();
  for (std::size_t i : {0u, 1u, 2u}) {
    hub[i].Adapter().OnParticipantLeave(hub[3].me, ParticipantLeftReason_Removed);
    hub[i].Adapter().SetLeader(hub[1].me);
  }
  std::vector<std::size_t> const staying{0, 1, 2};
  auto const kicked = [&](std::size_t i) {
    ParticipantInfo const info = hub[i].Adapter().GetParticipantInfo();
    return std::any_of(info.kicked.begin(), info.kicked.end(),
                       [&](auto const& user) { return user.get_participant() == hub[3].me; });
  };
  EXPECT_TRUE(within(kKeyedWithin, [&] {
    return rekeyedAway(staying, held) && std::all_of(staying.begin(), staying.end(), kicked);
  }));
  for (std::size_t i : staying) {
    SCOPED_TRACE("participant " + std::to_string(i));
    EXPECT_TRUE(kicked(i));
    EXPECT_FALSE(gaveUp(i));
  }
  EXPECT_TRUE(rekeyedAway(staying, held));
}

// p2 leaves while p3 joins, in one round, and the seat carries p2's mapping
// and key pack again while the leader rekeys: p3 is keyed with the new key,
// p2 holds none of it.
TEST_F(MeetingHostileSeatFixtureTest, ANewcomerDuringAFullRekeyIsKeyedWithTheNewKey) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::uint32_t const held = leave(2, {0, 1});
  enter(3, 0);
  ASSERT_TRUE(mallory.ReplayMappingOf(hub[2].me, true));
  std::vector<std::size_t> const staying{0, 1, 3};
  EXPECT_TRUE(
      within(kKeyedWithin, [&] { return keyed(staying, staying) && rekeyedAway(staying, held); }));
  for (std::size_t i : staying) {
    ParticipantInfo const info = hub[i].Adapter().GetParticipantInfo();
    EXPECT_FALSE(std::any_of(info.keyed.begin(), info.keyed.end(),
                             [&](auto const& user) { return user.get_participant() == hub[2].me; }))
        << "participant " << i;
  }
  for (std::size_t i : {1u, 3u}) EXPECT_FALSE(gaveUp(i)) << "participant " << i;
}

// Once the leader has boxed p3 a seed (the box p3's host lost), and before
// the heartbeat that lists p3 keyed reaches the store, the seat posts p3
// `count` boxes of its own of `size` bytes each. Runs on the leader's
// writing thread.
void postOwnBoxesOnceP3IsBoxed(MeetingHostileSeatFixture& f, std::size_t count, std::size_t size) {
  auto const posts = f.hub.host.DirectPosts();
  bool const boxed = std::any_of(posts.begin(), posts.end(), [&](auto const& post) {
    return post.item.category == kBulletinBoardCategoryMeetingSeed && post.target == f.hub[3].me &&
           post.item.author != f.mallory.me;
  });
  if (boxed) return f.mallory.PostOwnSeedBoxesTo(f.hub[3].me, count, size);
  f.mallory.BeforeWrite(0, kMeetingValueHeartbeatKey,
                        [&f, count, size] { postOwnBoxesOnceP3IsBoxed(f, count, size); });
}

// p3's host loses the leader's seed box to it (the board keeps it) and the
// seat, a participant, posts p3 boxes of its own after it, before the list
// names p3 keyed. p3 reads its boxes again from the board: the leader's is
// among them, whatever else anybody posted, and keys it within the bound a
// lost box has.
struct OwnBoxes {
  const char* name;
  std::size_t count;
  std::size_t size;
};

class MeetingSeedBoxFloodTest : public ::testing::TestWithParam<OwnBoxes>,
                                public MeetingHostileSeatFixture {};

TEST_P(MeetingSeedBoxFloodTest, TheLeadersBoxReadAgainKeysTheNewcomer) {
  ASSERT_NO_FATAL_FAILURE(start());
  hub[3].app.LosePosts(kBulletinBoardCategoryMeetingSeed);
  mallory.BeforeWrite(0, kMeetingValueHeartbeatKey, [this] {
    postOwnBoxesOnceP3IsBoxed(*this, GetParam().count, GetParam().size);
  });
  enter(3, 0);
  EXPECT_TRUE(within(kKeyedWithin,
                     [&] {
                       return keyed({0, 1, 2, 3}, {0, 1, 2, 3}) && encrypting(3) == encrypting(0);
                     }))
      << "keyed as every host shows it: " << keyed({0, 1, 2, 3}, {0, 1, 2, 3})
      << "; p0 encrypts with " << encrypting(0) << ", p3 with " << encrypting(3);
  EXPECT_FALSE(gaveUp(3));
}

INSTANTIATE_TEST_SUITE_P(Boxes, MeetingSeedBoxFloodTest,
                         ::testing::Values(OwnBoxes{"One", 1, 72}, OwnBoxes{"SixtyFour", 64, 72},
                                           OwnBoxes{"TwoHundred", 200, 72},
                                           OwnBoxes{"SixtyFourLarge", 64, 64 * 1024}),
                         [](auto const& info) { return std::string(info.param.name); });

// p3's mapping is lost on the way to p0 (the board keeps it), and the lead
// moves to p1 `after` p3 joined; p1's host loses p3's mappings too, the
// first `lost_at_p1` of them. p3 is keyed within the bound it had under p0,
// one periodic pass of a leader, and a moment: a new leader keys a newcomer
// whose mapping is on the board as the one before it would have.
struct MappingLostAtALeaderChange {
  const char* name;
  int after;
  int lost_at_p1;
};

class MeetingJoinLossLeaderChangeTest : public ::testing::TestWithParam<MappingLostAtALeaderChange>,
                                        public MeetingHostileSeatFixture {};

TEST_P(MeetingJoinLossLeaderChangeTest, ANewcomerWhoseMappingWasLostIsKeyedWithinTheBound) {
  ASSERT_NO_FATAL_FAILURE(start());
  hub[0].app.LosePosts(kBulletinBoardCategoryParticipantKeyPack);
  if (GetParam().lost_at_p1 > 0) {
    hub[1].app.LosePosts(kBulletinBoardCategoryParticipantKeyPack, GetParam().lost_at_p1);
  }
  enter(3, 0);
  std::chrono::seconds const after{GetParam().after};
  runFor(after, {});
  hub.SetLeaderAll(1);
  EXPECT_TRUE(within(kPeriodicRekey + kKeyedWithin - after,
                     [&] {
                       return keyed({0, 1, 2, 3}, {0, 1, 2, 3}) && encrypting(3) == encrypting(1);
                     }))
      << "keyed as every host shows it: " << keyed({0, 1, 2, 3}, {0, 1, 2, 3})
      << "; p1 encrypts with " << encrypting(1) << ", p3 with " << encrypting(3);
  EXPECT_FALSE(gaveUp(3));
}

INSTANTIATE_TEST_SUITE_P(
    Losses, MeetingJoinLossLeaderChangeTest,
    ::testing::Values(MappingLostAtALeaderChange{"SoonAfter", 20, 0},
                      MappingLostAtALeaderChange{"LateInThePeriod", 250, 0},
                      MappingLostAtALeaderChange{"SoonAfterAndAtTheNewLeader", 20, 2},
                      MappingLostAtALeaderChange{"LateAndAtTheNewLeader", 250, 2}),
    [](auto const& info) { return std::string(info.param.name); });

// p0 leads p0 to p2, all keyed. For a minute of the meeting's time p3
// joins, the lead moves to p1 and p2 leaves, while `each` runs every
// second of it. Within one periodic pass of the leader after that, and a
// moment, every staying participant follows p1 and is keyed with one key
// that p2 lacks, and no follower gave up.
class MeetingLossScenario : public MeetingHostileSeatFixture {
 public:
  void joinLeadOnAndLeave(std::function<void(std::int64_t second)> const& each) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Paced by the meeting's seconds, so that `each` does the same whatever
    // the real time.
    std::int64_t const begin = hub.clock.UTCnow();
    std::int64_t second = 0;
    std::uint32_t held = 0;
    runFor(std::chrono::seconds(60), [&] {
      std::int64_t const now = (hub.clock.UTCnow() - begin) / 1'000'000'000;
      for (; second < now; ++second) {
        if (second == 5) enter(3, 0);
        if (second == 20) hub.SetLeaderAll(1);
        if (second == 35) held = leave(2, {0, 1, 3});
        each(second);
      }
    });
    std::vector<std::size_t> const staying{0, 1, 3};
    auto const follows_p1 = [&](std::size_t i) {
      auto const code = hub[i].Adapter().GetMeetingLeaderSecurityCode();
      return code.is_result() &&
             code.get_result() == hub[1].device_key.PublicSigningKeySecurityCode();
    };
    EXPECT_TRUE(within(kPeriodicRekey + kKeyedWithin,
                       [&] {
                         return keyed(staying, staying) && rekeyedAway(staying, held) &&
                                std::all_of(staying.begin(), staying.end(), follows_p1);
                       }))
        << "keyed as every host shows it: " << keyed(staying, staying) << "; p2 held " << held
        << "; p0, p1, p3 encrypt with " << encrypting(0) << ", " << encrypting(1) << ", "
        << encrypting(3) << "; " << ::testing::PrintToString(acts);
    for (std::size_t i : staying) EXPECT_FALSE(gaveUp(i)) << "participant " << i;
  }

  // Host `host` loses the next post of `what`, or the next change of
  // meeting value `what`, and the record says so.
  void lose(std::size_t host, std::string const& what) {
    if (what == kBulletinBoardCategoryMeetingSeed ||
        what == kBulletinBoardCategoryParticipantKeyPack) {
      hub[host].app.LosePosts(what);
    } else {
      hub[host].app.LoseEchoes(what);
    }
    acts.push_back("p" + std::to_string(host) + " loses " + what);
  }

  // What was lost and what the seat did, in order.
  std::vector<std::string> acts;
};

// One loss, of one kind, at one host, armed at a second of the scenario
// (it takes the next delivery of that kind); or none.
struct OneLoss {
  std::string name;
  std::int64_t second;
  std::size_t host;
  std::string what;
};

class MeetingOneLossTest : public ::testing::TestWithParam<OneLoss>, public MeetingLossScenario {};

TEST_P(MeetingOneLossTest, EveryoneStayingIsKeyedWithOneKey) {
  joinLeadOnAndLeave([&](std::int64_t second) {
    if (!GetParam().what.empty() && second == GetParam().second) {
      lose(GetParam().host, GetParam().what);
    }
  });
}

std::vector<OneLoss> oneLossRows() {
  std::vector<OneLoss> rows{{"Nothing", 0, 0, ""}};
  std::pair<char const*, std::string> const kinds[] = {
      {"SeedBox", kBulletinBoardCategoryMeetingSeed},
      {"Mapping", kBulletinBoardCategoryParticipantKeyPack},
      {"Heartbeat", kMeetingValueHeartbeatKey},
      {"LatestGeneration", kMeetingValueLatestGenerationKey}};
  for (std::int64_t second : {0, 21}) {
    for (std::size_t host : {0u, 1u, 3u}) {
      for (auto const& [name, what] : kinds) {
        rows.push_back(
            {"P" + std::to_string(host) + "Loses" + name + "From" + std::to_string(second), second,
             host, what});
      }
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Losses, MeetingOneLossTest, ::testing::ValuesIn(oneLossRows()),
                         [](auto const& info) { return info.param.name; });

// Seeded runs, one seed each (a failure replays with its seed): the hosts
// lose at random what they carry to their participant (seed boxes,
// mappings, "hb", "mkg"; the board and the store keep them), and in the
// rows that say so the seat acts at random too.
class MeetingLossRunTest : public ::testing::TestWithParam<std::tuple<unsigned, bool>>,
                           public MeetingLossScenario {};

TEST_P(MeetingLossRunTest, AfterTheLossesStopEveryoneStayingIsKeyedWithOneKey) {
  auto const [seed, seat_acts] = GetParam();
  std::mt19937 rng(seed);
  std::string const kinds[] = {kBulletinBoardCategoryMeetingSeed,
                               kBulletinBoardCategoryParticipantKeyPack, kMeetingValueHeartbeatKey,
                               kMeetingValueLatestGenerationKey};
  joinLeadOnAndLeave([&](std::int64_t) {
    if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
      std::size_t const host = std::uniform_int_distribution<std::size_t>(0, 3)(rng);
      lose(host, kinds[std::uniform_int_distribution<int>(0, 3)(rng)]);
    }
    if (seat_acts && std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
      acts.push_back(mallory.ActAtRandom(rng));
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Seeds, MeetingLossRunTest,
                         ::testing::Combine(::testing::Range(1u, 17u), ::testing::Bool()),
                         [](auto const& info) {
                           return std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "WithTheSeat" : "LossesOnly");
                         });

// p3's host loses the leader's seed box to it, and the next one too (the
// board keeps both); as soon as p0 lists p3 keyed, the lead moves to
// `GetParam()`, before or while p3 reads its boxes again. p3 ends keyed with
// the new leader's key: p0's box no longer opens, and the new leader's does.
class MeetingReReadLeaderChangeTest : public ::testing::TestWithParam<std::size_t>,
                                      public MeetingHostileSeatFixture {};

TEST_P(MeetingReReadLeaderChangeTest, ANewcomerReadingItsBoxesAgainEndsKeyedByTheNewLeader) {
  ASSERT_NO_FATAL_FAILURE(start());
  hub[3].app.LosePosts(kBulletinBoardCategoryMeetingSeed, 2);
  enter(3, 0);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return keyed({0}, {3}); }));
  hub.SetLeaderAll(GetParam());
  std::vector<std::size_t> const all{0, 1, 2, 3};
  EXPECT_TRUE(within(kKeyedWithin,
                     [&] {
                       return keyed(all, all) && encrypting(3) == encrypting(GetParam()) &&
                              encrypting(0) == encrypting(3);
                     }))
      << "keyed as every host shows it: " << keyed(all, all) << "; the new leader encrypts with "
      << encrypting(GetParam()) << ", p0 with " << encrypting(0) << ", p3 with " << encrypting(3);
  for (std::size_t i : all) EXPECT_FALSE(gaveUp(i)) << "participant " << i;
}

INSTANTIATE_TEST_SUITE_P(NewLeader, MeetingReReadLeaderChangeTest, ::testing::Values(1u, 3u),
                         [](auto const& info) {
                           return std::string(info.param == 1 ? "AFollower" : "TheNewcomer");
                         });

// The lead moves to `leader` (or stays with p0) and the leader's host loses
// the echo of the next "hb" it carries to it, its own next heartbeat (the
// store keeps the value). The followers keep following, and when `leaver`
// leaves, every staying participant switches to a key the leaver lacks.
struct LostOwnEcho {
  const char* name;
  std::size_t leader;
  std::size_t leaver;
};

class MeetingLostOwnEchoTest : public ::testing::TestWithParam<LostOwnEcho>,
                               public MeetingHostileSeatFixture {};

TEST_P(MeetingLostOwnEchoTest, TheLeaderKeepsItsFollowers) {
  std::size_t const leader = GetParam().leader;
  std::size_t const leaver = GetParam().leaver;
  std::vector<std::size_t> staying;
  for (std::size_t i : {0u, 1u, 2u}) {
    if (i != leaver) staying.push_back(i);
  }
  ASSERT_NO_FATAL_FAILURE(start());
  hub[leader].app.LoseEchoes(kMeetingValueHeartbeatKey);
  if (leader != 0) hub.SetLeaderAll(leader);
  runFor(std::chrono::seconds(150), {});
  std::uint32_t const held = leave(leaver, staying);
  EXPECT_TRUE(within(kKeyedWithin, [&] { return rekeyedAway(staying, held); }))
      << "the leaver held " << held << "; p" << staying[0] << " encrypts with "
      << encrypting(staying[0]) << ", p" << staying[1] << " with " << encrypting(staying[1]);
  for (std::size_t i : {0u, 1u, 2u}) {
    if (i != leader) {
      EXPECT_FALSE(gaveUp(i)) << "participant " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Heartbeat, MeetingLostOwnEchoTest,
                         ::testing::Values(LostOwnEcho{"TheNewLeaderP1", 1, 2},
                                           LostOwnEcho{"TheNewLeaderP2", 2, 1},
                                           LostOwnEcho{"TheLeaderAllAlong", 0, 2}),
                         [](auto const& info) { return std::string(info.param.name); });

// p2 leaves, or the host removes it, as p0 and p1 hear it, while p2's own
// meeting runs on, verifying the leader's heartbeats, whose list names a
// generation it has no seed for. Once p0 and p1 have rekeyed, the seat
// carries p2 every seed box the host carried to it again and writes back
// every "hb" it saw (lists that name p2 keyed among them): p2 reads its
// boxes again and holds no key of the new generation.
class MeetingLeaverStillRunningTest : public ::testing::TestWithParam<ParticipantLeftReason>,
                                      public MeetingHostileSeatFixture {};

TEST_P(MeetingLeaverStillRunningTest, ReadsNoKeyOfTheRekeyFromTheBoard) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::uint32_t const held = hub[2].Adapter().GetLatestMeetingKeyGeneration().get_result();
  for (std::size_t i : {0u, 1u}) hub[i].Adapter().OnParticipantLeave(hub[2].me, GetParam());
  ASSERT_TRUE(within(kKeyedWithin, [&] { return rekeyedAway({0, 1}, held); }));
  std::uint32_t const in_use = encrypting(0);
  mallory.Listen();
  mallory.ReplaySeedBoxesTo(hub[2].me);
  for (auto const& heartbeat : mallory.Seen(kMeetingValueHeartbeatKey)) {
    mallory.Store(kMeetingValueHeartbeatKey, heartbeat);
  }
  runFor(std::chrono::seconds(30), {});
  EXPECT_THAT(
      testing::LoggedMessages(hub[2].user.logger, "Meeting", "OnListedGenerationWithoutSeed"),
      Not(::testing::IsEmpty()))
      << "p2 never read its boxes again";
  EXPECT_FALSE(holds(2, in_use));
  EXPECT_NE(encrypting(2), in_use);
}

INSTANTIATE_TEST_SUITE_P(Reason, MeetingLeaverStillRunningTest,
                         ::testing::Values(ParticipantLeftReason_Left,
                                           ParticipantLeftReason_Removed),
                         [](auto const& info) {
                           return std::string(info.param == ParticipantLeftReason_Left ? "Left"
                                                                                       : "Removed");
                         });

// The lead moves to p1; `after` that the host of a follower, p2 or p3, a
// newcomer who joined under p0, loses the echo of the next "hb" it carries
// to it (the store keeps it). The follower keeps following p1, and when p0
// leaves, it switches with p1 to a key p0 lacks.
class MeetingFollowerLostEchoTest : public ::testing::TestWithParam<std::tuple<std::size_t, int>>,
                                    public MeetingHostileSeatFixture {};

TEST_P(MeetingFollowerLostEchoTest, AFollowerMissingOneHeartbeatAfterALeaderChangeKeepsFollowing) {
  auto const [follower, after] = GetParam();
  ASSERT_NO_FATAL_FAILURE(start());
  enter(3, 0);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return keyed({0, 1, 2, 3}, {0, 1, 2, 3}); }));
  hub.SetLeaderAll(1);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(1); }));
  runFor(std::chrono::seconds(after), {});
  hub[follower].app.LoseEchoes(kMeetingValueHeartbeatKey);
  runFor(std::chrono::seconds(150), {});
  std::uint32_t const held = leave(0, {1, 2, 3});
  EXPECT_TRUE(within(kKeyedWithin,
                     [&] {
                       return rekeyedAway({1, 2, 3}, held);
                     }))
      << "p0 held " << held << "; p1 encrypts with " << encrypting(1) << ", p" << follower
      << " with " << encrypting(follower);
  EXPECT_FALSE(gaveUp(follower));
}

INSTANTIATE_TEST_SUITE_P(SecondsAfterTheChange, MeetingFollowerLostEchoTest,
                         ::testing::Combine(::testing::Values(2u, 3u), ::testing::Values(0, 2, 30)),
                         [](auto const& info) {
                           return "P" + std::to_string(std::get<0>(info.param)) + "After" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Holds a participant's meeting worker inside the line that tells of the
// `nth` seed box it stages from now on, after the line and before the box
// is staged, until the hosts' first turn after Seen(): a worker the
// machine's load holds back just there, behind a test that took the line
// for the staging done.
class StagingHeldBack {
 public:
  StagingHeldBack(testing::MeetingHub& hub, testing::RecordingLogger& logger, std::size_t nth)
      : hub_(hub), logger_(logger) {
    arm(logger_, hold_, nth);
    hub_.BeforeEachHeartbeat([hold = hold_] {
      std::lock_guard<std::mutex> lock(hold->mutex);
      if (!hold->seen) return;
      hold->released = true;
      hold->changed.notify_all();
    });
  }
  ~StagingHeldBack() {
    hub_.BeforeEachHeartbeat(nullptr);
    logger_.ActAtLine("", nullptr);
    std::lock_guard<std::mutex> lock(hold_->mutex);
    hold_->released = true;
    hold_->changed.notify_all();
  }
  StagingHeldBack(StagingHeldBack const&) = delete;
  StagingHeldBack& operator=(StagingHeldBack const&) = delete;

  // The test has seen the line: the next turn lets the worker go on.
  void Seen() {
    std::lock_guard<std::mutex> lock(hold_->mutex);
    hold_->seen = true;
  }

 private:
  // Shared with the worker's act, which may outlive this.
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool seen = false;
    bool released = false;
  };

  static void arm(testing::RecordingLogger& logger, std::shared_ptr<Hold> const& hold,
                  std::size_t left) {
    logger.ActAtLine("Staging this meeting seed", [&logger, hold, left] {
      if (left > 1) return arm(logger, hold, left - 1);
      std::unique_lock<std::mutex> lock(hold->mutex);
      hold->changed.wait_for(lock, testing::kPatience, [&] { return hold->released; });
    });
  }

  testing::MeetingHub& hub_;
  testing::RecordingLogger& logger_;
  std::shared_ptr<Hold> const hold_ = std::make_shared<Hold>();
};

// The lead moves from p0 to p1, and p3's host names p1 last: p1's seed box
// of its first rekey reaches p3 while p3 still follows p0, so p3 keeps it
// to try again once it hears of the new leader. Before that, the seat posts
// p3 `GetParam().count` boxes of its own, kept the same way, the last one
// `held_back` between the line that tells of it and its staging. Once p3's
// host names p1, p3 ends keyed with p1's key, whatever crowded p1's box out
// of the ones kept.
struct StagedFlood {
  const char* name;
  std::size_t count;
  bool held_back;
};

void PrintTo(StagedFlood const& row, std::ostream* os) { *os << row.name; }

class MeetingStagedSeedFloodTest : public ::testing::TestWithParam<StagedFlood>,
                                   public MeetingHostileSeatFixture {};

TEST_P(MeetingStagedSeedFloodTest, TheNewLeadersBoxStillKeysTheFollower) {
  ASSERT_NO_FATAL_FAILURE(start());
  enter(3, 0);
  std::vector<std::size_t> const all{0, 1, 2, 3};
  ASSERT_TRUE(within(kKeyedWithin, [&] { return keyed(all, all); }));
  std::uint32_t const held = encrypting(3);
  auto const staged = [&] {
    auto const lines =
        testing::LoggedMessages(hub[3].user.logger, "Meeting", "handleMeetingSeedPost");
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](auto const& line) {
      return line.find("Staging this meeting seed") != std::string::npos;
    }));
  };
  std::size_t const staged_before = staged();
  for (std::size_t i : {0u, 1u, 2u}) hub[i].Adapter().SetLeader(hub[1].me);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return staged() > staged_before; }))
      << "p1's box never reached p3";
  std::optional<StagingHeldBack> held_back;
  if (GetParam().held_back) held_back.emplace(hub, hub[3].user.logger, GetParam().count);
  mallory.PostOwnSeedBoxesTo(hub[3].me, GetParam().count, 72);
  ASSERT_TRUE(
      within(kKeyedWithin, [&] { return staged() >= staged_before + 1 + GetParam().count; }));
  if (held_back) held_back->Seen();
  // The line that tells of a box comes before its staging, and so before
  // the line of the staging's drop: p3's worker is done with the last box
  // only once it settled.
  ASSERT_TRUE(hub.Settle());
  if (GetParam().count >= 64) {
    ASSERT_THAT(testing::LoggedMessages(hub[3].user.logger, "Meeting", "stageSeed"),
                Not(::testing::IsEmpty()))
        << "p1's box was never crowded out";
  }
  hub[3].Adapter().SetLeader(hub[1].me);
  EXPECT_TRUE(within(kKeyedWithin, [&] { return rekeyedAway(all, held); }))
      << "p3 held " << held << "; p1 encrypts with " << encrypting(1) << ", p3 with "
      << encrypting(3);
  for (std::size_t i : all) EXPECT_FALSE(gaveUp(i)) << "participant " << i;
}

INSTANTIATE_TEST_SUITE_P(Boxes, MeetingStagedSeedFloodTest,
                         ::testing::Values(StagedFlood{"None", 0, false},
                                           StagedFlood{"SixtyFour", 64, false},
                                           StagedFlood{"SixtyFourLastHeldBack", 64, true},
                                           StagedFlood{"TwoHundred", 200, false}),
                         [](auto const& info) { return std::string(info.param.name); });

// The leader p0's host loses the echo of p0's next heartbeat (the store
// keeps it, and p1 and p2 hear of it), and the seat writes over "hb" just
// before p0 reads it back to see whether its write was stored. The
// followers keep following: when p2 leaves, p0 and p1 switch to a key p2
// lacks, and neither follower gave up.
struct OverwrittenBeforeTheReadBack {
  const char* name;
  // Runs on p0's reading thread; `older` is p0's first heartbeat.
  std::function<void(testing::HostileHubSeat&, std::vector<std::uint8_t> const& older)> write;
};

class MeetingLostEchoOverwriteTest : public ::testing::TestWithParam<OverwrittenBeforeTheReadBack>,
                                     public MeetingHostileSeatFixture {};

TEST_P(MeetingLostEchoOverwriteTest, TheLeaderKeepsItsFollowers) {
  ASSERT_NO_FATAL_FAILURE(start());
  mallory.Listen();
  std::vector<std::uint8_t> const older = mallory.Seen(kMeetingValueHeartbeatKey).front();
  std::atomic<bool> overwritten{false};
  hub[0].app.LoseEchoes(kMeetingValueHeartbeatKey);
  hub[0].app.BeforeNextRead(kMeetingValueHeartbeatKey, [&] {
    GetParam().write(mallory, older);
    overwritten = true;
  });
  runFor(std::chrono::seconds(150), {});
  ASSERT_TRUE(overwritten) << "p0 never read its heartbeat back";
  std::uint32_t const held = leave(2, {0, 1});
  expectP0AndP1RekeyedAwayFrom(held);
  for (std::size_t i : {1u, 2u}) EXPECT_FALSE(gaveUp(i)) << "participant " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Heartbeat, MeetingLostEchoOverwriteTest,
    ::testing::Values(
        OverwrittenBeforeTheReadBack{"WithTheLeadersOlderHeartbeat",
                                     [](testing::HostileHubSeat& seat, auto const& older) {
                                       seat.Store(kMeetingValueHeartbeatKey, older);
                                     }},
        OverwrittenBeforeTheReadBack{"WithAForgery", [](testing::HostileHubSeat& seat,
                                                        auto const&) { seat.ForgeHeartbeat(); }},
        OverwrittenBeforeTheReadBack{"ByADelete",
                                     [](testing::HostileHubSeat& seat, auto const&) {
                                       seat.Delete(kMeetingValueHeartbeatKey);
                                     }}),
    [](auto const& info) { return std::string(info.param.name); });

// Newcomers join: p0's host loses each one's mapping and the change of the
// value holding its key pack on the way to p0, the leader, and the store
// hides that key pack from p0 while p0 handles the mapping carried again.
// p0 waits for the first in vain, unless a seat outside the meeting already
// spent the meeting's one wait on a mapping that names no pack, and reads
// any other once. The store then holds each pack again, and each mapping is
// carried once more; p0's host passes on that change of the key pack's
// value, or loses it too (as if the store had only failed to answer once).
// The attack has stopped: every newcomer is keyed within one periodic pass
// of the leader, and a moment, and nobody rejects it. A pack hidden for
// good gets p3 removed at the next pass, and each later mapping and pass
// costs p0 one read of it, no further wait.
struct HiddenKeyPack {
  enum class Then { kStoredAgainAndHeard, kStoredAgainUnheard, kHiddenForGood };
  const char* name;
  bool wait_spent_first;
  std::vector<std::size_t> newcomers;
  Then then;
};

void PrintTo(HiddenKeyPack const& row, std::ostream* os) { *os << row.name; }

class MeetingHiddenKeyPackTest : public ::testing::TestWithParam<HiddenKeyPack>,
                                 public MeetingHostileSeatFixture {
 protected:
  // How many lines p0 logged in `function` that start with `prefix`.
  std::size_t loggedAtP0(char const* function, std::string const& prefix) {
    auto const lines = testing::LoggedMessages(hub[0].user.logger, "Meeting", function);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(),
                      [&](std::string const& line) { return line.starts_with(prefix); }));
  }
  bool ignoredByP0(MeetingParticipant const& who) {
    return loggedAtP0("handleBulletinBoardPost", "Ignoring " + who.printf_short()) > 0;
  }
  std::size_t removedByP0(std::size_t i) {
    return loggedAtP0("Rekey", "Removing " + hub[i].me.printf_short());
  }
  std::size_t readsByP0(std::string const& key) {
    auto const reads = hub[0].app.ReadKeys();
    return static_cast<std::size_t>(std::count(reads.begin(), reads.end(), key));
  }
  bool readItsKeyPackBack(std::size_t i) {
    auto const lines =
        testing::LoggedMessages(hub[i].user.logger, "ParticipantKeyPackPoster", "attempt");
    return std::find(lines.begin(), lines.end(), "Posted the key pack successfully") != lines.end();
  }
  std::size_t waitsOfP0() {
    auto const lines = testing::LoggedMessages(hub[0].user.logger, "PKPS", "getPKPs");
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [](std::string const& line) {
          return line.find("polling for meeting values timed out") != std::string::npos;
        }));
  }
};

TEST_P(MeetingHiddenKeyPackTest, KeepsNoNewcomerOutOnceTheStoreHoldsItAgain) {
  HiddenKeyPack const& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(start());
  // The leader's poll for a key pack waits on the meeting's time, which moves
  // a second at a time once every thread sleeps.
  auto const untilIgnored = [&](MeetingParticipant const& who) {
    return hub.PumpWithClockUntil([&] { return ignoredByP0(who); });
  };
  std::optional<testing::HubMeetingApp> outsider;
  if (row.wait_spent_first) {
    outsider.emplace(hub, testing::MeetingHub::ParticipantAt(9));
    outsider->PostToBoard(testing::ForgeKeyPackMapping(outsider->me, 0xa0));
    ASSERT_TRUE(untilIgnored(outsider->me)) << "p0 found a key pack nobody wrote";
  }
  auto const count = static_cast<int>(row.newcomers.size());
  hub[0].app.LosePosts(kBulletinBoardCategoryParticipantKeyPack, count);
  hub[0].app.LoseKeyPackEchoes(count);
  for (std::size_t i : row.newcomers) {
    if (i >= hub.size()) hub.Seat(testing::MeetingHub::ParticipantAt(i));
    enter(i, 0);
  }
  // Each newcomer reads its own key pack back after posting its mapping:
  // hidden before that, the pack would be given up for a new one.
  ASSERT_TRUE(within(kKeyedWithin, [&] {
    return std::all_of(row.newcomers.begin(), row.newcomers.end(), [&](std::size_t i) {
      return hub.KeyPackPosted(i) && readItsKeyPackBack(i);
    });
  }));
  for (std::size_t i : row.newcomers) {
    std::string const key = hub.KeyPackValueKey(i);
    hub[0].app.BeforeNextRead(key, [this, key] { mallory.Delete(key); });
  }
  for (std::size_t i : row.newcomers) {
    ASSERT_TRUE(mallory.ReplayMappingOf(hub[i].me, false));
    ASSERT_TRUE(untilIgnored(hub[i].me)) << "p0 found p" << i << "'s key pack all the same";
  }
  EXPECT_EQ(waitsOfP0(), 1u) << "the meeting's one wait";

  if (row.then == HiddenKeyPack::Then::kHiddenForGood) {
    std::string const key = hub.KeyPackValueKey(3);
    std::size_t const reads_before = readsByP0(key);
    std::size_t const passes_before = loggedAtP0("Rekey", "rekeying generation");
    constexpr std::size_t kReplays = 3;
    for (std::size_t n = 0; n < kReplays; ++n) {
      ASSERT_TRUE(mallory.ReplayMappingOf(hub[3].me, false));
    }
    EXPECT_TRUE(within(kPeriodicRekey + kKeyedWithin, [&] { return removedByP0(3) > 0; }))
        << "p0 kept p3 without its key pack";
    std::size_t const passes = loggedAtP0("Rekey", "rekeying generation") - passes_before;
    EXPECT_LE(readsByP0(key) - reads_before, kReplays + passes);
    EXPECT_EQ(waitsOfP0(), 1u) << "p0 waited again";
    return;
  }

  for (std::size_t i : row.newcomers) {
    if (row.then == HiddenKeyPack::Then::kStoredAgainUnheard) {
      hub[0].app.LoseEchoes(hub.KeyPackValueKey(i));
    }
    ASSERT_TRUE(mallory.ReplayMappingOf(hub[i].me, true));
  }
  std::vector<std::size_t> all{0, 1, 2};
  all.insert(all.end(), row.newcomers.begin(), row.newcomers.end());
  auto const keyedAsP0 = [&] {
    return std::all_of(row.newcomers.begin(), row.newcomers.end(),
                       [&](std::size_t i) { return encrypting(i) == encrypting(0); });
  };
  EXPECT_TRUE(within(kPeriodicRekey + kKeyedWithin, [&] { return keyed(all, all) && keyedAsP0(); }))
      << "keyed as every host shows it: " << keyed(all, all) << "; p0 encrypts with "
      << encrypting(0) << ", p3 with " << encrypting(3);
  for (std::size_t i : row.newcomers) EXPECT_EQ(removedByP0(i), 0u) << "p0 rejected p" << i;
}

INSTANTIATE_TEST_SUITE_P(
    KeyPack, MeetingHiddenKeyPackTest,
    ::testing::Values(
        HiddenKeyPack{"StoredAgainAndHeard", false, {3}, HiddenKeyPack::Then::kStoredAgainAndHeard},
        HiddenKeyPack{"StoredAgainUnheard", false, {3}, HiddenKeyPack::Then::kStoredAgainUnheard},
        HiddenKeyPack{"TwoNewcomersStoredAgainUnheard",
                      false,
                      {3, 4},
                      HiddenKeyPack::Then::kStoredAgainUnheard},
        HiddenKeyPack{"AfterAnOutsidersWaitStoredAgainUnheard",
                      true,
                      {3},
                      HiddenKeyPack::Then::kStoredAgainUnheard},
        HiddenKeyPack{"HiddenForGood", false, {3}, HiddenKeyPack::Then::kHiddenForGood}),
    [](auto const& info) { return std::string(info.param.name); });

// p0 leads p1 and p2. p1's host may lose the echo of the next "hb" (the
// store keeps it), and the seat may, each time the leader stores a new
// heartbeat, carry the leader's previous one again: a heartbeat the leader
// signed, ahead of what p1 applied when p1 missed one, yet older than the
// one p1 took as the chain's reference. Whatever the rows do, p1 keeps
// following: it does not give up, and when p2 leaves, p0 and p1 switch to
// a key p2 lacks.
struct TrailingReplay {
  const char* name;
  friend std::ostream& operator<<(std::ostream& os, TrailingReplay const& row) {
    return os << row.name;
  }
  bool lose_one;
  bool carry_previous_again;
};

class MeetingTrailingReplayTest : public ::testing::TestWithParam<TrailingReplay>,
                                  public MeetingHostileSeatFixture {};

TEST_P(MeetingTrailingReplayTest, AFollowerThatMissedOneKeepsFollowing) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::vector<std::uint8_t>> genuine;
  std::vector<std::uint8_t> carried;
  std::size_t replays = 0;
  auto const carry_previous = [&] {
    std::optional<std::vector<std::uint8_t>> const stored =
        hub.host.Value(kMeetingValueHeartbeatKey);
    if (!stored || *stored == carried || (!genuine.empty() && *stored == genuine.back())) return;
    genuine.push_back(*stored);
    if (genuine.size() < 2) return;
    carried = genuine[genuine.size() - 2];
    mallory.Store(kMeetingValueHeartbeatKey, carried);
    ++replays;
  };
  if (GetParam().lose_one) hub[1].app.LoseEchoes(kMeetingValueHeartbeatKey);
  runFor(std::chrono::seconds(300), [&] {
    if (GetParam().carry_previous_again) carry_previous();
  });
  if (GetParam().carry_previous_again) {
    ASSERT_GT(replays, 5u);
  }
  EXPECT_FALSE(gaveUp(1));
  std::uint32_t const held = leave(2, {0, 1});
  expectP0AndP1RekeyedAwayFrom(held);
  EXPECT_FALSE(gaveUp(1));
}

INSTANTIATE_TEST_SUITE_P(
    Heartbeat, MeetingTrailingReplayTest,
    ::testing::Values(TrailingReplay{"ALossAlone", true, false},
                      TrailingReplay{"ThePreviousCarriedAgainAlone", false, true},
                      TrailingReplay{"ALossThenThePreviousCarriedAgain", true, true}),
    [](auto const& info) { return std::string(info.param.name); });

// p0, the meeting's host, leads p0 to p2 while p1's host is slow to pass on
// changes of "hb" and of the server's lock. p0 locks the meeting and
// unlocks it again, and the server's lock follows each change. The host
// hands the lead to p1 and only then passes on what it held: the server's
// lock, then its unlock, then p0's heartbeats. Every word said, p0's and
// the server's, ended unlocked; so does the meeting, and a newcomer is
// keyed.
class MeetingLateServerLockTest : public ::testing::Test, public MeetingHostileSeatFixture {
 public:
  // p0's lock changes, and the server's that follow, as p0 and p2 hear them.
  void setLockWithTheServer(bool locked) {
    ASSERT_NO_FATAL_FAILURE(setLock(locked));
    for (std::size_t i : {0u, 2u}) hub[i].Adapter().SyncLockServerState(locked);
  }
  // Once p1's host passed p0's lock and unlock on: p1 judged both, every
  // list ends unlocked, and a newcomer is keyed.
  void expectBothLateChangesTakenAndUnlocked() {
    ASSERT_TRUE(within(kKeyedWithin, [&] { return lateLockChangesJudged(1) == 2; }))
        << ::testing::PrintToString(logged(1, "takePredecessorLockLocked"));
    runFor(std::chrono::seconds(5), {});
    for (std::size_t i : {0u, 1u, 2u}) {
      EXPECT_FALSE(hub[i].Adapter().GetParticipantInfo().is_locked) << "participant " << i;
    }
    enter(3, 1);
    runFor(std::chrono::seconds(15), {});
    EXPECT_TRUE(keyed({0, 1, 2}, {0, 1, 2, 3}));
  }
};

TEST_F(MeetingLateServerLockTest, ThePredecessorsLockAndUnlockPassedOnAfterEndUnlocked) {
  hostIsP0();
  ASSERT_NO_FATAL_FAILURE(startWithP1HoldingTheLists());
  ASSERT_NO_FATAL_FAILURE(setLockWithTheServer(true));
  ASSERT_NO_FATAL_FAILURE(setLockWithTheServer(false));
  hub.SetLeaderAll(1);
  ASSERT_TRUE(within(3 * kKeyedWithin, [&] { return storedHeartbeatIsOf(1); }));
  hub[1].Adapter().SyncLockServerState(true);
  hub[1].Adapter().SyncLockServerState(false);
  runFor(std::chrono::seconds(5), {});
  hub[1].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
  ASSERT_NO_FATAL_FAILURE(expectBothLateChangesTakenAndUnlocked());
}

// p0, the meeting's host, leads p0 to p2 while the host of p1, a co-host,
// is slow to pass on changes of "hb". p1 asks p0 to lock, p0 locks and then
// unlocks the meeting as its host asks. The host hands the lead to p1,
// whose request still waits unanswered as far as p1 knows: its take-over
// applies it, and only then does p1's host pass p0's heartbeats on. p0's
// unlock was signed after p1 asked: it wins, and the meeting ends unlocked.
TEST_F(MeetingLateServerLockTest, ALockAskedBeforeTheLeadMovedYieldsToThePredecessorsLaterUnlock) {
  hostIsP0();
  ParticipantRoles cohost_role;
  cohost_role.SetCohost();
  hub.SetRoles(1, cohost_role);
  ASSERT_NO_FATAL_FAILURE(startWithP1HoldingTheLists());
  hub[1].Adapter().SetLock(true);
  ASSERT_TRUE(within(kKeyedWithin, [&] {
    return testing::LockShownTo(hub[0].app) && testing::LockShownTo(hub[2].app);
  }));
  ASSERT_NO_FATAL_FAILURE(setLock(false));
  hub.SetLeaderAll(1);
  ASSERT_TRUE(within(3 * kKeyedWithin, [&] {
    return storedHeartbeatIsOf(1) && testing::LockShownTo(hub[1].app);
  })) << "p1's take-over did not apply the lock it asked for";
  hub[1].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
  ASSERT_NO_FATAL_FAILURE(expectBothLateChangesTakenAndUnlocked());
}

// p0, leading p0 to p2, signs one heartbeat of its own, chained from its
// last, for the same members one version on, with the counter at its end:
// within a leader's role. The host then hands the lead to p1, which takes
// that heartbeat over and counts on from it. The attack is over: p2 keeps
// following p1, and when p0 leaves, p1 and p2 switch to a key p0 lacks.
class MeetingCounterAtItsEndTest : public ::testing::Test, public MeetingHostileSeatFixture {};

TEST_F(MeetingCounterAtItsEndTest, ANextLeaderKeepsItsFollowers) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::uint8_t> const last = *hub.host.Value(kMeetingValueHeartbeatKey);
  client::LPLHeartbeat const heartbeat = storedHeartbeat();
  auto const list = testing::ForgeListSignedBy(
      hub.desc, hub[0].device_key, *hub.host.Value(hub.KeyPackValueKey(0)),
      listAfter(heartbeat, {0, 1, 2}, {}, false), heartbeat.data().tail().hash_text(),
      std::numeric_limits<std::uint32_t>::max(), last);
  hub[0].app.SetMeetingValue(list.link_key, list.link_value);
  hub[0].app.SetMeetingValue(kMeetingValueHeartbeatKey, list.heartbeat);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return verifiedStored(1) && verifiedStored(2); }));
  hub.SetLeaderAll(1);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(1); }));
  runFor(std::chrono::seconds(150), {});
  auto const failures = logged(2, "onHeartbeatException");
  EXPECT_FALSE(gaveUp(2)) << (failures.empty() ? "" : failures.back());
  std::uint32_t const held = leave(0, {1, 2});
  EXPECT_TRUE(within(kKeyedWithin,
                     [&] {
                       return rekeyedAway({1, 2}, held);
                     }))
      << "p0 held " << held << "; p1 encrypts with " << encrypting(1) << ", p2 with "
      << encrypting(2);
  EXPECT_FALSE(gaveUp(2));
}

// N and then 4N rounds of the seat writing, every turn of the hosts, a
// forged "hb" and the leader's first heartbeat again: what the meeting holds
// (threads, descriptors, values in the store) and what a follower reads per
// round come back to what the first round left, and nobody gives up.
TEST_F(MeetingHostileSeatFixtureTest, ForgedAndReplayedHeartbeatsLeaveTheMeetingAsItWas) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto const first_heartbeat = mallory.Seen(kMeetingValueHeartbeatKey).front();
  Holdings first;
  std::size_t reads_first = 0;
  RunNThen4NRounds(
      3,
      [&](std::size_t r) {
        std::size_t const reads_before = hub[1].app.ReadKeys().size();
        runFor(std::chrono::seconds(10), [&] {
          mallory.ForgeHeartbeat();
          mallory.Store(kMeetingValueHeartbeatKey, first_heartbeat);
        });
        std::size_t const reads = hub[1].app.ReadKeys().size() - reads_before;
        if (r == 1) {
          first = holdings();
          reads_first = reads;
        }
        EXPECT_LE(reads, reads_first + 2) << "round " << r;
      },
      [&](std::size_t) {
        expectHoldsNoMoreThan(first);
        EXPECT_TRUE(keyed({0, 1, 2}, {0, 1, 2}));
      });
  enter(3, 0);
  EXPECT_TRUE(within(kKeyedWithin, [&] { return keyed({0, 1, 2, 3}, {0, 1, 2, 3}); }));
}

// N and then 4N rounds of a meeting's life: p3 joins and is keyed, leaves
// and is keyed away from, and the lead moves between p0 and p1. What the
// meeting holds (threads, descriptors, values in the store) and what a
// follower reads per round come back to what the first round left, and
// every round keys everyone as the first did.
TEST_F(MeetingHostileSeatFixtureTest, JoinsLeavesAndLeaderChangesLeaveTheMeetingAsItWas) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::size_t leader = 0;
  Holdings first;
  std::size_t reads_first = 0;
  RunNThen4NRounds(
      2,
      [&](std::size_t r) {
        std::size_t const reads_before = hub[2].app.ReadKeys().size();
        enter(3, leader);
        ASSERT_TRUE(within(kKeyedWithin,
                           [&] {
                             return keyed({0, 1, 2, 3}, {0, 1, 2, 3});
                           }))
            << "round " << r;
        std::uint32_t const held = encrypting(0);
        hub[3].Adapter().Leave();
        for (std::size_t i : {0u, 1u, 2u}) {
          hub[i].Adapter().OnParticipantLeave(hub[3].me, ParticipantLeftReason_Left);
        }
        ASSERT_TRUE(within(kKeyedWithin,
                           [&] {
                             return rekeyedAway({0, 1, 2}, held);
                           }))
            << "round " << r << ": p3 held " << held;
        std::uint32_t const before = encrypting(0);
        leader = 1 - leader;
        for (std::size_t i : {0u, 1u, 2u}) hub[i].Adapter().SetLeader(hub[leader].me);
        ASSERT_TRUE(within(kKeyedWithin,
                           [&] {
                             return storedHeartbeatIsOf(leader) && rekeyedAway({0, 1, 2}, before) &&
                                    keyed({0, 1, 2}, {0, 1, 2});
                           }))
            << "round " << r << ": p" << leader << " leads";
        std::size_t const reads = hub[2].app.ReadKeys().size() - reads_before;
        if (r == 1) {
          first = holdings();
          reads_first = reads;
        }
        EXPECT_LE(reads, reads_first + reads_first / 2) << "round " << r;
      },
      [&](std::size_t) {
        expectHoldsNoMoreThan(first);
        EXPECT_FALSE(gaveUp(0));
      });
}

// p3 leads, its library stopped and its host writing lists it signs itself:
// one that lists p1 as departed under a device key p1 never held, the next
// keying p1 again. Then the lead moves to p1. p1 knows its own device key,
// and the key pack it keyed under names it: it hosts, and keys everyone.
TEST_F(MeetingHostileSeatFixtureTest, ALeaderCannotMakeAFollowerUnableToHost) {
  std::vector<std::uint8_t> p3_pack;
  ASSERT_NO_FATAL_FAILURE(p3LeadsWithItsLibraryStopped(p3_pack));

  client::LPLHeartbeat const last = storedHeartbeat();
  client::LPLState departed = listAfter(last, {0, 1, 2, 3}, {}, false);
  client::LPLPastMember* p1 = departed.add_left();
  *p1 = testing::PastMemberOf(hub[1].me, "user-" + hub[1].me.profile.user_name);
  p1->set_device_signing_key(containerToProtoBytes(DeviceKey::KeyGen().PublicSigningKey()));
  departed.mutable_annex_1()->set_left_total(1);
  auto const first = testing::ForgeListSignedBy(
      hub.desc, hub[3].device_key, p3_pack, departed, "", last.data().counter() + 2,
      testing::ForgeNextHeartbeat(*hub.host.Value(kMeetingValueHeartbeatKey)));
  hub[3].app.SetMeetingValue(first.link_key, first.link_value);
  hub[3].app.SetMeetingValue(kMeetingValueHeartbeatKey, first.heartbeat);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return verifiedStored(0) && verifiedStored(2); }));

  client::LPLHeartbeat const p3s_first = heartbeatOf(first.heartbeat);
  client::LPLState again = listAfter(p3s_first, {0, 1, 2, 3}, {}, false);
  again.mutable_annex_1()->set_left_total(1);
  auto const keyed_again =
      testing::ForgeListSignedBy(hub.desc, hub[3].device_key, p3_pack, again, "",
                                 p3s_first.data().counter() + 1, first.heartbeat);
  hub[3].app.SetMeetingValue(keyed_again.link_key, keyed_again.link_value);
  hub[3].app.SetMeetingValue(kMeetingValueHeartbeatKey, keyed_again.heartbeat);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return verifiedStored(0) && verifiedStored(2); }));

  for (std::size_t i : {0u, 1u, 2u}) hub[i].Adapter().SetLeader(hub[1].me);
  auto const cannot_host = [&] {
    auto const errors = hub[1].HostErrors();
    return std::any_of(errors.begin(), errors.end(), [](ErrorDesc const& e) {
      return e.get_error_msg() == "Unable to host meeting, device key changed.";
    });
  };
  EXPECT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(1) || cannot_host(); }));
  runFor(std::chrono::seconds(10), {});
  EXPECT_FALSE(cannot_host()) << "p1 was told it cannot host";
  EXPECT_TRUE(within(kKeyedWithin, [&] { return keyed({0, 1, 2}, {0, 1, 2}); }));
}

}  // namespace
// p0, the meeting's host, leads p0 to p2; p2 is a co-host and asks for the
// lock state every list already shows, and p0's host loses that request on
// the way. Then somebody asks p0 for the other state, which every list
// comes to show. That word is newer than p2's: p2's request, made before
// it, must not be asked again and undo it.
class MeetingStaleLockWordTest;

struct NewerWordThanTheCohosts {
  const char* name;
  friend std::ostream& operator<<(std::ostream& os, NewerWordThanTheCohosts const& row) {
    return os << row.name;
  }
  // What every list shows, and p2 asks, before the newer word.
  bool locked;
  // Somebody asks p0 for `lock` after p2 asked.
  void (*ask)(MeetingStaleLockWordTest& t, bool lock);
};

class MeetingStaleLockWordTest : public ::testing::TestWithParam<NewerWordThanTheCohosts>,
                                 public MeetingHostileSeatFixture {
 public:
  static void byTheLeadersHost(MeetingStaleLockWordTest& t, bool lock) {
    t.hub[0].Adapter().SetLock(lock);
  }
  static void byAnotherCohost(MeetingStaleLockWordTest& t, bool lock) { t.askAsCohost(1, lock); }
  static void byTheServer(MeetingStaleLockWordTest& t, bool lock) {
    t.hub[0].Adapter().SyncLockServerState(lock);
  }
};

TEST_P(MeetingStaleLockWordTest, ACohostsRequestTheListShowedDoesNotUndoANewerWord) {
  NewerWordThanTheCohosts const& row = GetParam();
  hostIsP0();
  ASSERT_NO_FATAL_FAILURE(start());
  if (row.locked) {
    ASSERT_NO_FATAL_FAILURE(setLock(true));
  }
  ParticipantRoles cohost;
  cohost.SetCohost();
  hub.SetRoles(2, cohost);
  hub[0].app.LosePosts(kBulletinBoardCategoryMeetingLockRequest);
  auto const requests_posted = [&] {
    auto const posts = hub.host.DirectPosts();
    return std::count_if(posts.begin(), posts.end(), [](auto const& post) {
      return post.item.category == kBulletinBoardCategoryMeetingLockRequest;
    });
  };
  hub[2].Adapter().SetLock(row.locked);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return requests_posted() == 1; }));
  row.ask(*this, !row.locked);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return allShow(!row.locked); }))
      << "the newer word was never taken";
  runFor(std::chrono::seconds(15), {});
  for (std::size_t i : {0u, 1u, 2u}) {
    EXPECT_EQ(hub[i].Adapter().GetParticipantInfo().is_locked, !row.locked) << "participant " << i;
  }
  auto const requests = logged(2, "postMeetingLockRequest");
  EXPECT_TRUE(requests.empty()) << "p2 asked again " << requests.size()
                                << " times for a state every list showed when it asked";
}

INSTANTIATE_TEST_SUITE_P(
    NewerWord, MeetingStaleLockWordTest,
    ::testing::Values(NewerWordThanTheCohosts{"TheLeadersHostLocks", false,
                                              MeetingStaleLockWordTest::byTheLeadersHost},
                      NewerWordThanTheCohosts{"TheLeadersHostUnlocks", true,
                                              MeetingStaleLockWordTest::byTheLeadersHost},
                      NewerWordThanTheCohosts{"AnotherCohostLocks", false,
                                              MeetingStaleLockWordTest::byAnotherCohost},
                      NewerWordThanTheCohosts{"AnotherCohostUnlocks", true,
                                              MeetingStaleLockWordTest::byAnotherCohost},
                      NewerWordThanTheCohosts{"TheServerLocks", false,
                                              MeetingStaleLockWordTest::byTheServer}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace jexobase
