// A list that records a departure is read through the chain links it names:
// by a new leader, the predecessor's list delivered in the take-over or after
// it, and by a follower, its leader's. A link read the host fails leaves the
// list unread, neither without departures nor refused: it is read again a
// wake-up later, however long the host fails; the departed holds no key the
// lead makes once it is read, and the follower never gives up meanwhile.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "api/participant_left_reason.h"
#include "core/protocol_constants.h"
#include "meeting/lpl.h"
#include "meeting/meeting_adapter.h"
#include "meeting/ratchet.h"
#include "support/meeting_hostile_seat_fixture.h"
#include "support/shown_participant_info.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;
using testing::kWakeUp;
using testing::MeetingHostileSeatFixture;

class UnreadLateListFixture : public MeetingHostileSeatFixture {
 public:
  // The key of the newest link of the list numbered `counter` that the seat
  // saw stored.
  std::string newestLinkKeyOf(std::uint32_t counter) {
    for (std::vector<std::uint8_t> const& raw : mallory.Seen(kMeetingValueHeartbeatKey)) {
      client::LPLHeartbeat const hb = heartbeatOf(raw);
      if (hb.data().counter() == counter) {
        return lpl::Runner::linkKey(hb.data().tail().hash_text());
      }
    }
    ADD_FAILURE() << "no list numbered " << counter << " was stored";
    return {};
  }
  // Participant i's next `count` reads of `key` fail, each counted.
  void failReadsOf(std::size_t i, std::string const& key, int count) {
    leaveReadsOfUnread(i, key, count, [this] {
      ++failed_reads;
      failRead();
    });
  }
  std::atomic<int> failed_reads{0};
  // Whether participant i encrypts with the last full key it made.
  bool encryptsWithItsLastFullKey(std::size_t i) {
    std::string const done = "Rekey done for generation ";
    auto const lines = testing::LoggedMessages(hub[i].user.logger, "Meeting", "Rekey");
    auto const last = std::find_if(lines.rbegin(), lines.rend(),
                                   [&](std::string const& line) { return line.starts_with(done); });
    return last != lines.rend() && std::to_string(encrypting(i)) == last->substr(done.size());
  }
  // Whether p1's host was shown p2 kicked.
  bool showsP2Kicked() {
    auto const kicked = testing::KickedShownTo(hub[1].app);
    return std::find(kicked.begin(), kicked.end(), hub[2].me.printf()) != kicked.end();
  }

  // p1's host fails p1's reads of "hb" from now on while p0's host kicks
  // p2, until p0 lists the key it made for the kick, which p2 lacks.
  void kickP2AsP1sHostFailsItsHeartbeatReads() {
    leaveHeartbeatReadsUnread(1, kForEver, failRead);
    std::uint32_t const held = encrypting(0);
    hub[0].Adapter().OnParticipantLeave(hub[2].me, ParticipantLeftReason_Removed);
    ASSERT_TRUE(within(kKeyedWithin,
                       [&] {
                         return storedHeartbeat().data().key_sequence() == encrypting(0) &&
                                encrypting(0) != held && !holds(2, encrypting(0));
                       }))
        << "p0 encrypts with " << encrypting(0);
  }
  // p0 leads p0 to p2. p1's host holds back the changes of "hb" and fails
  // p1's reads of it while p0's host kicks p2 and p0 keys the others; then it
  // answers them, and passes the held changes on, but fails p1's reads of the
  // newest link of p0's list `failed` times.
  void kickP2AsP1sHostFailsItsLinkRead(int failed) {
    ASSERT_NO_FATAL_FAILURE(startWithP1HoldingTheLists());
    ASSERT_NO_FATAL_FAILURE(kickP2AsP1sHostFailsItsHeartbeatReads());
    failReadsOf(1, lpl::Runner::linkKey(storedHeartbeat().data().tail().hash_text()), failed);
    leaveHeartbeatReadsUnread(1, 0, {});
    hub[1].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
  }

