// A follower takes the leader's heartbeats in the chain's order, whichever
// way each reaches it: carried, read from the store, or both. A step it
// passed already, carried or read again (a seat or a host may replay
// anything stored), is no link of the chain: it never reads as a break of
// the leader's chain, and the leader's next heartbeat chains on. Nor does
// a step of a lead the leader held before another's, once it leads again,
// cost a failure.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "client/meeting.pb.h"
#include "core/hex.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "meeting/meeting_adapter.h"
#include "runtime/message_version.h"
#include "support/logged_messages.h"
#include "support/meeting_hub.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {
namespace {

using ::testing::IsEmpty;

// What reaches follower p1 again.
enum class Replayed {
  // The heartbeat p1 applied last.
  kTheApplied,
  // The leader's heartbeat of the step before the one p1 applied last.
  kThePreviousStep,
  // The leader's first heartbeat, which starts its chain.
  kTheFirst,
};

// How it reaches p1.
enum class Way {
  // Its change notice alone, the store holding the leader's newest.
  kCarried,
  // p1's host answers p1's reads of "hb" with it.
  kRead,
  // Both.
  kCarriedAndRead,
};

struct PassedHeartbeatRow {
  char const* name;
  Replayed replayed;
  Way way;
};

class PassedHeartbeatFixture {
 protected:
  PassedHeartbeatFixture() : hub(4) {}
  ~PassedHeartbeatFixture() { hub.SetWriteHook(nullptr); }

  static client::LPLHeartbeat parsed(std::vector<std::uint8_t> const& raw) {
    auto const bytes = checkAndStripVersion(raw);
    return protoParseFromString<client::LPLHeartbeat>(std::string(bytes.begin(), bytes.end()));
  }
  static std::string hashOf(std::vector<std::uint8_t> const& raw) {
    return hexEncodeUnchecked(WoofDigest(parsed(raw)));
  }

  std::vector<std::vector<std::uint8_t>> leadersWrites() {
    return hub[0].app.KeptWrites(kMeetingValueHeartbeatKey);
  }

  // p0 leads p0 to p3, all keyed alike, and has written a few heartbeats,
  // every one of them applied by every follower.
  void start() {
    hub[0].app.KeepWrites(kMeetingValueHeartbeatKey);
    hub.JoinAll();
    hub.SetRatchetAll(true);
    hub.SetLeaderAll(0);
    ASSERT_TRUE(hub.PumpWithClockUntil([&] { return hub.ShownKeyed({0, 1, 2, 3}, {0, 1, 2, 3}); }));
    std::size_t const written = leadersWrites().size();
    ASSERT_TRUE(hub.PumpWithClockUntil([&] { return leadersWrites().size() >= written + 2; }));
    ASSERT_TRUE(hub.Settle());
  }

  // What p1 applied last: the heartbeat the store holds once all is
  // settled.
  std::vector<std::uint8_t> applied() { return *hub.host.Value(kMeetingValueHeartbeatKey); }

  // Lines of p1's chain check that report the leader's chain broken.
  std::vector<std::string> breaksReportedByP1() {
    std::vector<std::string> breaks;
    for (auto const& line :
         testing::LoggedMessages(hub[1].user.logger, "LPL", "verifyHeartbeatPrevHash")) {
      if (line.starts_with("invalid previous heartbeat hash (no chain failures left)") ||
          line.starts_with("first heartbeat received after other heartbeats")) {
        breaks.push_back(line);
      }
    }
    return breaks;
  }

  // Whether p1's chain took `raw` as the link after the one before it.
  bool chainedOn(std::vector<std::uint8_t> const& raw) {
    auto const lines =
        testing::LoggedMessages(hub[1].user.logger, "LPL", "verifyHeartbeatPrevHash");
    return std::find(lines.begin(), lines.end(), "setting normally: " + hashOf(raw)) != lines.end();
  }

  testing::MeetingHub hub;
};

class MeetingPassedHeartbeatTest : public ::testing::TestWithParam<PassedHeartbeatRow>,
                                   public PassedHeartbeatFixture {
 protected:
  PassedHeartbeatRow const& row() const { return GetParam(); }

  // What reaches p1 again, with p1 at `applied`.
  std::vector<std::uint8_t> replay(std::vector<std::uint8_t> const& applied) {
    auto const written = leadersWrites();
    switch (row().replayed) {
      case Replayed::kTheApplied:
        return applied;
      case Replayed::kThePreviousStep: {
        auto const at = std::find(written.begin(), written.end(), applied);
        return at == written.begin() || at == written.end() ? written.front() : *(at - 1);
      }
      case Replayed::kTheFirst:
        return written.front();
    }
    return {};
  }
};

// A step p1 passed already is no news, however it reaches p1; the leader's
// chain goes on at p1 with the leader's next heartbeat.
TEST_P(MeetingPassedHeartbeatTest, IsNoLinkOfTheLeadersChain) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::uint8_t> const again = replay(applied());
  std::size_t const written = leadersWrites().size();
  std::size_t const reads = hub[1].app.ReadKeys().size();
  if (row().way != Way::kCarried) hub[1].app.ReadAs(kMeetingValueHeartbeatKey, again);
  if (row().way != Way::kRead) hub.ReportValueChange(kMeetingValueHeartbeatKey, again);
  if (row().way != Way::kCarried) {
    // A quiet pass of p1's reads the store.
    ASSERT_TRUE(hub.PumpWithClockUntil([&] { return hub[1].app.ReadKeys().size() > reads; }));
    ASSERT_TRUE(hub.Settle());
    hub[1].app.CatchUpReads(kMeetingValueHeartbeatKey);
  }
  ASSERT_TRUE(hub.Settle());
  EXPECT_THAT(breaksReportedByP1(), IsEmpty());

