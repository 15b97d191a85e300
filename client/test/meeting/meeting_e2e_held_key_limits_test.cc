// The full key a leader made and withdrew at its lead's end, as nobody else
// held it, on either key scheme: what the leader numbers from once the lead
// comes back to it, and what many lead changes leave behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "api/participant_left_reason.h"
#include "core/protocol_constants.h"
#include "meeting/latest_generation_value.h"
#include "meeting/lead_move_fixture.h"
#include "meeting/meeting_adapter.h"
#include "meeting/mkc.h"
#include "support/meeting_hub.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;

// p0 leads p1 and p2, all three keyed, on the scheme `ratchet` names.
class MeetingWithdrawnKeyFixture : public testing::MeetingLeadMoveFixture {
 protected:
  explicit MeetingWithdrawnKeyFixture(bool on_ratchet) { ratchet = on_ratchet; }

  // A line of the host's own SetLeader reaches it with no library mutex
  // held, though the lead change tells the numberings and seed stores
  // under the leader lock.
  void leadToWatched(std::size_t leader, const std::vector<std::size_t>& members) {
    for (std::size_t i : members) {
      hub[i].user.logger.ActAsHost();
      hub[i].Adapter().SetLeader(hub[leader].me);
    }
  }
  // p1's host carries it none of p0's lists and "mkg" values, or all again.
  void p1Deaf(bool deaf) {
    for (const std::string& key : {kMeetingValueHeartbeatKey, kMeetingValueLatestGenerationKey}) {
      if (deaf) {
        hub[1].app.LoseEchoesUntilStopped(key);
        hub[1].app.LagReads(key);
      } else {
        hub[1].app.StopLosingEchoes(key);
        hub[1].app.CatchUpReads(key);
      }
    }
  }

  // The host moves the lead to p1 right after p0's list took its full key
  // for p2's leave, before the pass boxed it: p1, deaf to p0, makes a key
  // of the same generation, its own, which p0, deaf to p1 from then on,
  // neither reads on the board nor is carried. p0 withdrew its own key at
  // the lead change. Returns that generation.
  std::uint32_t p0sKeyWithdrawnAndRemadeByP1() {
    for (std::size_t i : {0, 1}) hub[i].app.KeepWrites(kMeetingValueLatestGenerationKey);
    p1Deaf(true);
    hub[0].app.HoldPosts(kBulletinBoardCategoryMeetingSeed);
    holdP0AtItsListUntilTheLeadMoves();
    hub[2].Adapter().Leave();
    for (std::size_t i : {0, 1}) {
      hub[i].Adapter().OnParticipantLeave(hub[2].me, ParticipantLeftReason_Left);
    }
    hub.clock.Advance(std::chrono::seconds(10));
    std::uint32_t withdrawn = 0;
    EXPECT_TRUE(hub.PumpWithClockUntil(
        [&] {
          if (p0AtTheList() && withdrawn == 0) {
            withdrawn = madeBy(0).back();
            hub[0].app.LoseEchoesUntilStopped(kMeetingValueHeartbeatKey);
            hub[0].app.LagReads(kMeetingValueHeartbeatKey);
            hub[0].app.ReadWithout(hub[1].me);
            leadToWatched(1, {0, 1});
          }
          return withdrawn != 0 && std::ranges::count(madeBy(1), withdrawn) != 0 && sameKey({1}, 1);
        },
        kKeyedWithin))
        << "p1 made no key of p0's " << withdrawn;
    EXPECT_TRUE(hub.Settle());
    return withdrawn;
  }
};

// The lead comes back to p0 while it still hears nothing of p1: p1 holds
// its own key of the generation p0 withdrew, and "mkg" shows it. The key p0
// takes the lead back with is numbered past every key p1 made, as p0 made
// that generation too; a key of p1's generation would be a second key of
// one generation, each member holding another.
class MeetingWithdrawnKeyLeadBackTest : public MeetingWithdrawnKeyFixture,
                                        public ::testing::WithParamInterface<bool> {
 protected:
  MeetingWithdrawnKeyLeadBackTest() : MeetingWithdrawnKeyFixture(GetParam()) {}
};

TEST_P(MeetingWithdrawnKeyLeadBackTest, TheLeadComesBackBeforeTheOldLeaderHeardTheSuccessor) {
  const std::uint32_t withdrawn = p0sKeyWithdrawnAndRemadeByP1();
  ASSERT_NE(withdrawn, 0u);
  if (HasFatalFailure()) return;
  const std::size_t made_before = madeBy(0).size();
  p1Deaf(false);
  leadToWatched(0, {0, 1});
  ASSERT_TRUE(hub.PumpWithClockUntil([&] { return madeBy(0).size() > made_before; }, kKeyedWithin))
      << "p0 made no key once the lead came back";
  const std::uint32_t taken_back = madeBy(0).back();
  for (std::uint32_t g : madeBy(1)) {
    EXPECT_LT(g, taken_back) << "p0 took the lead back with " << taken_back << ", p1 made " << g;
  }
  hub[0].app.StopLosingEchoes(kMeetingValueHeartbeatKey);
  hub[0].app.CatchUpReads(kMeetingValueHeartbeatKey);
  hub[0].app.ReadInFull();
  hub[0].app.ReleasePosts(kBulletinBoardCategoryMeetingSeed);
  EXPECT_TRUE(hub.PumpWithClockUntil(
      [&] {
        return sameKey({0, 1}, 0);
      },
      kKeyedWithin))
      << "p0 encrypts with " << encrypting(0) << ", p1 with " << encrypting(1);
}

