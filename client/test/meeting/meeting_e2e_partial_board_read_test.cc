// A board read that leaves a present participant's mapping out unkeys
// nobody: p0 leads p1 and p2, and p0's host gives part of the board when
// the full passes read it. A participant that truly went, unreported, or
// whose departure the host did report, is still dropped within a bound.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "api/participant_info.h"
#include "api/participant_left_reason.h"
#include "meeting/meeting_adapter.h"
#include "meeting/ratchet.h"
#include "meeting/seated_meeting.h"

namespace jexobase {
namespace {

// What p0's host does to p2 after the start.
enum class Host {
  // Leaves p2's mapping out of the reads of `passes` full passes, each made
  // for a newcomer's going, and reads the whole board between them.
  kLeavesItOutOfPasses,
  // p2 joins late, its mapping left out of every read from just before its
  // join until a full pass made soon after it is in use...
  kLeavesALateComerOutOfAPass,
  // ... and until p4, joining late too, is keyed on the step of its join.
  kLeavesALateComerOutOfAPassAndAStep,
  // ... and of p1's reads too, until the lead has moved to p1 and its own
  // pass is in use.
  kLeavesALateComerOutAsTheLeadMoves,
  // ... and from then on, p2 still there.
  kLeavesALateComerOutForEver,
  // Leaves it out of every read from now on, p2 still there.
  kLeavesItOutForEver,
  // p2 goes unreported, and the board lets its mapping go.
  kLetsItGoUnreported,
  // The same, and a newcomer's going makes a full pass at once.
  kLetsItGoUnreportedAsAPassRuns,
  // Reports p2 kicked and leaves its mapping out of every read from now on.
  kKicksAndLeavesItOut,
};

struct PartialReadRow {
  std::string name;
  Host host;
  int passes = 0;
};

std::ostream& operator<<(std::ostream& out, PartialReadRow const& row) { return out << row.name; }

class MeetingPartialBoardReadTest : public ::testing::TestWithParam<PartialReadRow>,
                                    public testing::SeatedMeeting {
 protected:
  // p0, p1, p2, and two newcomers whose going makes the passes.
  MeetingPartialBoardReadTest() : SeatedMeeting(5) {}

  std::uint32_t full(std::size_t i) { return getBaseFullGeneration(encrypting(i)); }
  // Which of host i's lists names `who`: "keyed", "left", "kicked" or "".
  std::string listedAs(std::size_t i, std::size_t who) {
    ParticipantInfo const info = hub[i].Adapter().GetParticipantInfo();
    auto const in = [&](std::vector<ParticipantInfoUser> const& users) {
      return std::any_of(users.begin(), users.end(),
                         [&](auto const& user) { return user.get_participant() == hub[who].me; });
    };
    if (in(info.keyed)) return "keyed";
    if (in(info.left)) return "left";
    if (in(info.kicked)) return "kicked";
    return "";
  }
  bool onTheLeadersKey(std::vector<std::size_t> const& members) {
    return std::all_of(members.begin(), members.end(),
                       [&](std::size_t i) { return encrypting(i) == encrypting(0); });
  }
  void reportGone(std::size_t who, ParticipantLeftReason reason) {
    for (std::size_t i = 0; i < hub.size(); ++i) {
      if (i != who) hub[i].Adapter().OnParticipantLeave(hub[who].me, reason);
    }
  }

  // Everyone but the late comers keyed on p0's key.
  void start(std::vector<std::size_t> const& late) {
    std::vector<std::size_t> followers;
    for (std::size_t i = 0; i < hub.size(); ++i) {
      if (std::find(late.begin(), late.end(), i) != late.end()) continue;
      enter(i);
      if (i != 0) followers.push_back(i);
    }
    ASSERT_TRUE(within(std::chrono::seconds(60),
                       [&] { return onTheLeadersKey(followers) && listedAs(0, 3) == "keyed"; }));
  }

  // A newcomer goes, its going past the rekey time-out, so that its full
  // pass runs at once; p0's host leaves p2 out from just before it until
  // the pass's key is in use.
  void aPassLeavesP2Out(std::size_t newcomer) {
    within(std::chrono::seconds(15), [] { return false; });
    std::uint32_t const before = full(0);
    hub[0].app.ReadWithout(hub[2].me);
    reportGone(newcomer, ParticipantLeftReason_Left);
    EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return full(0) > before; }))
        << "no full pass for p" << newcomer << "'s going";
    hub[0].app.ReadInFull();
  }

  // p2 joins while the reads of `readers` leave it out and is keyed by the
  // step of its join alone; p3's going makes a full pass before any read
  // held p2. `held` becomes p2's full generation before the pass.
  void aPassLeavesTheLateComerOut(std::vector<std::size_t> const& readers, std::uint32_t& held) {
    within(std::chrono::seconds(15), [] { return false; });
    for (std::size_t i : readers) hub[i].app.ReadWithout(hub[2].me);
    enter(2);
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
      return onTheLeadersKey({1, 2}) && listedAs(0, 2) == "keyed";
    }));
    held = full(2);
    std::uint32_t const before = full(0);
    reportGone(3, ParticipantLeftReason_Left);
    EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return full(0) > before; }))
        << "no full pass for p3's going";
  }

  // p2, left out of some reads, is keyed on p0's key once reads are whole,
  // and so are the others of `members`.
  void expectTheStayerKeyed(std::uint32_t held, std::vector<std::size_t> const& members = {1, 2}) {
    EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return onTheLeadersKey(members); }))
        << "p0 encrypts with " << encrypting(0) << ", p1 with " << encrypting(1) << ", p2 with "
        << encrypting(2) << ", p4 with " << encrypting(4);
    EXPECT_GT(full(2), held) << "p2 was boxed no pass's key";
    for (std::size_t i : {0u, 1u}) EXPECT_EQ(listedAs(i, 2), "keyed") << "on p" << i;
  }
};

