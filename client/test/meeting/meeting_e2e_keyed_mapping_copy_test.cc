// A mapping of a member keyed already, carried again by a seat, is no
// newcomer: it costs the leader no key step, no box and no post, while a
// new pack of the same user still keys it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "api/participant_info.h"
#include "api/participant_left_reason.h"
#include "core/protocol_constants.h"
#include "meeting/case_and_scheme.h"
#include "meeting/latest_generation_value.h"
#include "meeting/meeting_adapter.h"
#include "meeting/ratchet.h"
#include "meeting/seated_meeting.h"
#include "runtime/message_version.h"
#include "support/hostile_hub_seat.h"
#include "support/meeting_hub.h"

namespace jexobase {
namespace {

struct KeyedCopyRow {
  const char* name;
  // The leader under which each round of copies is carried, in turn.
  std::vector<std::size_t> leads;
  // Whose mapping is carried: a member's index, or the rejoined attendance
  // of p2 when `rejoined`.
  std::size_t copied;
  bool two_seats;
  // p2 left and came back with a new pack before the copies: its first
  // attendance's mapping is carried beside the new one's.
  bool rejoined;
  // How the host reports the member whose mapping is carried gone, in the
  // rows where it departs.
  ParticipantLeftReason reason = ParticipantLeftReason_Left;
};

void PrintTo(KeyedCopyRow const& row, std::ostream* os) { *os << row.name; }

// Each row in both schemes: a legacy leader spends a box or a full key on a
// newcomer where a ratcheting one steps the key.
class MeetingKeyedMappingCopyTest : public ::testing::TestWithParam<std::tuple<KeyedCopyRow, bool>>,
                                    public testing::SeatedMeeting {
 protected:
  static constexpr int kCopies = 12;

  MeetingKeyedMappingCopyTest() : SeatedMeeting(3) { ratchet = std::get<1>(GetParam()); }

  // p0 leads p0, p1 and p2, all keyed; with `rejoined`, p2 left and its
  // user came back as `members.back()`, keyed with a pack of its own.
  void start(bool rejoined) {
    for (std::size_t i = 0; i < 3; ++i) enter(i);
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return hub.ShownKeyed(members, members); }));
    if (!rejoined) return;
    for (std::size_t i : {0u, 1u}) {
      hub[i].Adapter().OnParticipantLeave(hub[2].me, ParticipantLeftReason_Left);
    }
    members = {0, 1};
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return leftListed(0, 2); }));
    std::size_t const boxed = spentBy(0).boxes;
    std::size_t const again = hub.Rejoin(2).index;
    enter(again);
    members.push_back(again);
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return hub.ShownKeyed(members, members); }));
    EXPECT_GT(spentBy(0).boxes, boxed) << "the rejoin with a new pack was boxed nothing";
  }
  bool leftListed(std::size_t host, std::size_t who) {
    ParticipantInfo const info = hub[host].Adapter().GetParticipantInfo();
    auto const is = [&](auto const& user) { return user.get_participant() == hub[who].me; };
    return std::any_of(info.left.begin(), info.left.end(), is) &&
           std::none_of(info.keyed.begin(), info.keyed.end(), is);
  }
  std::uint32_t latest(std::size_t leader) {
    return hub[leader].Adapter().GetLatestMeetingKeyGeneration().get_result();
  }
  void lead(std::size_t leader) {
    for (std::size_t i : members) hub[i].Adapter().SetLeader(hub[leader].me);
    // Whatever key the take-over makes is made before the copies come.
    within(std::chrono::seconds(60), [] { return false; });
    ASSERT_TRUE(hub.ShownKeyed(members, members)) << "under p" << leader;
  }

  // What a leader spent: key steps written, boxes and posts to anybody.
  struct Spent {
    std::uint32_t generation;
    std::size_t steps;
    std::size_t boxes;
    std::size_t rejections;
  };
  Spent spentBy(std::size_t leader) {
    auto const written = hub[leader].app.WrittenKeys();
    auto const posts = hub.host.DirectPosts();
    auto const posted = [&](std::string const& category) {
      return static_cast<std::size_t>(std::count_if(posts.begin(), posts.end(), [&](auto const& p) {
        return p.item.author == hub[leader].me && p.item.category == category;
      }));
    };
    return {latest(leader),
            static_cast<std::size_t>(
                std::count(written.begin(), written.end(), kMeetingValueLatestGenerationKey)),
            posted(kBulletinBoardCategoryMeetingSeed),
            posted(kBulletinBoardCategoryMeetingRejection)};
  }

  // The seats carry the row's mapping (and, rejoined, the first
  // attendance's in turn) `kCopies` times, each copy taken in before the
  // next.
  void carryCopies(KeyedCopyRow const& row) {
    for (int copy = 0; copy < kCopies; ++copy) {
      testing::HostileHubSeat& seat = row.two_seats && copy % 2 == 1 ? trent : mallory;
      MeetingParticipant const& copied =
          row.rejoined && copy % 2 == 1 ? hub[2].me : hub[row.copied].me;
      ASSERT_TRUE(seat.ReplayMappingOf(copied, copy % 4 == 0)) << "copy " << copy;
      ASSERT_TRUE(hub.Settle()) << "copy " << copy;
    }
    within(std::chrono::seconds(5), [] { return false; });
  }

  std::vector<std::size_t> members{0, 1, 2};
  // A second hostile participant, acting with the first.
  testing::HostileHubSeat trent{
      hub, {MeetingUserID{0x67, 0x01}, 667, "hw-trent", ParticipantProfile{"trent", 0}}};
};

