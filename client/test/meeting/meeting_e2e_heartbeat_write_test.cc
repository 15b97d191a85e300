// The leader's "hb" write while another device writes "hb" too: a departed
// or kicked device whose host never told it, or any seat. Its writes make
// the leader's compare-and-set fail, or overwrite a heartbeat the store took
// while the leader's echo of it is late or lost. Either costs the leader a
// wake-up at most: its lists, and the key for a departure, come as soon as
// they would alone, and no follower meets two heartbeats of one step.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "client/meeting.pb.h"
#include "core/hex.h"
#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "meeting/lpl_opic.h"
#include "meeting/meeting_adapter.h"
#include "meeting/outbound_meeting_value.h"
#include "runtime/message_version.h"
#include "support/logged_messages.h"
#include "support/meeting_hub.h"
#include "support/shown_participant_info.h"
#include "support/system_meeting_forgeries.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Who writes "hb" beside the leader.
enum class Writer {
  // A seat replays the leader's own first heartbeat.
  kSeatReplaying,
  // A seat stores a heartbeat one step on that nobody signed.
  kSeatForging,
  // The former leader p0, gone: its own signed heartbeats land between its
  // successor's, as a departed device running on writes them.
  kDepartedLeader,
  // The kicked p2's host, its device running on, replays the leader's first.
  kKicked,
  // A seat replays the leader's heartbeat of the step before the one it is
  // writing: the store goes back one step between two of the leader's.
  kSeatReplayingPrevious,
};

// When the other writer writes.
enum class Moment {
  // Before each of the leader's writes: its compare-and-set finds another
  // value every time.
  kBeforeEachWrite,
  // Once, over a heartbeat the store took and carried to the followers, while
  // the leader's echo of it is held until the leader writes again.
  kOverTheStoredEchoLate,
  // The same, the leader's echo of it lost.
  kOverTheStoredEchoLost,
  // The same, and again over the leader's plain rewrite of it, which the
  // store took and carried to the followers: the leader's echo of that one
  // held past its wait, and carried once the leader, looking at the store,
  // found the other's value there.
  kOverTheStoredRewriteEchoLate,
  // The same, the leader's echo of the rewrite lost: only the store's
  // value, another's by then, tells the leader about the rewrite.
  kOverTheStoredRewriteEchoLost,
  // The same, the leader's echo of the rewrite held until the leader writes
  // "hb" again, past the wait for it.
  kOverTheStoredRewriteEchoLater,
  // The same at the take-over's first heartbeat, of the departed former
  // leader's successor.
  kOverTheTakeOversRewriteEchoLost,
  // The same, the other writer writing over it twice.
  kOverTheStoredEchoLostTwice,
  // The same, follower p1's host holding both back and its reads giving
  // the other's value: p1 reads the forgery over the leader's heartbeat
  // before the leader's heartbeat reaches it.
  kOverTheStoredEchoLostReadAhead,
  // The same, follower p1 reading the store while both are carried to it:
  // its read returns the other's value once the leader's heartbeat and the
  // other's wait in its queue.
  kOverTheStoredEchoLostReadAsCarried,
  // Over every write of one heartbeat: the store takes the leader's next
  // heartbeat and each write of it again, and carries each to the
  // followers, while it holds the leader's echoes for longer than any count
  // of rewrites; the other writer writes over each before the leader looks
  // at the store.
  kOverEveryStoredRewriteEchoesHeld,
  // As kOverTheStoredRewriteEchoLost, the leader's read of the store after
  // the rewrite failing: the host's read throws.
  kOverTheStoredRewriteEchoLostReadFails,
  // The store takes none of the leader's "hb" writes for longer than the
  // peer clock lets a heartbeat come late, then takes them again: the
  // heartbeat given up reaches the followers stale.
  kEveryWriteLostPastThePeerClocksAllowance,
};

// How long the store takes none of the leader's writes in
// kEveryWriteLostPastThePeerClocksAllowance: twice the 15 s a heartbeat may
// come late.
constexpr std::chrono::seconds kOutage{30};

// How many of the leader's writes of one heartbeat the store holds the
// echoes of: its first try, a compare-and-set and a plain write, and three
// tries more.
constexpr int kHeldWrites = 8;