TEST_P(MeetingPartialBoardReadTest, OnlyAParticipantThatWentIsDropped) {
  PartialReadRow const& row = GetParam();
  std::vector<std::size_t> late;
  switch (row.host) {
    case Host::kLeavesALateComerOutOfAPass:
    case Host::kLeavesALateComerOutAsTheLeadMoves:
    case Host::kLeavesALateComerOutForEver:
      late = {2};
      break;
    case Host::kLeavesALateComerOutOfAPassAndAStep:
      late = {2, 4};
      break;
    default:
      break;
  }
  ASSERT_NO_FATAL_FAILURE(start(late));
  std::uint32_t held = full(2);

  switch (row.host) {
    case Host::kLeavesItOutOfPasses:
      for (int pass = 0; pass < row.passes; ++pass) {
        ASSERT_NO_FATAL_FAILURE(aPassLeavesP2Out(3 + static_cast<std::size_t>(pass)));
      }
      expectTheStayerKeyed(held);
      return;
    case Host::kLeavesALateComerOutOfAPass:
      ASSERT_NO_FATAL_FAILURE(aPassLeavesTheLateComerOut({0}, held));
      hub[0].app.ReadInFull();
      expectTheStayerKeyed(held);
      return;
    case Host::kLeavesALateComerOutOfAPassAndAStep:
      ASSERT_NO_FATAL_FAILURE(aPassLeavesTheLateComerOut({0}, held));
      enter(4);
      ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return onTheLeadersKey({1, 4}); }));
      hub[0].app.ReadInFull();
      expectTheStayerKeyed(held, {1, 2, 4});
      return;
    case Host::kLeavesALateComerOutAsTheLeadMoves: {
      ASSERT_NO_FATAL_FAILURE(aPassLeavesTheLateComerOut({0, 1}, held));
      std::uint32_t const before = full(1);
      for (std::size_t i = 0; i < hub.size(); ++i) hub[i].Adapter().SetLeader(hub[1].me);
      ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
        return full(1) > before && onTheLeadersKey({1});
      })) << "p1 took over with no full key";
      hub[0].app.ReadInFull();
      hub[1].app.ReadInFull();
      expectTheStayerKeyed(held);
      return;
    }
    case Host::kLeavesALateComerOutForEver:
      ASSERT_NO_FATAL_FAILURE(aPassLeavesTheLateComerOut({0}, held));
      break;
    case Host::kLeavesItOutForEver:
      hub[0].app.ReadWithout(hub[2].me);
      break;
    case Host::kLetsItGoUnreported:
      hub.host.LetGoPostsOf(hub[2].me);
      break;
    case Host::kLetsItGoUnreportedAsAPassRuns: {
      // No read can tell a board that let p2 go from one that only left it
      // out: the pass keys p2 as before, and so did the pass made for the
      // last departure before p2 went. The bound is that nothing made after
      // the next interval reaches it.
      within(std::chrono::seconds(15), [] { return false; });
      std::uint32_t const before = full(0);
      hub.host.LetGoPostsOf(hub[2].me);
      reportGone(3, ParticipantLeftReason_Left);
      ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return full(0) > before; }));
      held = std::max(full(2), full(0));
      break;
    }
    case Host::kKicksAndLeavesItOut:
      hub[0].app.ReadWithout(hub[2].me);
      reportGone(2, ParticipantLeftReason_Removed);
      break;
  }
  std::string const gone = row.host == Host::kKicksAndLeavesItOut ? "kicked" : "left";
  // p3's going made a pass in these.
  bool const p3_went = row.host == Host::kLetsItGoUnreportedAsAPassRuns ||
                       row.host == Host::kLeavesALateComerOutForEver;
  std::vector<std::size_t> const stayers =
      p3_went ? std::vector<std::size_t>{1, 4} : std::vector<std::size_t>{1, 3, 4};
  EXPECT_TRUE(within(std::chrono::seconds(60),
                     [&] {
                       return listedAs(0, 2) == gone && listedAs(1, 2) == gone && full(0) > held &&
                              onTheLeadersKey(stayers);
                     }))
      << "p0 lists p2 as '" << listedAs(0, 2) << "', encrypts with " << encrypting(0)
      << ", p1 with " << encrypting(1);
  EXPECT_EQ(full(2), held) << "p2 was boxed a key after it went";
}