  // The leader's next heartbeats chain on at p1.
  ASSERT_TRUE(hub.PumpWithClockUntil([&] { return leadersWrites().size() >= written + 2; }));
  ASSERT_TRUE(hub.Settle());
  EXPECT_TRUE(chainedOn(leadersWrites().back()));
  EXPECT_THAT(breaksReportedByP1(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    PassedSteps, MeetingPassedHeartbeatTest,
    ::testing::Values(
        PassedHeartbeatRow{"ThePreviousStepCarried", Replayed::kThePreviousStep, Way::kCarried},
        PassedHeartbeatRow{"ThePreviousStepRead", Replayed::kThePreviousStep, Way::kRead},
        PassedHeartbeatRow{"ThePreviousStepCarriedAndRead", Replayed::kThePreviousStep,
                           Way::kCarriedAndRead},
        PassedHeartbeatRow{"TheFirstCarried", Replayed::kTheFirst, Way::kCarried},
        PassedHeartbeatRow{"TheFirstRead", Replayed::kTheFirst, Way::kRead},
        PassedHeartbeatRow{"TheAppliedCarriedAndRead", Replayed::kTheApplied,
                           Way::kCarriedAndRead}),
    [](auto const& info) { return std::string(info.param.name); });

// Which of the heartbeats p0 signed in its earlier lead reach p1 again.
enum class EarlierLead {
  kTheFirst,
  // The one p2 took the lead over from.
  kTheLast,
  kEvery,
};

struct EarlierLeadRow {
  char const* name;
  EarlierLead replayed;
  // How often each reaches p1.
  int times;
};

void PrintTo(EarlierLeadRow const& row, std::ostream* os) { *os << row.name; }

// The lead goes from p0 to p2 and comes back to p0. p1's host names p0
// again before p0's host does, so that nothing of p0's new lead reaches p1
// yet, as when p0's notices to p1 are lost; meanwhile the host carries to p1
// heartbeats p0 signed in its earlier lead, which p1 applied then. Signed by
// the leader p1 now follows, they are still steps p1 passed: none costs p1 a
// failure toward the give-up, however often it comes, and p1 follows p0's
// new lead once p0 writes.
class MeetingEarlierLeadReplayTest : public ::testing::TestWithParam<EarlierLeadRow>,
                                     public PassedHeartbeatFixture {
 protected:
  std::vector<std::string> failuresOfP1() {
    return testing::LoggedMessages(hub[1].user.logger, "LPL", "onHeartbeatException");
  }
  std::vector<std::vector<std::uint8_t>> replayed(
      std::vector<std::vector<std::uint8_t>> const& earlier_lead) {
    switch (GetParam().replayed) {
      case EarlierLead::kTheFirst:
        return {earlier_lead.front()};
      case EarlierLead::kTheLast:
        return {earlier_lead.back()};
      case EarlierLead::kEvery:
        return earlier_lead;
    }
    return {};
  }
};

TEST_P(MeetingEarlierLeadReplayTest, CostsTheFollowerNoFailureBeforeTheNewLeadsFirstHeartbeat) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto const earlier_lead = leadersWrites();
  testing::HubMeetingApp& successor = hub[2].app;
  successor.KeepWrites(kMeetingValueHeartbeatKey);
  hub.SetLeaderAll(2);
  ASSERT_TRUE(hub.PumpWithClockUntil(
      [&] { return successor.KeptWrites(kMeetingValueHeartbeatKey).size() >= 2; }));
  ASSERT_TRUE(hub.Settle());
  ASSERT_TRUE(chainedOn(successor.KeptWrites(kMeetingValueHeartbeatKey).back()));

  hub[1].Adapter().SetLeader(hub[0].me);
  ASSERT_TRUE(hub.Settle());
  std::size_t const failed = failuresOfP1().size();
  for (int n = 0; n < GetParam().times; ++n) {
    for (auto const& raw : replayed(earlier_lead)) {
      hub.ReportValueChange(kMeetingValueHeartbeatKey, raw, 1);
      ASSERT_TRUE(hub.Settle());
    }
  }
  auto const failures = failuresOfP1();
  EXPECT_THAT(std::vector<std::string>(failures.begin() + static_cast<std::ptrdiff_t>(failed),
                                       failures.end()),
              IsEmpty());
  EXPECT_THAT(breaksReportedByP1(), IsEmpty());

  // The other hosts name p0 too, and p1 follows its new lead: its chain
  // goes on at p0's newest heartbeat.
  for (std::size_t i : {0u, 2u, 3u}) hub[i].Adapter().SetLeader(hub[0].me);
  std::size_t const written = leadersWrites().size();
  EXPECT_TRUE(hub.PumpWithClockUntil([&] {
    auto const writes = leadersWrites();
    return writes.size() >= written + 2 && chainedOn(writes.back());
  }));
  EXPECT_THAT(breaksReportedByP1(), IsEmpty());
}

// Twelve copies are more than the ten failures of the give-up.
INSTANTIATE_TEST_SUITE_P(
    LeadBack, MeetingEarlierLeadReplayTest,
    ::testing::Values(EarlierLeadRow{"TheFirstOnce", EarlierLead::kTheFirst, 1},
                      EarlierLeadRow{"TheLastOnce", EarlierLead::kTheLast, 1},
                      EarlierLeadRow{"EveryOneOnce", EarlierLead::kEvery, 1},
                      EarlierLeadRow{"TheLastTwelveTimes", EarlierLead::kTheLast, 12}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