  // p0 leads p0 to p2. p1's host loses the changes of "hb" and fails p1's
  // reads of it while p0's host kicks p2, p0 keys the others and stores its
  // next heartbeat: p1 never sees the list that kicks, and the next one it
  // sees breaks its chain. Then the host answers the reads and passes the
  // changes on again, but fails p1's reads of the newest link of p0's list
  // `failed` times.
  void kickP2AsP1sHostLosesTheListAndFailsItsLinkRead(int failed) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(within(kKeyedWithin, [&] { return verifiedStored(1); }));
    hub[1].app.LoseEchoesUntilStopped(kMeetingValueHeartbeatKey);
    ASSERT_NO_FATAL_FAILURE(kickP2AsP1sHostFailsItsHeartbeatReads());
    std::uint32_t const listed = storedHeartbeat().data().counter();
    ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeat().data().counter() != listed; }));
    failReadsOf(1, lpl::Runner::linkKey(storedHeartbeat().data().tail().hash_text()), failed);
    leaveHeartbeatReadsUnread(1, 0, {});
    hub[1].app.StopLosingEchoes(kMeetingValueHeartbeatKey);
  }
  // How many failures towards giving up participant i counted for a break
  // of its leader's chain.
  std::size_t chainBreaksCounted(std::size_t i) {
    auto const lines = logged(i, "onHeartbeatException");
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [](std::string const& line) {
          return line.find("invalid previous heartbeat hash") != std::string::npos;
        }));
  }

  // p1, whose host held back the changes of "hb", takes the lead over from
  // the list a seat wrote back and keys p0 and p2, its host naming each of
  // `named_first` before p1 (leads that showed p1 no list: p1 goes on from
  // p0's); then its host passes on the held changes, p0's list that kicks
  // p2 among them, whose newest link p1's host fails to read `failed` times.
  void afterTheTakeOver(int failed, std::vector<std::size_t> const& named_first) {
    std::uint32_t kicking = 0;
    ASSERT_NO_FATAL_FAILURE(p1TakesOverTheListWrittenBack({2}, {}, kicking, named_first));
    failReadsOf(1, newestLinkKeyOf(kicking), failed);
    hub[1].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
  }
  // As afterTheTakeOver with nobody named first, but inside the first of
  // the failed reads p1's host names each of `away` leader, then p1 again:
  // p1 takes the lead over once more, the late list still unread.
  void awayAndBackInTheRead(int failed, std::vector<std::size_t> const& away) {
    std::uint32_t kicking = 0;
    ASSERT_NO_FATAL_FAILURE(p1TakesOverTheListWrittenBack({2}, {}, kicking));
    auto const first = std::make_shared<bool>(true);
    leaveReadsOfUnread(1, newestLinkKeyOf(kicking), failed, [this, away, first] {
      if (std::exchange(*first, false)) {
        for (std::size_t leader : away) hub[1].Adapter().SetLeader(hub[leader].me);
        hub[1].Adapter().SetLeader(hub[1].me);
      }
      ++failed_reads;
      failRead();
    });
    hub[1].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
  }
  // As afterTheTakeOver, but p1's host passes the held changes on as p1's
  // take-over reads the store: p0's list waits in the queue for the
  // take-over to judge it.
  void inTheTakeOver(int failed, std::vector<std::size_t> const& named_first) {
    std::uint32_t kicking = 0;
    ASSERT_NO_FATAL_FAILURE(handTheLeadToP1AsASeatWritesBackP0sListBeforeItsLast({2}, {}, kicking));
    ASSERT_NO_FATAL_FAILURE(nameFirst(1, named_first));
    failReadsOf(1, newestLinkKeyOf(kicking), failed);
    hub[1].app.BeforeNextRead(kMeetingValueHeartbeatKey,
                              [this, kicking] { passOnHeldHeartbeatsUntilTaken(1, kicking); });
    hub[1].Adapter().SetLeader(hub[1].me);
  }
  // p3, which verified no list of p0's, takes the lead over; as it reads the
  // store a seat deletes "hb", and p3's host passes on the held changes,
  // p0's list that kicks p2 and lists p1 left among them: p3 takes that list
  // over, and its host fails to read the list's newest link `failed` times.
  void overAQueuedListOfNoStore(int failed, std::vector<std::size_t> const& /*named_first*/) {
    ASSERT_NO_FATAL_FAILURE(handTheLeadToANewcomerP3AsP0KicksP2AndListsP1Left(1, [this, failed] {
      std::uint32_t const kicking = storedHeartbeat().data().counter();
      failReadsOf(3, newestLinkKeyOf(kicking), failed);
      mallory.Delete(kMeetingValueHeartbeatKey);
      passOnHeldHeartbeatsUntilTaken(3, kicking);
    }));
  }
};