INSTANTIATE_TEST_SUITE_P(
    Reads, MeetingPartialBoardReadTest,
    ::testing::Values(
        PartialReadRow{"OnePassLeavesAStayerOut", Host::kLeavesItOutOfPasses, 1},
        PartialReadRow{"TwoPassesInTurnLeaveAStayerOut", Host::kLeavesItOutOfPasses, 2},
        PartialReadRow{"APassSoonAfterItsJoinLeavesAStayerOut", Host::kLeavesALateComerOutOfAPass},
        PartialReadRow{"APassAndAStepSoonAfterItsJoinLeaveAStayerOut",
                       Host::kLeavesALateComerOutOfAPassAndAStep},
        PartialReadRow{"APassSoonAfterItsJoinAndTheNextLeadersLeaveAStayerOut",
                       Host::kLeavesALateComerOutAsTheLeadMoves},
        PartialReadRow{"EveryReadFromItsJoinLeavesAStayerOutForEver",
                       Host::kLeavesALateComerOutForEver},
        PartialReadRow{"EveryReadLeavesAStayerOutForEver", Host::kLeavesItOutForEver},
        PartialReadRow{"TheBoardLetsAnUnreportedLeaverGo", Host::kLetsItGoUnreported},
        PartialReadRow{"TheBoardLetsAnUnreportedLeaverGoAsAPassRuns",
                       Host::kLetsItGoUnreportedAsAPassRuns},
        PartialReadRow{"AKickedOneEveryReadLeavesOut", Host::kKicksAndLeavesItOut}),
    [](auto const& info) { return info.param.name; });

}  // namespace
}  // namespace jexobase