INSTANTIATE_TEST_SUITE_P(Schemes, MeetingWithdrawnKeyLeadBackTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Ratchet" : "Legacy"; });

// p0's full pass for p2's leave fails at its read of p1's challenge, its
// key made and "mkg" written, before its list announced the key: the key
// was boxed to nobody, so none is kept of it, and the retried pass keys
// everyone. A key only p0 holds would pass for one a later pass, a
// newcomer's box or a successor makes of that generation.
TEST_P(MeetingWithdrawnKeyLeadBackTest, APassThatFailsBeforeItsListKeepsNoKey) {
  hub[0].app.KeepWrites(kMeetingValueLatestGenerationKey);
  hub[0].app.BeforeNextRead(MeetingKeyChallenger::mvkey(hub[1].me),
                            [] { throw std::runtime_error("the host failed the read"); });
  hub[2].Adapter().Leave();
  for (std::size_t i : {0, 1}) {
    hub[i].Adapter().OnParticipantLeave(hub[2].me, ParticipantLeftReason_Left);
  }
  hub.clock.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(hub.PumpWithClockUntil(
      [&] {
        return madeBy(0).size() >= 2 && sameKey({0, 1}, 0);
      },
      kKeyedWithin))
      << "p0 encrypts with " << encrypting(0) << ", p1 with " << encrypting(1);
  ASSERT_TRUE(hub.Settle());
  for (std::uint32_t g : madeBy(0)) {
    auto const own = hub[0].Adapter().GetMeetingKey(g);
    if (!own.is_result()) continue;
    auto const theirs = hub[1].Adapter().GetMeetingKey(g);
    EXPECT_TRUE(theirs.is_result() && theirs.get_result().key == own.get_result().key)
        << "p0 keeps a key of " << g << " it boxed to nobody";
  }
}

// The host tells the leader of p2's leave, the departure its pass keys
// everyone past: each line of that call reaches the host at once, with no
// library mutex held, as the host may call back in from it.
TEST_P(MeetingWithdrawnKeyLeadBackTest, TheLeadersDepartureNoticeLogsWithNoMutexHeld) {
  hub[0].app.KeepWrites(kMeetingValueLatestGenerationKey);
  hub[0].user.logger.ActAsHost();
  hub[2].Adapter().Leave();
  for (std::size_t i : {0, 1}) {
    hub[i].Adapter().OnParticipantLeave(hub[2].me, ParticipantLeftReason_Left);
  }
  hub.clock.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(hub.PumpWithClockUntil(
      [&] {
        return !madeBy(0).empty() && sameKey({0, 1}, 0);
      },
      kKeyedWithin))
      << "p0 encrypts with " << encrypting(0) << ", p1 with " << encrypting(1);
}

// The host moves the lead between p0 and p1, p2 following, N and 4N
// times, each new leader keying everyone on a take-over key of its own:
// each lead change costs the same boxes at the end as at the start, and
// no member is left holding a key of a generation another holds otherwise.
class MeetingLeadChangesLongRunTest
    : public MeetingWithdrawnKeyFixture,
      public ::testing::WithParamInterface<std::tuple<std::size_t, bool>> {
 protected:
  MeetingLeadChangesLongRunTest() : MeetingWithdrawnKeyFixture(std::get<1>(GetParam())) {}
  std::size_t seedBoxes() {
    return static_cast<std::size_t>(std::ranges::count_if(
        hub.host.DirectPosts(),
        [](auto const& post) { return post.item.category == kBulletinBoardCategoryMeetingSeed; }));
  }
};

TEST_P(MeetingLeadChangesLongRunTest, EachLeadChangeCostsTheSameAndLeavesNoKeyBehind) {
  const std::size_t changes = std::get<0>(GetParam());
  for (std::size_t i : {0, 1}) hub[i].app.KeepWrites(kMeetingValueLatestGenerationKey);
  std::vector<std::size_t> boxes_per_change;
  for (std::size_t k = 0; k < changes; ++k) {
    const std::size_t leader = (k + 1) % 2;
    const std::size_t made_before = madeBy(leader).size();
    const std::size_t boxes_before = seedBoxes();
    leadToWatched(leader, {0, 1, 2});
    ASSERT_TRUE(hub.PumpWithClockUntil(
        [&] {
          return madeBy(leader).size() > made_before && sameKey({0, 1, 2}, leader);
        },
        kKeyedWithin))
        << "lead change " << k << ": p" << leader << " keyed nobody on a key of its own";
    ASSERT_TRUE(hub.Settle());
    boxes_per_change.push_back(seedBoxes() - boxes_before);
  }
  for (std::size_t k = 1; k < changes; ++k) {
    EXPECT_EQ(boxes_per_change[k], boxes_per_change[0]) << "lead change " << k;
  }
  std::set<std::uint32_t> made;
  for (std::size_t i : {0, 1}) std::ranges::copy(madeBy(i), std::inserter(made, made.end()));
  for (std::uint32_t g : made) {
    auto const kept = hub[2].Adapter().GetMeetingKey(g);
    for (std::size_t i : {0, 1}) {
      auto const key = hub[i].Adapter().GetMeetingKey(g);
      if (!key.is_result()) continue;
      // Each device forgets, at its own takes, the keys before those it
      // still decrypts with.
      if (!kept.is_result() && g < encrypting(2)) continue;
      EXPECT_TRUE(kept.is_result() && kept.get_result().key == key.get_result().key)
          << "p" << i << " holds a key of " << g << " p2 does not";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, MeetingLeadChangesLongRunTest,
                         ::testing::Combine(::testing::Values(std::size_t{4}, std::size_t{16}),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::to_string(std::get<0>(info.param)) + "Changes" +
                                  (std::get<1>(info.param) ? "_Ratchet" : "_Legacy");
                         });

}  // namespace
}  // namespace jexobase