struct LatePath {
  const char* name;
  void (UnreadLateListFixture::*hand_over)(int failed, std::vector<std::size_t> const& named_first);
  // The new leader, and those the late list records gone.
  std::size_t leader;
  std::vector<std::size_t> gone;
  // Whom the new leader's host names before it.
  std::vector<std::size_t> named_first = {};
  bool legacy = false;
};

struct UnreadLink {
  const char* name;
  // How many of the reads of the late list's newest link fail.
  int failed;
  friend std::ostream& operator<<(std::ostream& os, UnreadLink const& row) {
    return os << row.name;
  }
};

struct UnreadLateList {
  LatePath path;
  UnreadLink link;
  friend std::ostream& operator<<(std::ostream& os, UnreadLateList const& row) {
    return os << row.path.name << row.link.name;
  }
};

class MeetingUnreadLateListTest : public ::testing::TestWithParam<UnreadLateList>,
                                  public UnreadLateListFixture {};

// The new leader keys its lead, which p0 holds, within the bound the failed
// reads allow, one read a wake-up; from then on nobody the late list records
// gone holds the key it encrypts with.
TEST_P(MeetingUnreadLateListTest, ANewLeaderKeysNobodyALateListWhoseLinkTheHostFailedRecordsGone) {
  LatePath const& path = GetParam().path;
  int const failed = GetParam().link.failed;
  std::size_t const leader = path.leader;
  ratchet = !path.legacy;
  ASSERT_NO_FATAL_FAILURE((this->*path.hand_over)(failed, path.named_first));
  auto const let_go = [&] {
    for (std::size_t gone : path.gone) {
      if (holds(gone, encrypting(leader))) return false;
    }
    return true;
  };
  ASSERT_TRUE(within(
      kKeyedWithin + failed * kWakeUp,
      [&] { return storedHeartbeatIsOf(leader) && holds(0, encrypting(leader)) && let_go(); }))
      << "p" << leader << " encrypts with " << encrypting(leader);
  std::uint32_t const keyed = encrypting(leader);
  runFor(std::chrono::seconds(15), {});
  EXPECT_GE(encrypting(leader), keyed);
  EXPECT_TRUE(holds(0, encrypting(leader)))
      << "p" << leader << " encrypts with " << encrypting(leader);
  EXPECT_TRUE(let_go()) << "p" << leader << " encrypts with " << encrypting(leader);
  EXPECT_EQ(failed_reads, failed);
}