TEST_P(MeetingKeyedMappingCopyTest, CopiesStepNoKeyAndBoxNobody) {
  KeyedCopyRow row = std::get<0>(GetParam());
  ASSERT_NO_FATAL_FAILURE(start(row.rejoined));
  if (row.rejoined) row.copied = members.back();
  mallory.Listen();
  trent.Listen();
  for (std::size_t round = 0; round < row.leads.size(); ++round) {
    std::size_t const leader = row.leads[round];
    if (round > 0 || leader != 0) {
      ASSERT_NO_FATAL_FAILURE(lead(leader));
    }
    Spent const before = spentBy(leader);

    ASSERT_NO_FATAL_FAILURE(carryCopies(row));

    Spent const after = spentBy(leader);
    EXPECT_EQ(after.generation, before.generation) << "under p" << leader;
    EXPECT_EQ(after.steps, before.steps) << "key steps under p" << leader;
    EXPECT_EQ(after.boxes, before.boxes) << "boxes under p" << leader;
    // A first attendance's mapping may be refused once, as any is.
    EXPECT_LE(after.rejections, before.rejections + (row.rejoined ? 1 : 0))
        << "rejections under p" << leader;
    EXPECT_TRUE(hub.ShownKeyed(members, members)) << "under p" << leader;
    for (std::size_t i : members) {
      EXPECT_EQ(encrypting(i), encrypting(leader)) << "p" << i << " under p" << leader;
    }
    if (row.rejoined) {
      EXPECT_TRUE(leftListed(leader, 2)) << "the departure was undone";
    }
  }
}

// The host reports a member gone while its device runs on, a few seconds
// after the key of an earlier departure: the key that removes it is not
// due yet, and meanwhile the seats carry its mapping. A departing member is
// no newcomer either: its copies step no key and box nobody, and the key
// that removes it is a full one.
class MeetingDepartingMappingCopyTest : public MeetingKeyedMappingCopyTest {};

TEST_P(MeetingDepartingMappingCopyTest, CopiesStepNoKeyAndBoxNobody) {
  KeyedCopyRow const row = std::get<0>(GetParam());
  ASSERT_NO_FATAL_FAILURE(start(false));
  mallory.Listen();
  trent.Listen();
  for (std::size_t i : {0u, 1u}) {
    hub[i].Adapter().OnParticipantLeave(hub[2].me, ParticipantLeftReason_Left);
  }
  members = {0, 1};
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
    return leftListed(0, 2) && leftListed(1, 2) && encrypting(1) == encrypting(0);
  }));
  hub[0].app.KeepWrites(kMeetingValueLatestGenerationKey);
  Spent const before = spentBy(0);
  hub[0].Adapter().OnParticipantLeave(hub[row.copied].me, row.reason);
  members = {0};

  ASSERT_NO_FATAL_FAILURE(carryCopies(row));

  ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
    ParticipantInfo const info = hub[0].Adapter().GetParticipantInfo();
    auto const is = [&](auto const& user) { return user.get_participant() == hub[row.copied].me; };
    return std::none_of(info.keyed.begin(), info.keyed.end(), is);
  })) << "the departure was never keyed away";
  Spent const after = spentBy(0);
  EXPECT_EQ(after.boxes, before.boxes);
  for (auto const& raw : hub[0].app.KeptWrites(kMeetingValueLatestGenerationKey)) {
    std::uint32_t const made = DecodeLatestGeneration(checkAndStripVersion(raw));
    EXPECT_TRUE(!ratchet || getBaseFullGeneration(made) == made)
        << "a step made while the departure waited: " << made;
  }
  EXPECT_GT(after.generation, before.generation) << "no key removed the departure";
}

INSTANTIATE_TEST_SUITE_P(
    Departing, MeetingDepartingMappingCopyTest,
    ::testing::Combine(
        ::testing::Values(
            KeyedCopyRow{"AMemberThatLeft", {0}, 1, false, false, ParticipantLeftReason_Left},
            KeyedCopyRow{
                "AMemberThatLeftFromTwoSeats", {0}, 1, true, false, ParticipantLeftReason_Left},
            KeyedCopyRow{"AKickedMember", {0}, 1, false, false, ParticipantLeftReason_Removed}),
        ::testing::Bool()),
    testing::CaseAndScheme<::testing::TestParamInfo<MeetingDepartingMappingCopyTest::ParamType>>);

INSTANTIATE_TEST_SUITE_P(
    Copies, MeetingKeyedMappingCopyTest,
    ::testing::Combine(
        ::testing::Values(
            KeyedCopyRow{"AMember", {0}, 2, false, false},
            KeyedCopyRow{"AMemberFromTwoSeats", {0}, 2, true, false},
            KeyedCopyRow{"AMemberAfterALeadChange", {1}, 2, false, false},
            KeyedCopyRow{"AMemberBeforeAndAfterALeadChange", {0, 1, 0}, 2, true, false},
            KeyedCopyRow{"TheLeadersOwn", {0}, 0, false, false},
            KeyedCopyRow{"TheFormerLeadersOwnAfterALeadChange", {0, 1}, 0, false, false},
            KeyedCopyRow{"AMemberThatLeftAndRejoined", {0, 1}, 2, true, true}),
        ::testing::Bool()),
    testing::CaseAndScheme<::testing::TestParamInfo<MeetingKeyedMappingCopyTest::ParamType>>);

}  // namespace
}  // namespace jexobase