struct HeartbeatWriteRow {
  char const* name;
  Writer writer;
  Moment moment;
  bool ratchet = true;
};

// Whether the row's other writer writes over the leader's plain rewrite too.
bool rewritesOverTheStored(HeartbeatWriteRow const& row) {
  return row.moment == Moment::kOverTheStoredRewriteEchoLate ||
         row.moment == Moment::kOverTheStoredRewriteEchoLost ||
         row.moment == Moment::kOverTheStoredRewriteEchoLater ||
         row.moment == Moment::kOverTheTakeOversRewriteEchoLost ||
         row.moment == Moment::kOverTheStoredRewriteEchoLostReadFails;
}

class MeetingHeartbeatWriteTest : public ::testing::TestWithParam<HeartbeatWriteRow> {
 protected:
  MeetingHeartbeatWriteTest() : hub(4) {}
  ~MeetingHeartbeatWriteTest() override { hub.SetWriteHook(nullptr); }

  HeartbeatWriteRow const& row() const { return GetParam(); }

  void enter(std::size_t i) {
    hub[i].Adapter().Join(hub[i].me);
    hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, row().ratchet);
    hub[i].Adapter().SetLeader(hub[0].me);
  }

  // Every host in `hosts` lists exactly `hosts` keyed.
  bool keyedAlike(std::vector<std::size_t> const& hosts) {
    std::vector<MeetingParticipant> expected;
    for (std::size_t i : hosts) expected.push_back(hub[i].me);
    std::sort(expected.begin(), expected.end());
    return std::all_of(hosts.begin(), hosts.end(), [&](std::size_t i) {
      std::vector<MeetingParticipant> keyed;
      for (auto const& user : hub[i].Adapter().GetParticipantInfo().keyed) {
        keyed.push_back(user.get_participant());
      }
      std::sort(keyed.begin(), keyed.end());
      return keyed == expected;
    });
  }

  std::uint32_t encrypting(std::size_t i) {
    return hub[i].Adapter().GetE2EEMeetingCrypto()->GetEncryptGeneration();
  }

  // Every host in `hosts` lists exactly `hosts` keyed and encrypts with one
  // key, made after `before`.
  bool rekeyedAlike(std::vector<std::size_t> const& hosts, std::uint32_t before) {
    return keyedAlike(hosts) && std::all_of(hosts.begin(), hosts.end(), [&](std::size_t i) {
             return encrypting(i) > before && encrypting(i) == encrypting(hosts.front());
           });
  }

  static client::LPLHeartbeat parsed(std::vector<std::uint8_t> const& raw) {
    auto const bytes = checkAndStripVersion(raw);
    return protoParseFromString<client::LPLHeartbeat>(std::string(bytes.begin(), bytes.end()));
  }
  static std::uint32_t counterOf(std::vector<std::uint8_t> const& raw) {
    return parsed(raw).data().counter();
  }

  // p0 leads p0, p1, p2 and p3, all keyed alike; every host keeps what it
  // writes under "hb".
  void start() {
    for (std::size_t i = 0; i < 4; ++i) {
      hub[i].app.KeepWrites(kMeetingValueHeartbeatKey);
      enter(i);
    }
    ASSERT_TRUE(hub.PumpWithClockUntil([&] { return keyedAlike({0, 1, 2, 3}); }));
    first_heartbeat = hub[0].app.KeptWrites(kMeetingValueHeartbeatKey).front();
  }

  // What the other writer stores now.
  std::vector<std::uint8_t> othersHeartbeat() {
    switch (row().writer) {
      case Writer::kSeatForging:
        return testing::ForgeNextHeartbeat(*hub.host.Value(kMeetingValueHeartbeatKey));
      case Writer::kDepartedLeader:
        // Its last is the list taken over, which the successor's first
        // compare-and-set expects: over that one it replays its first.
        if (row().moment == Moment::kOverTheTakeOversRewriteEchoLost) break;
        return hub[0].app.KeptWrites(kMeetingValueHeartbeatKey).back();
      case Writer::kSeatReplayingPrevious: {
        auto const written = hub[0].app.KeptWrites(kMeetingValueHeartbeatKey);
        return written.size() < 2 ? first_heartbeat : written[written.size() - 2];
      }
      case Writer::kSeatReplaying:
      case Writer::kKicked:
        break;
    }
    return first_heartbeat;
  }

  void othersWrite() {
    if (row().writer == Writer::kKicked) {
      hub[2].app.SetMeetingValue(kMeetingValueHeartbeatKey, othersHeartbeat());
    } else {
      hub.StoreValue(kMeetingValueHeartbeatKey, othersHeartbeat());
    }
  }

  // The leader the row watches: p0, or for the departed former leader p1,
  // whose take-over of p2 and p3 has settled once p0 left.
  std::size_t leader() {
    if (row().writer != Writer::kDepartedLeader) return 0;
    // Every host is told the list as it stands first: the take-over keeps
    // it, so only the leader changes for them.
    hub.PumpWithClockUntil([] { return false; },
                           3 * lpl::OnParticipantInfoChangedSender::opic_interval);
    hub[0].Adapter().Leave();
    for (std::size_t i : {1u, 2u, 3u}) hub[i].Adapter().SetLeader(hub[1].me);
    EXPECT_TRUE(hub.PumpWithClockUntil([&] {
      return testing::LeaderShownTo(hub[2].app) == hub[1].me &&
             testing::LeaderShownTo(hub[3].app) == hub[1].me &&
             !hub[1].app.KeptWrites(kMeetingValueHeartbeatKey).empty();
    }));
    return 1;
  }

  // The departure whose key the row waits for: the departed former leader's
  // itself, or p2's, which leaves or is kicked; the hosts that stay.
  std::vector<std::size_t> depart() {
    switch (row().writer) {
      case Writer::kDepartedLeader:
        for (std::size_t i : {1u, 2u, 3u}) {
          hub[i].Adapter().OnParticipantLeave(hub[0].me, ParticipantLeftReason_Left);
        }
        return {1, 2, 3};
      case Writer::kKicked:
        for (std::size_t i : {0u, 1u, 3u}) {
          hub[i].Adapter().OnParticipantLeave(hub[2].me, ParticipantLeftReason_Removed);
        }
        break;
      case Writer::kSeatReplaying:
      case Writer::kSeatForging:
      case Writer::kSeatReplayingPrevious:
        hub[2].Adapter().Leave();
        for (std::size_t i : {0u, 1u, 3u}) {
          hub[i].Adapter().OnParticipantLeave(hub[2].me, ParticipantLeftReason_Left);
        }
        break;
    }
    return {0, 1, 3};
  }

  // From now on, before each "hb" write of `leader`'s host, the other
  // writer's heartbeat lands first.
  void writeBeforeEachWriteOf(std::size_t leader) {
    hub.SetWriteHook([this, leader](MeetingParticipant const& writer, std::string const& key) {
      if (writer == hub[leader].me && key == kMeetingValueHeartbeatKey) othersWrite();
    });
  }

  // At the leader's next "hb" write the store takes it and tells every host,
  // the leader's holding or losing its echo, and the other writer writes over
  // it; the leader's own compare-and-set then finds the other's value. A held
  // echo is carried once the leader writes "hb" again.
  void writeOverTheNextStoredHeartbeatOf(std::size_t leader) {
    bool const late = row().moment == Moment::kOverTheStoredEchoLate;
    bool const rewrite_too = rewritesOverTheStored(row());
    bool const read_fails = row().moment == Moment::kOverTheStoredRewriteEchoLostReadFails;
    bool const rewrite_lost = row().moment == Moment::kOverTheStoredRewriteEchoLost ||
                              row().moment == Moment::kOverTheTakeOversRewriteEchoLost ||
                              read_fails;
    bool const echo_later = row().moment == Moment::kOverTheStoredRewriteEchoLater;
    hub.SetWriteHook([this, leader, late, rewrite_too, rewrite_lost, echo_later, read_fails](
                         MeetingParticipant const& writer, std::string const& key) {
      if (!(writer == hub[leader].me) || key != kMeetingValueHeartbeatKey || echo_released) return;
      if (rewrite_too && overwritten && !rewrite_overwritten) {
        // The rewrite is stored and carried as it comes; the leader reads
        // the store only once its echo's wait ran out.
        rewrite_overwritten = true;
        if (rewrite_lost) {
          hub[leader].app.LoseEchoes(kMeetingValueHeartbeatKey);
        } else {
          hub[leader].app.HoldEchoes(kMeetingValueHeartbeatKey);
        }
        hub[leader].app.BeforeNextRead(kMeetingValueHeartbeatKey,
                                       [this, leader, rewrite_lost, echo_later, read_fails] {
                                         othersWrite();
                                         if (!rewrite_lost && !echo_later) {
                                           hub[leader].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
                                         }
                                         if (read_fails)
                                           throw std::runtime_error("the store cannot be read");
                                       });
        return;
      }
      if (overwritten) {
        if (late || echo_later) hub[leader].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
        echo_released = true;
        return;
      }
      overwritten = true;
      bool const held_for_p1 = row().moment == Moment::kOverTheStoredEchoLostReadAsCarried ||
                               row().moment == Moment::kOverTheStoredEchoLostReadAhead;
      if (held_for_p1) hub[1].app.HoldEchoes(kMeetingValueHeartbeatKey);
      if (late) {
        hub[leader].app.HoldEchoes(kMeetingValueHeartbeatKey);
      } else {
        hub[leader].app.LoseEchoes(kMeetingValueHeartbeatKey);
      }
      hub.StoreValue(kMeetingValueHeartbeatKey,
                     hub[leader].app.KeptWrites(kMeetingValueHeartbeatKey).back());
      othersWrite();
      if (row().moment == Moment::kOverTheStoredEchoLostTwice) othersWrite();
      if (row().moment == Moment::kOverTheStoredEchoLostReadAsCarried) readAsCarried(1);
      if (row().moment == Moment::kOverTheStoredEchoLostReadAhead) readAhead(1);
    });
  }

  // From the leader's next "hb" write on, the store takes and carries each
  // of its writes, holds the leader's echoes, and the other writer writes
  // over each before the leader reads the store; once the leader has
  // written that heartbeat kHeldWrites times, or writes another, every
  // echo held is carried and the other writer stops.
  void writeOverEveryStoredRewriteOf(std::size_t leader) {
    hub.SetWriteHook([this, leader](MeetingParticipant const& writer, std::string const& key) {
      if (!(writer == hub[leader].me) || key != kMeetingValueHeartbeatKey || echo_released) return;
      auto const writing = hub[leader].app.KeptWrites(kMeetingValueHeartbeatKey).back();
      if (!held_heartbeat) {
        held_heartbeat = writing;
        hub[leader].app.HoldEchoes(kMeetingValueHeartbeatKey);
      }
      if (writing != *held_heartbeat || ++held_writes > kHeldWrites) {
        hub[leader].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
        echo_released = true;
        return;
      }
      hub[leader].app.BeforeNextRead(kMeetingValueHeartbeatKey, [this] {
        if (hub.host.Value(kMeetingValueHeartbeatKey) == held_heartbeat) othersWrite();
      });
    });
  }

  // For kOutage from now, the store takes none of `leader`'s "hb" writes.
  void loseEveryWriteOfFor(std::size_t leader, std::chrono::seconds outage) {
    auto const until = hub.clock.MonotonicTime() + std::chrono::nanoseconds(outage).count();
    hub.SetWriteHook(
        [this, leader, until](MeetingParticipant const& writer, std::string const& key) {
          if (writer == hub[leader].me && key == kMeetingValueHeartbeatKey &&
              hub.clock.MonotonicTime() < until) {
            hub.host.InjectFault(kMeetingValueHeartbeatKey,
                                 testing::FakeMeetingApp::WriteFault::kLoseWrite);
          }
        });
  }

  // Follower i reads "hb" as the store holds it now until it did once; its
  // next read catches up and hands it what was held for it.
  void readAhead(std::size_t i) {
    hub[i].app.LagReads(kMeetingValueHeartbeatKey);
    hub[i].app.BeforeNextRead(kMeetingValueHeartbeatKey, [this, i] {
      hub[i].app.BeforeNextRead(kMeetingValueHeartbeatKey, [this, i] {
        hub[i].app.CatchUpReads(kMeetingValueHeartbeatKey);
        hub[i].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
      });
    });
  }

  // Follower i's next read of "hb" returns what the store holds now, and
  // does so only once the changes held for it are in its queue.
  void readAsCarried(std::size_t i) {
    hub[i].app.LagReads(kMeetingValueHeartbeatKey);
    hub[i].app.BeforeNextRead(kMeetingValueHeartbeatKey, [this, i] {
      auto const queued = std::make_shared<std::promise<void>>();
      hub[i].user.logger.ActAtLine("recvd_hbs_.size(): 2", [queued] { queued->set_value(); });
      hub[i].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
      hub[i].app.HandTo(hub[i].Adapter());
      EXPECT_EQ(queued->get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
      hub[i].app.BeforeNextRead(kMeetingValueHeartbeatKey,
                                [this, i] { hub[i].app.CatchUpReads(kMeetingValueHeartbeatKey); });
    });
  }

  testing::MeetingHub hub;
  std::vector<std::uint8_t> first_heartbeat;
  // The hook's progress: the hub runs a copy of it each time.
  bool overwritten = false;
  bool rewrite_overwritten = false;
  bool echo_released = false;
  std::optional<std::vector<std::uint8_t>> held_heartbeat;
  int held_writes = 0;
};