std::vector<UnreadLateList> unreadLateLists() {
  std::vector<LatePath> const paths{
      {"AfterTheTakeOver", &UnreadLateListFixture::afterTheTakeOver, 1, {2}},
      {"AfterATakeOverPastALeadOfNoList", &UnreadLateListFixture::afterTheTakeOver, 1, {2}, {2}},
      // The lead moved back to p0, then on again: three moves before p1.
      {"AfterATakeOverPastALeadBackToTheListedLead",
       &UnreadLateListFixture::afterTheTakeOver,
       1,
       {2},
       {2, 0}},
      {"AfterATakeOverPastThreeLeadsOfNoList",
       &UnreadLateListFixture::afterTheTakeOver,
       1,
       {2},
       {2, 0, 2}},
      {"AwayToP0AndBackInTheRead", &UnreadLateListFixture::awayAndBackInTheRead, 1, {2}, {0}},
      {"AwayToP0AndP2AndBackInTheRead",
       &UnreadLateListFixture::awayAndBackInTheRead,
       1,
       {2},
       {0, 2}},
      {"LegacyAfterATakeOverPastALeadBackToTheListedLead",
       &UnreadLateListFixture::afterTheTakeOver,
       1,
       {2},
       {2, 0},
       true},
      {"InTheTakeOver", &UnreadLateListFixture::inTheTakeOver, 1, {2}},
      {"InATakeOverPastALeadOfNoList", &UnreadLateListFixture::inTheTakeOver, 1, {2}, {2}},
      {"InATakeOverPastALeadBackToTheListedLead",
       &UnreadLateListFixture::inTheTakeOver,
       1,
       {2},
       {2, 0}},
      {"InATakeOverPastThreeLeadsOfNoList",
       &UnreadLateListFixture::inTheTakeOver,
       1,
       {2},
       {2, 0, 2}},
      {"LegacyInATakeOverPastThreeLeadsOfNoList",
       &UnreadLateListFixture::inTheTakeOver,
       1,
       {2},
       {2, 0, 2},
       true},
      {"TakenOverFromTheQueue", &UnreadLateListFixture::overAQueuedListOfNoStore, 3, {1, 2}}};
  // Once; past the reads a link absent from the store is given; for a
  // minute, one read a wake-up.
  std::vector<UnreadLink> const links{
      {"FailedOnce", 1}, {"FailedPastTheRetries", 6}, {"FailedForAMinute", 30}};
  std::vector<UnreadLateList> rows;
  for (LatePath const& path : paths) {
    for (UnreadLink const& link : links) rows.push_back({path, link});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(LateLists, MeetingUnreadLateListTest,
                         ::testing::ValuesIn(unreadLateLists()), [](auto const& info) {
                           return std::string(info.param.path.name) + info.param.link.name;
                         });

class MeetingLateListDeletedLinkTest : public ::testing::Test, public UnreadLateListFixture {};

// The way back: once p1 has taken the lead over, a seat deletes the newest
// link of p0's late list. p1's read of it ends there, absent, and p1 keys
// on: p2's leave, reported, moves p1 to a key p0 holds. A lead that waited
// for the link would never key again.
TEST_F(MeetingLateListDeletedLinkTest, ANewLeaderWhoseLateListsLinkASeatDeletedKeysOn) {
  std::uint32_t kicking = 0;
  ASSERT_NO_FATAL_FAILURE(p1TakesOverTheListWrittenBack({2}, {}, kicking));
  mallory.Delete(newestLinkKeyOf(kicking));
  hub[1].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
  ASSERT_TRUE(within(kKeyedWithin, [&] {
    auto const lines = logged(1, "queueDeparturesOfThePredecessorsListLocked");
    return std::any_of(lines.begin(), lines.end(), [](std::string const& line) {
      return line.find("empty in meeting value store") != std::string::npos;
    });
  })) << "p1 never ended its read of the late list";
  std::uint32_t const held = leave(2, {0, 1});
  EXPECT_TRUE(within(kKeyedWithin,
                     [&] {
                       return getBaseFullGeneration(encrypting(1)) > getBaseFullGeneration(held) &&
                              holds(0, encrypting(1));
                     }))
      << "p2 held " << held << "; p1 encrypts with " << encrypting(1);
}

class MeetingFollowerUnreadListTest : public ::testing::TestWithParam<UnreadLink>,
                                      public UnreadLateListFixture {};

// kickP2AsP1sHostFailsItsLinkRead(failed): p1 keeps following: it never
// gives up on p0, takes the kick once the link is read, and holds p0's key.
TEST_P(MeetingFollowerUnreadListTest, AFollowerWhoseHostFailsALinkReadFollowsOnAndTakesTheKick) {
  ASSERT_NO_FATAL_FAILURE(kickP2AsP1sHostFailsItsLinkRead(GetParam().failed));
  EXPECT_TRUE(within(kKeyedWithin + GetParam().failed * kWakeUp,
                     [&] {
                       return failed_reads == GetParam().failed && showsP2Kicked() &&
                              holds(1, encrypting(0));
                     }))
      << "p0 encrypts with " << encrypting(0);
  runFor(std::chrono::seconds(15), {});
  EXPECT_FALSE(gaveUp(1));
  EXPECT_TRUE(showsP2Kicked());
  EXPECT_TRUE(holds(1, encrypting(0))) << "p0 encrypts with " << encrypting(0);
}

// Once: the leader's next heartbeat would bring the list as well; for two
// minutes, one read a wake-up: past the failures and the time a follower
// gives up on a leader after.
INSTANTIATE_TEST_SUITE_P(Follows, MeetingFollowerUnreadListTest,
                         ::testing::Values(UnreadLink{"FailedOnce", 1},
                                           UnreadLink{"FailedForTwoMinutes", 60}),
                         [](auto const& info) { return std::string(info.param.name); });

struct MissedListUnreadLink {
  const char* name;
  int failed;
  bool legacy = false;
  friend std::ostream& operator<<(std::ostream& os, MissedListUnreadLink const& row) {
    return os << row.name;
  }
};

class MeetingFollowerMissedListUnreadLinkTest
    : public ::testing::TestWithParam<MissedListUnreadLink>,
      public UnreadLateListFixture {};

// kickP2AsP1sHostLosesTheListAndFailsItsLinkRead(failed): the heartbeat
// after the lost list names one p1 never saw, which contradicts nothing:
// it costs p1 no failure, whatever the host failed before, and p1 never
// gives up on p0, takes the kick once the link is read and holds p0's key.
TEST_P(MeetingFollowerMissedListUnreadLinkTest, TheLostListCostsNothingOnceTheLinkIsRead) {
  int const failed = GetParam().failed;
  ratchet = !GetParam().legacy;
  ASSERT_NO_FATAL_FAILURE(kickP2AsP1sHostLosesTheListAndFailsItsLinkRead(failed));
  EXPECT_TRUE(
      within(kKeyedWithin + failed * kWakeUp,
             [&] { return failed_reads == failed && showsP2Kicked() && holds(1, encrypting(0)); }))
      << "p0 encrypts with " << encrypting(0) << " after " << failed_reads << " failed reads";
  runFor(std::chrono::seconds(15), {});
  EXPECT_FALSE(gaveUp(1));
  EXPECT_EQ(chainBreaksCounted(1), 0u);
  EXPECT_TRUE(showsP2Kicked());
  EXPECT_TRUE(holds(1, encrypting(0))) << "p0 encrypts with " << encrypting(0);
}

// Once; past the reads a link absent from the store is given; a minute and
// two, one read a wake-up: past the failures and the time a follower gives
// up on a leader after.
INSTANTIATE_TEST_SUITE_P(Follows, MeetingFollowerMissedListUnreadLinkTest,
                         ::testing::Values(MissedListUnreadLink{"FailedOnce", 1},
                                           MissedListUnreadLink{"FailedPastTheRetries", 6},
                                           MissedListUnreadLink{"FailedForAMinute", 30},
                                           MissedListUnreadLink{"FailedForTwoMinutes", 60},
                                           MissedListUnreadLink{"LegacyFailedOnce", 1, true},
                                           MissedListUnreadLink{"LegacyFailedForTwoMinutes", 60,
                                                                true}),
                         [](auto const& info) { return std::string(info.param.name); });

class MeetingFollowerUnreadHeartbeatTest : public ::testing::TestWithParam<UnreadLink>,
                                           public UnreadLateListFixture {};

// p0 leads p0 to p2. p1's host holds back the changes of "hb" and fails
// every read of it for as long as the row says, then answers again and
// passes the held changes on. A read the host failed shows no heartbeat
// missed: p1 never gives up on p0, follows its list, which kicks p2, and
// holds the key p0 makes for the kick.
TEST_P(MeetingFollowerUnreadHeartbeatTest, AFollowerWhoseHostFailsItsHeartbeatReadsFollowsOn) {
  ASSERT_NO_FATAL_FAILURE(startWithP1HoldingTheLists());
  leaveHeartbeatReadsUnread(1, kForEver, failRead);
  runFor(GetParam().failed * kWakeUp, {});
  leaveHeartbeatReadsUnread(1, 0, {});
  hub[1].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
  std::uint32_t const held = encrypting(0);
  hub[0].Adapter().OnParticipantLeave(hub[2].me, ParticipantLeftReason_Removed);
  EXPECT_TRUE(
      within(kKeyedWithin,
             [&] { return rekeyedAway({0}, held) && showsP2Kicked() && holds(1, encrypting(0)); }))
      << "p0 encrypts with " << encrypting(0);
  EXPECT_FALSE(gaveUp(1));
}

// Half a minute; two minutes, past the time a follower gives up on a leader
// after.
INSTANTIATE_TEST_SUITE_P(Follows, MeetingFollowerUnreadHeartbeatTest,
                         ::testing::Values(UnreadLink{"FailedForHalfAMinute", 15},
                                           UnreadLink{"FailedForTwoMinutes", 60}),
                         [](auto const& info) { return std::string(info.param.name); });

class MeetingFollowerUnreadListQueueTest : public ::testing::TestWithParam<UnreadLink>,
                                           public UnreadLateListFixture {};

// As MeetingFollowerUnreadListTest, while p1's host fails the link's reads p0 goes on signing a
// heartbeat every 10 s, each delivered to p1 behind the unread one. The list
// of the newest holds every link of those before it: p1 keeps what it needs
// to go on, however long its host fails, not one heartbeat for each 10 s.
TEST_P(MeetingFollowerUnreadListQueueTest, AFollowerQueuesNoMoreTheLongerItsHostFailsALinkRead) {
  int const failed = GetParam().failed;
  ASSERT_NO_FATAL_FAILURE(kickP2AsP1sHostFailsItsLinkRead(failed));
  std::size_t const reads_before = hub[1].app.ReadKeys().size();
  std::size_t most_queued = 0;
  ASSERT_TRUE(within(
      kKeyedWithin + failed * kWakeUp, [&] { return failed_reads == failed; },
      [&] {
        most_queued =
            std::max(most_queued, hub[1].meeting->ListKeptCountsForTests().queued_heartbeats);
      }));
  EXPECT_LE(most_queued, 2u) << "after " << failed << " failed reads";
  EXPECT_TRUE(within(kKeyedWithin, [&] { return showsP2Kicked() && holds(1, encrypting(0)); }))
      << "p0 encrypts with " << encrypting(0);
  EXPECT_EQ(hub[1].meeting->ListKeptCountsForTests().queued_heartbeats, 0u);
  EXPECT_FALSE(gaveUp(1));
  // Nor do its reads: one a wake-up, and the one answered.
  EXPECT_LE(hub[1].app.ReadKeys().size() - reads_before, static_cast<std::size_t>(failed) + 2);
}

// N, 4N and 10N: a minute, four and ten, of one failed read a wake-up.
INSTANTIATE_TEST_SUITE_P(LongFailures, MeetingFollowerUnreadListQueueTest,
                         ::testing::Values(UnreadLink{"FailedForAMinute", 30},
                                           UnreadLink{"FailedForFourMinutes", 120},
                                           UnreadLink{"FailedForTenMinutes", 300}),
                         [](auto const& info) { return std::string(info.param.name); });

// How long a late list the host fails to read holds a new leader's keys,
// from the first failed read.
constexpr std::chrono::seconds kUnreadListHoldsKeysFor{300};

struct UnreadWhileKeying {
  const char* name;
  // Whether the late list kicks p2; else it lists p2 left.
  bool kicks;
  int failed;
  // Whether p3 leaves again while the list is unread: its departure asks
  // for a full key.
  bool newcomer_leaves;
  bool legacy;
  friend std::ostream& operator<<(std::ostream& os, UnreadWhileKeying const& row) {
    return os << row.name;
  }
};

class MeetingKeyWhileALateListIsUnreadTest : public ::testing::TestWithParam<UnreadWhileKeying>,
                                             public UnreadLateListFixture {};

// Once p1 has taken the lead over, p0's late list that records p2 gone
// waits at p1's queue head, its newest link's read failing; meanwhile p3
// joins, and may leave. Until the list is read p1 moves to no key p2 holds
// and keys p3 with none: the departure it records takes effect before the
// next key, as in the take-over. Once it is read, p1 keys p0 (and p3) on a
// key p2 lacks. A host failing the read for ever holds the keys only for
// the bound: keying goes on (the kicked may then be keyed, as when a seat
// deletes the link).
TEST_P(MeetingKeyWhileALateListIsUnreadTest, ANewLeaderMakesNoKeyTheUnreadListsDepartedHolds) {
  UnreadWhileKeying const& row = GetParam();
  ratchet = !row.legacy;
  bool const for_ever = row.failed == kForEver;
  std::vector<std::size_t> const p2{2};
  std::uint32_t kicking = 0;
  ASSERT_NO_FATAL_FAILURE(p1TakesOverTheListWrittenBack(row.kicks ? p2 : std::vector<std::size_t>{},
                                                        row.kicks ? std::vector<std::size_t>{} : p2,
                                                        kicking));
  // The key p1 made as it took the lead over, before it heard of the late
  // list, keys p2 as the list taken over lists it.
  ASSERT_TRUE(within(kKeyedWithin, [&] { return encryptsWithItsLastFullKey(1); }))
      << "p1 encrypts with " << encrypting(1);
  failReadsOf(1, newestLinkKeyOf(kicking), row.failed);
  hub[1].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return failed_reads > 0; }));
  std::int64_t const unread_since = hub.clock.MonotonicTime();
  std::uint32_t const before = encrypting(1);
  enter(3, 1);
  if (row.newcomer_leaves) {
    runFor(kWakeUp, {});
    leave(3, {0, 1});
  }
  std::vector<std::uint32_t> reached_p2;
  auto const watch = [&] {
    bool const held = hub.clock.MonotonicTime() - unread_since <
                      std::chrono::nanoseconds(kUnreadListHoldsKeysFor - kWakeUp).count();
    std::uint32_t const now = encrypting(1);
    if (held && holds(2, now) && (now != before || (!row.newcomer_leaves && holds(3, now))) &&
        std::find(reached_p2.begin(), reached_p2.end(), now) == reached_p2.end()) {
      reached_p2.push_back(now);
    }
  };
  auto const keyed = [&] {
    std::uint32_t const now = encrypting(1);
    return now != before && holds(0, now) && (row.newcomer_leaves || holds(3, now));
  };
  std::chrono::seconds const unread = for_ever ? kUnreadListHoldsKeysFor : row.failed * kWakeUp;
  ASSERT_TRUE(within(kKeyedWithin + unread, keyed, watch))
      << "p1 encrypts with " << encrypting(1) << " after " << failed_reads << " failed reads";
  EXPECT_TRUE(reached_p2.empty()) << "p1 encrypted with " << reached_p2.front()
                                  << ", made or boxed while the list was unread, which p2 holds";
  if (!for_ever) {
    EXPECT_FALSE(holds(2, encrypting(1))) << "p1 encrypts with " << encrypting(1);
    EXPECT_EQ(failed_reads, row.failed);
  }
}

// Once; past the reads a link absent from the store is given; for a
// minute, one read a wake-up; for ever, past the hold's bound.
INSTANTIATE_TEST_SUITE_P(
    Holds, MeetingKeyWhileALateListIsUnreadTest,
    ::testing::Values(UnreadWhileKeying{"KickFailedOnce", true, 1, false, false},
                      UnreadWhileKeying{"KickFailedPastTheRetries", true, 6, false, false},
                      UnreadWhileKeying{"KickFailedForAMinute", true, 30, false, false},
                      UnreadWhileKeying{"LeaveFailedForAMinute", false, 30, false, false},
                      UnreadWhileKeying{"KickFailedForAMinuteAsTheNewcomerLeaves", true, 30, true,
                                        false},
                      UnreadWhileKeying{"LegacyKickFailedForAMinute", true, 30, false, true},
                      UnreadWhileKeying{"LegacyLeaveFailedPastTheRetries", false, 6, false, true},
                      UnreadWhileKeying{"KickFailedForEver", true,
                                        MeetingHostileSeatFixture::kForEver, false, false}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
