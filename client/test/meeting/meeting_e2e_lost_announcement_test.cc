// A follower that holds a new key but lost the notice of the heartbeat
// announcing it: it opens media under the key at its next wake-up, not at
// its next due pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "api/participant_left_reason.h"
#include "client/meeting.pb.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "meeting/meeting_adapter.h"
#include "meeting/ratchet.h"
#include "runtime/message_version.h"
#include "support/logged_messages.h"
#include "support/meeting_hub.h"
#include "support/shown_participant_info.h"

namespace jexobase {
namespace {

constexpr std::chrono::seconds kKeyedWithin{60};

// p3 goes as `reason` says; p1's host loses the next `lost` notices of "hb"
// (the store keeps each value).
struct LostAnnouncement {
  const char* name;
  ParticipantLeftReason reason;
  int lost;
};

class MeetingLostAnnouncementTest : public ::testing::TestWithParam<LostAnnouncement> {
 protected:
  MeetingLostAnnouncementTest() : hub(4) {}

  void enter(std::size_t i) {
    hub[i].Adapter().Join(hub[i].me);
    hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, true);
    hub[i].Adapter().SetLeader(hub[0].me);
  }
  bool within(std::chrono::seconds bound, std::function<bool()> const& done) {
    return hub.PumpWithClockUntil(done, bound);
  }
  bool allKeyed() {
    for (std::size_t host = 0; host < hub.size(); ++host) {
      auto const shown = testing::KeyedShownTo(hub[host].app);
      for (std::size_t member = 0; member < hub.size(); ++member) {
        if (std::find(shown.begin(), shown.end(), hub[member].me.printf()) == shown.end()) {
          return false;
        }
      }
    }
    return true;
  }
  // p0 leads p1 to p3, whose mappings it finds on its first pass.
  void start() {
    for (std::size_t i : {1u, 2u, 3u}) enter(i);
    ASSERT_TRUE(within(kKeyedWithin, [&] {
      return hub.KeyPackPosted(1) && hub.KeyPackPosted(2) && hub.KeyPackPosted(3);
    }));
    enter(0);
    ASSERT_TRUE(within(kKeyedWithin, [&] { return allKeyed(); }));
  }

  std::size_t readsOfHeartbeat(std::size_t i) {
    auto const keys = hub[i].app.ReadKeys();
    return static_cast<std::size_t>(
        std::count(keys.begin(), keys.end(), kMeetingValueHeartbeatKey));
  }
  // How many of participant i's own wake-ups of its list, from the
  // `after`-th on, came before it handed `generation` to its media crypto:
  // counted in its log's order, however late the test looks.
  std::size_t wakeUpsBeforeKeying(std::size_t i, std::size_t after, std::uint32_t generation) {
    std::size_t woken = 0;
    for (auto const& line : testing::LoggedMessagesIn(hub[i].user.logger, "LPL",
                                                      {"workerLoop", "notifyKeyRotation"})) {
      if (line.function == "notifyKeyRotation") {
        if (woken >= after && line.message == "gen: " + std::to_string(generation)) break;
      } else if (line.message.starts_with("waking up is_timeout=1")) {
        ++woken;
      }
    }
    return woken - std::min(woken, after);
  }
  std::size_t wakeUps(std::size_t i) {
    return wakeUpsBeforeKeying(i, 0, std::numeric_limits<std::uint32_t>::max());
  }
  // The generation the stored heartbeat announces.
  std::optional<std::uint32_t> announced() {
    auto const raw = hub.host.Value(kMeetingValueHeartbeatKey);
    if (!raw) return std::nullopt;
    auto const bytes = checkAndStripVersion(*raw);
    return protoParseFromString<client::LPLHeartbeat>(std::string(bytes.begin(), bytes.end()))
        .data()
        .key_sequence();
  }
  bool holds(std::size_t i, std::uint32_t generation) {
    return hub[i].Adapter().GetMeetingKey(generation).is_result();
  }
  // The newest generation participant i's media crypto has a key for.
  std::uint32_t mediaKeyed(std::size_t i) {
    return hub[i].Adapter().GetE2EEMeetingCrypto()->GetLatestGeneration();
  }

  testing::MeetingHub hub;
};

// Right after one of p1's due passes, which read the store, p3 goes and
// p1's host loses the next notices of "hb". p0 moves to a key of a full
// rekey; once the store announces it and p1 holds it, p1's media crypto has
// it within one wake-up of p1's list (two counted, as p1 may take the key
// just after a wake-up the test saw), well before its next due pass.
TEST_P(MeetingLostAnnouncementTest, AFollowerHoldingTheAnnouncedKeyOpensMediaWithinAWakeUp) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::uint32_t const held = hub[3].Adapter().GetLatestMeetingKeyGeneration().get_result();
  std::size_t const reads = readsOfHeartbeat(1);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return readsOfHeartbeat(1) > reads; }))
      << "p1 never read the store on a due pass";

  hub[1].app.LoseEchoes(kMeetingValueHeartbeatKey, GetParam().lost);
  if (GetParam().reason == ParticipantLeftReason_Left) hub[3].Adapter().Leave();
  for (std::size_t i : {0u, 1u, 2u})
    hub[i].Adapter().OnParticipantLeave(hub[3].me, GetParam().reason);

  std::uint32_t generation = 0;
  ASSERT_TRUE(within(kKeyedWithin,
                     [&] {
                       std::optional<std::uint32_t> const listed = announced();
                       if (!listed || getBaseFullGeneration(*listed) <= getBaseFullGeneration(held))
                         return false;
                       generation = *listed;
                       return holds(1, generation);
                     }))
      << "p3 held " << held << "; the store announces " << announced().value_or(0);
  std::size_t const woken = wakeUps(1);
  EXPECT_TRUE(within(kKeyedWithin, [&] { return mediaKeyed(1) >= generation; }))
      << "p1's media crypto is keyed up to " << mediaKeyed(1) << ", not " << generation;
  EXPECT_LE(wakeUpsBeforeKeying(1, woken, generation), 2u)
      << "p1 opened no media under " << generation << " for that many wake-ups";
}

// p1's host carries each of the next changes of "hb" twice, so that p1
// is handed each heartbeat again once it applied it: the copy is no news,
// and no failure either.
class MeetingRepeatedHeartbeatNoticeTest : public MeetingLostAnnouncementTest {};

TEST_F(MeetingRepeatedHeartbeatNoticeTest, ACopyOfAnAppliedHeartbeatCountsNoFailure) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto const replaysRefused = [&] {
    auto const lines = testing::LoggedMessages(hub[1].user.logger, "LPL", "onHeartbeatException");
    return std::count_if(lines.begin(), lines.end(), [](auto const& line) {
      return line.find("expected t > ") != std::string::npos;
    });
  };
  auto const before = replaysRefused();
  hub[1].app.RepeatEchoes(kMeetingValueHeartbeatKey, 3);
  // The leader heartbeats every ten seconds of the meeting's time.
  within(std::chrono::seconds(40), [] { return false; });
  EXPECT_EQ(replaysRefused(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Heartbeat, MeetingLostAnnouncementTest,
    ::testing::Values(LostAnnouncement{"OneLostAfterALeave", ParticipantLeftReason_Left, 1},
                      LostAnnouncement{"OneLostAfterAKick", ParticipantLeftReason_Removed, 1},
                      LostAnnouncement{"TwoLostAfterALeave", ParticipantLeftReason_Left, 2}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