// What a departure costs with nobody else writing "hb", in the meeting's time,
// with room for one wake-up of the leader's.
constexpr std::chrono::seconds kUsualBound{15};

// The same for the row: a rewrite whose echo is held costs the leader the
// echo's whole wait on top, and then its look at the store and its next
// wake-up before the usual departure's cost: about 24 s in all, beyond the
// 20 s of the echo alone.
std::chrono::seconds usualBoundOf(HeartbeatWriteRow const& row) {
  if (row.moment == Moment::kOverEveryStoredRewriteEchoesHeld) {
    // Every try of the leader's waits for its echo, and the usual after it;
    // the list comes within the usual after the last.
    return (kHeldWrites / 2 + 1) *
               (kUsualBound + std::chrono::seconds(OutboundMeetingValue::kDefaultTimeoutSeconds)) +
           kUsualBound;
  }
  if (row.moment == Moment::kEveryWriteLostPastThePeerClocksAllowance) {
    // The outage, then a rewrite's wait for its echo.
    return kOutage + kUsualBound +
           2 * std::chrono::seconds(OutboundMeetingValue::kDefaultTimeoutSeconds);
  }
  if (!rewritesOverTheStored(row)) return kUsualBound;
  return 2 * kUsualBound + std::chrono::seconds(OutboundMeetingValue::kDefaultTimeoutSeconds);
}

TEST_P(MeetingHeartbeatWriteTest, TheLeadersListsComeAsUsualAndNoFollowerRefusesOne) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The successor's first heartbeat is the take-over's.
  bool const at_take_over = row().moment == Moment::kOverTheTakeOversRewriteEchoLost;
  if (at_take_over) writeOverTheNextStoredHeartbeatOf(1);
  std::size_t const lead = leader();
  if (row().moment == Moment::kBeforeEachWrite) {
    writeBeforeEachWriteOf(lead);
  } else if (row().moment == Moment::kOverEveryStoredRewriteEchoesHeld) {
    writeOverEveryStoredRewriteOf(lead);
  } else if (row().moment == Moment::kEveryWriteLostPastThePeerClocksAllowance) {
    loseEveryWriteOfFor(lead, kOutage);
  } else if (!at_take_over) {
    writeOverTheNextStoredHeartbeatOf(lead);
  }
  std::uint32_t const before = encrypting(lead);
  std::vector<std::size_t> const staying = depart();
  auto const since = hub.clock.MonotonicTime();
  EXPECT_TRUE(
      hub.PumpWithClockUntil([&] { return rekeyedAlike(staying, before); }, usualBoundOf(row())))
      << "not listed after " << (hub.clock.MonotonicTime() - since) / 1'000'000'000 << " s";

  if (row().moment == Moment::kOverTheStoredRewriteEchoLostReadFails) {
    // The leader's look at the store did fail: the rewrite was given up all
    // the same.
    EXPECT_THAT(testing::LoggedMessages(hub[lead].user.logger, "LPL", "readStoredHeartbeatValue"),
                Contains(StartsWith("stored heartbeat not read")));
  }

  // Two more of the leader's lists.
  std::uint32_t const counter =
      counterOf(hub[lead].app.KeptWrites(kMeetingValueHeartbeatKey).back());
  EXPECT_TRUE(hub.PumpWithClockUntil(
      [&] {
        return counterOf(hub[lead].app.KeptWrites(kMeetingValueHeartbeatKey).back()) >= counter + 2;
      },
      2 * kUsualBound));
  ASSERT_TRUE(hub.Settle());
  // Whatever the other writer stored is refused; no heartbeat that chains on
  // from one of the leader's ever is.
  auto const written = hub[lead].app.KeptWrites(kMeetingValueHeartbeatKey);
  std::set<std::string> leaders;
  for (auto const& raw : written) leaders.insert(hexEncodeUnchecked(WoofDigest(parsed(raw))));
  std::vector<std::string> broken;
  for (std::size_t i : staying) {
    if (i == lead) continue;
    for (auto const& line :
         testing::LoggedMessages(hub[i].user.logger, "LPL", "verifyHeartbeatPrevHash")) {
      auto const named = line.rfind("!= ");
      if (line.starts_with("invalid previous heartbeat hash") && named != std::string::npos &&
          leaders.contains(line.substr(named + 3))) {
        broken.push_back("p" + std::to_string(i) + ": " + line);
      }
    }
  }
  EXPECT_THAT(broken, IsEmpty());

  // Each heartbeat of the leader's goes on from the one it wrote before: a
  // follower may have taken any it handed to the host. The lead's first goes
  // on from its predecessor's.
  for (std::size_t a = 1; a < written.size(); ++a) {
    std::string const previous = parsed(written[a]).data().annex_1().previous_heartbeat_hash();
    if (written[a] != written[a - 1] && !previous.empty()) {
      EXPECT_EQ(hexEncodeUnchecked(previous),
                hexEncodeUnchecked(hashToProtoBytes(WoofDigest(parsed(written[a - 1])))))
          << "write " << a;
    }
  }

  // No two different heartbeats of the leader's at one step.
  for (std::size_t a = 0; a < written.size(); ++a) {
    for (std::size_t b = a + 1; b < written.size(); ++b) {
      if (written[a] != written[b]) {
        EXPECT_NE(counterOf(written[a]), counterOf(written[b])) << "writes " << a << ", " << b;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    HeartbeatWrites, MeetingHeartbeatWriteTest,
    ::testing::Values(
        HeartbeatWriteRow{"ASeatReplayingBeforeEachWrite", Writer::kSeatReplaying,
                          Moment::kBeforeEachWrite},
        HeartbeatWriteRow{"ASeatForgingBeforeEachWrite", Writer::kSeatForging,
                          Moment::kBeforeEachWrite},
        HeartbeatWriteRow{"TheDepartedLeaderBeforeEachWrite", Writer::kDepartedLeader,
                          Moment::kBeforeEachWrite},
        HeartbeatWriteRow{"TheKickedBeforeEachWrite", Writer::kKicked, Moment::kBeforeEachWrite},
        HeartbeatWriteRow{"ALegacyMeetingsSeatBeforeEachWrite", Writer::kSeatReplaying,
                          Moment::kBeforeEachWrite, false},
        HeartbeatWriteRow{"ASeatOverTheStoredEchoLate", Writer::kSeatReplaying,
                          Moment::kOverTheStoredEchoLate},
        HeartbeatWriteRow{"ASeatOverTheStoredEchoLost", Writer::kSeatForging,
                          Moment::kOverTheStoredEchoLost},
        HeartbeatWriteRow{"TheDepartedLeaderOverTheStoredEchoLate", Writer::kDepartedLeader,
                          Moment::kOverTheStoredEchoLate},
        HeartbeatWriteRow{"TheKickedOverTheStoredEchoLost", Writer::kKicked,
                          Moment::kOverTheStoredEchoLost},
        HeartbeatWriteRow{"ASeatOverTheStoredRewriteEchoLate", Writer::kSeatForging,
                          Moment::kOverTheStoredRewriteEchoLate},
        HeartbeatWriteRow{"TheKickedOverTheStoredRewriteEchoLate", Writer::kKicked,
                          Moment::kOverTheStoredRewriteEchoLate},
        HeartbeatWriteRow{"ASeatOverTheStoredRewriteEchoLost", Writer::kSeatForging,
                          Moment::kOverTheStoredRewriteEchoLost},
        HeartbeatWriteRow{"TheKickedOverTheStoredRewriteEchoLost", Writer::kKicked,
                          Moment::kOverTheStoredRewriteEchoLost},
        HeartbeatWriteRow{"TheDepartedLeaderOverTheTakeOversRewriteEchoLost",
                          Writer::kDepartedLeader, Moment::kOverTheTakeOversRewriteEchoLost},
        HeartbeatWriteRow{"ASeatOverTheStoredRewriteEchoLater", Writer::kSeatForging,
                          Moment::kOverTheStoredRewriteEchoLater},
        HeartbeatWriteRow{"ASeatOverEveryStoredRewriteEchoesHeld", Writer::kSeatForging,
                          Moment::kOverEveryStoredRewriteEchoesHeld},
        HeartbeatWriteRow{"TheKickedOverEveryStoredRewriteEchoesHeld", Writer::kKicked,
                          Moment::kOverEveryStoredRewriteEchoesHeld},
        HeartbeatWriteRow{"ALegacyMeetingsSeatOverEveryStoredRewriteEchoesHeld",
                          Writer::kSeatForging, Moment::kOverEveryStoredRewriteEchoesHeld, false},
        HeartbeatWriteRow{"TheDepartedLeaderOverTheStoredRewriteEchoLate", Writer::kDepartedLeader,
                          Moment::kOverTheStoredRewriteEchoLate},
        HeartbeatWriteRow{"ALegacyMeetingsSeatOverTheStoredRewriteEchoLate", Writer::kSeatForging,
                          Moment::kOverTheStoredRewriteEchoLate, false},
        HeartbeatWriteRow{"ALegacyMeetingsSeatOverTheStoredEchoLate", Writer::kSeatReplaying,
                          Moment::kOverTheStoredEchoLate, false},
        HeartbeatWriteRow{"ASeatReplayingThePreviousStepBeforeEachWrite",
                          Writer::kSeatReplayingPrevious, Moment::kBeforeEachWrite},
        HeartbeatWriteRow{"ASeatReplayingThePreviousStepOverTheStoredEchoLost",
                          Writer::kSeatReplayingPrevious, Moment::kOverTheStoredEchoLost},
        HeartbeatWriteRow{"ASeatForgingTwiceOverTheStoredEchoLost", Writer::kSeatForging,
                          Moment::kOverTheStoredEchoLostTwice},
        HeartbeatWriteRow{"ALegacyMeetingsSeatForgingTwiceOverTheStoredEchoLost",
                          Writer::kSeatForging, Moment::kOverTheStoredEchoLostTwice, false},
        HeartbeatWriteRow{"ASeatForgingOverTheStoredEchoLostReadAsCarried", Writer::kSeatForging,
                          Moment::kOverTheStoredEchoLostReadAsCarried},
        HeartbeatWriteRow{"ASeatForgingOverTheStoredEchoLostReadAhead", Writer::kSeatForging,
                          Moment::kOverTheStoredEchoLostReadAhead},
        HeartbeatWriteRow{"ASeatOverTheStoredRewriteEchoLostAndTheStoreUnreadable",
                          Writer::kSeatForging, Moment::kOverTheStoredRewriteEchoLostReadFails},
        HeartbeatWriteRow{"TheKickedOverTheStoredRewriteEchoLostAndTheStoreUnreadable",
                          Writer::kKicked, Moment::kOverTheStoredRewriteEchoLostReadFails},
        HeartbeatWriteRow{"EveryWriteLostPastThePeerClocksAllowance", Writer::kSeatForging,
                          Moment::kEveryWriteLostPastThePeerClocksAllowance},
        HeartbeatWriteRow{"ALegacyMeetingsEveryWriteLostPastThePeerClocksAllowance",
                          Writer::kSeatForging, Moment::kEveryWriteLostPastThePeerClocksAllowance,
                          false}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
