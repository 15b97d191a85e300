// A kick heard at every moment of the leader's keying: behind a long task
// of its worker, just before and just after its rekey thread wakes, as a
// pass that boxes nobody numbers its key, and with the notices of the list
// that records it lost as the lead moves on (a leave too). Whatever the
// moment, the kicked participant ends listed kicked and holds no key made
// after its kick was heard: no ratchet step either, which it would derive
// from the key it holds. No host lists it keyed again once it listed it
// gone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "api/participant_info.h"
#include "api/participant_left_reason.h"
#include "core/protocol_constants.h"
#include "meeting/latest_generation_value.h"
#include "meeting/meeting_adapter.h"
#include "meeting/mkc.h"
#include "meeting/ratchet.h"
#include "runtime/message_version.h"
#include "support/hostile_hub_seat.h"
#include "support/meeting_hub.h"
#include "support/system_meeting_forgeries.h"

namespace jexobase {
namespace {

constexpr std::chrono::seconds kKeyedWithin{60};
// Long enough for a new leader's first full key and the lists after it.
constexpr std::chrono::seconds kListedWithin{240};

// When p2's kick reaches the hosts of those who stay (p0 leads).
enum class KickAt {
  // While p0's worker waits for its host's read of "mkg" as it steps the
  // key for a newcomer.
  kBehindANewcomersStep,
  // While p0's worker waits out a stranger's mapping that names no key pack.
  kBehindABogusMapping,
  // In the host turn that starts p3's leave, before p0's rekey thread wakes
  // for it.
  kJustBeforeTheRekeyThreadWakes,
  // While p3's leave's pass, awake, reads p1's challenge: its key is made.
  kJustAfterTheRekeyThreadWoke,
  // As a pass that boxes nobody numbers its key: p1 and p3 left, and p2's
  // mapping is the only one it finds.
  kDuringAPassThatBoxesNobody,
  // p1's host loses the notices of "hb" from the kick on, and p1 leads
  // once p0 rekeyed p2 away.
  kWithTheListsNoticeLostAndTheLeadMoving,
  // As that, but before the lead moves somebody writes back the list p1
  // verified last: p1 takes over a list without the kick its host reported.
  kWithTheListsNoticeLostAndTheStoreRewound,
  // As the notices lost with the lead moving, but only p0's host reports
  // the kick: p1 hears of it from p0's list alone, whose notices it lost.
  kToTheLeaderAloneWithTheListsNoticeLostAndTheLeadMoving,
  // p1 leads from the host turn of the kick on, before p0 lists it.
  kAsTheLeadMoves,
  // p1 leads, and the kick comes from its host's read of "mkg" as it
  // numbers its first key, on that reading thread.
  kWhileTheNewLeaderNumbersItsFirstKey,
  // The same from its read of p3's challenge as it boxes its first key.
  kWhileTheNewLeaderBoxesItsFirstKey,
};

struct KickCase {
  const char* name;
  KickAt at;
  // How the hosts report p2 gone: kicked, or left while its device runs on.
  ParticipantLeftReason reason = ParticipantLeftReason_Removed;
};

class MeetingKickTimingTest : public ::testing::TestWithParam<KickCase> {
 protected:
  MeetingKickTimingTest() : hub(4) {}

  bool within(std::chrono::seconds bound, std::function<bool()> const& done) {
    return hub.PumpWithClockUntil(done, bound);
  }
  std::uint32_t encrypting(std::size_t i) {
    return hub[i].Adapter().GetE2EEMeetingCrypto()->GetEncryptGeneration();
  }
  bool holds(std::size_t i, std::uint32_t generation) {
    return hub[i].Adapter().GetMeetingKey(generation).is_result();
  }
  // Whether host i's list names participant `who` gone as `reason` says
  // (kicked or left), and keyed no longer. Once it did, a list that keys it
  // again is recorded in `relisted`.
  bool listedGone(std::size_t i, std::size_t who, ParticipantLeftReason reason) {
    ParticipantInfo const info = hub[i].Adapter().GetParticipantInfo();
    auto const is = [&](auto const& user) { return user.get_participant() == hub[who].me; };
    auto const& gone = reason == ParticipantLeftReason_Removed ? info.kicked : info.left;
    bool const keyed = std::any_of(info.keyed.begin(), info.keyed.end(), is);
    if (keyed && listed_gone.contains(i)) relisted.insert(i);
    bool const listed = std::any_of(gone.begin(), gone.end(), is) && !keyed;
    if (listed) listed_gone.insert(i);
    return listed;
  }
  // What host i's list says of participant `who`.
  std::string listing(std::size_t i, std::size_t who) {
    ParticipantInfo const info = hub[i].Adapter().GetParticipantInfo();
    auto const is = [&](auto const& user) { return user.get_participant() == hub[who].me; };
    return "p" + std::to_string(i) + " lists it keyed " +
           std::to_string(std::any_of(info.keyed.begin(), info.keyed.end(), is)) + ", kicked " +
           std::to_string(std::any_of(info.kicked.begin(), info.kicked.end(), is)) + ", left " +
           std::to_string(std::any_of(info.left.begin(), info.left.end(), is)) + "; ";
  }
  void leave(std::size_t who, std::vector<std::size_t> const& told) {
    hub[who].Adapter().Leave();
    for (std::size_t i : told) {
      hub[i].Adapter().OnParticipantLeave(hub[who].me, ParticipantLeftReason_Left);
    }
  }
  // p0's hosts told of `who`'s departure as `reason`; the departed's device
  // runs on.
  void depart(std::size_t who, std::vector<std::size_t> const& told, ParticipantLeftReason reason) {
    for (std::size_t i : told) hub[i].Adapter().OnParticipantLeave(hub[who].me, reason);
  }
  void leadAll(std::size_t leader) {
    for (std::size_t i : {0u, 1u, 2u, 3u}) hub[i].Adapter().SetLeader(hub[leader].me);
  }
  // Every generation p0 wrote as "mkg" from the `from`-th write on.
  std::set<std::uint32_t> madeSince(std::size_t from) {
    std::set<std::uint32_t> made;
    auto const writes = hub[0].app.KeptWrites(kMeetingValueLatestGenerationKey);
    for (std::size_t k = from; k < writes.size(); ++k) {
      made.insert(DecodeLatestGeneration(checkAndStripVersion(writes[k])));
    }
    return made;
  }

  // p0 leads p0 to p3, all keyed.
  void start() {
    hub.JoinAll();
    hub.SetRatchetAll(true);
    ASSERT_TRUE(hub.SetLeaderOnceFollowersMapped(0));
    ASSERT_TRUE(within(kKeyedWithin, [&] { return hub.ShownKeyed({0, 1, 2, 3}, {0, 1, 2, 3}); }));
  }

  testing::MeetingHub hub;
  // The hosts whose lists named the departed gone, and those whose lists
  // keyed it again after that.
  std::set<std::size_t> listed_gone;
  std::set<std::size_t> relisted;
};

TEST_P(MeetingKickTimingTest, TheKickedHoldsNoKeyMadeAfterItsKickAndEndsListedKicked) {
  ASSERT_NO_FATAL_FAILURE(start());
  KickAt const at = GetParam().at;
  ParticipantLeftReason const reason = GetParam().reason;
  hub[0].app.KeepWrites(kMeetingValueLatestGenerationKey);
  std::size_t writes_at_kick = 0;
  bool kicked = false;
  // Who stays once the kick and what it races are over.
  std::vector<std::size_t> stay = {0, 1, 3};
  // Whose hosts report the kick: all who stay, unless a case says otherwise.
  std::optional<std::vector<std::size_t>> told;
  auto const kickNow = [&] {
    writes_at_kick = hub[0].app.KeptWrites(kMeetingValueLatestGenerationKey).size();
    depart(2, told.value_or(stay), reason);
    kicked = true;
  };
  // The list every host verified last before the kick, as stored.
  std::optional<std::vector<std::uint8_t>> const list_before_kick =
      hub.host.Value(kMeetingValueHeartbeatKey);
  // Whether p1 leads once p0 rekeyed p2 away.
  bool const lead_moves_after_rekey =
      at == KickAt::kWithTheListsNoticeLostAndTheLeadMoving ||
      at == KickAt::kWithTheListsNoticeLostAndTheStoreRewound ||
      at == KickAt::kToTheLeaderAloneWithTheListsNoticeLostAndTheLeadMoving;
  switch (at) {
    case KickAt::kBehindANewcomersStep: {
      testing::HubParticipant& newcomer = hub.Seat(testing::MeetingHub::ParticipantAt(4));
      hub[0].app.BeforeNextRead(kMeetingValueLatestGenerationKey, kickNow);
      stay = {0, 1, 3, newcomer.index};
      newcomer.Adapter().Join(newcomer.me);
      newcomer.Adapter().SetOption(MeetingOptionType_RATCHET, true);
      newcomer.Adapter().SetLeader(hub[0].me);
      for (std::size_t i : {0u, 1u, 2u, 3u}) hub[i].Adapter().OnParticipantJoin(newcomer.me);
      break;
    }
    case KickAt::kBehindABogusMapping:
      hub.Broadcast(testing::ForgeKeyPackMapping(testing::HostileHubSeat::Mallory(), 0xc1));
      hub.Heartbeat();
      kickNow();
      break;
    case KickAt::kJustBeforeTheRekeyThreadWakes:
      stay = {0, 1};
      leave(3, {0, 1, 2});
      kickNow();
      break;
    case KickAt::kJustAfterTheRekeyThreadWoke:
      stay = {0, 1};
      hub[0].app.BeforeNextRead(MeetingKeyChallenger::mvkey(hub[1].me), kickNow);
      leave(3, {0, 1, 2});
      break;
    case KickAt::kDuringAPassThatBoxesNobody:
      stay = {0};
      hub[0].app.BeforeNextRead(kMeetingValueLatestGenerationKey, kickNow);
      leave(1, {0, 2, 3});
      leave(3, {0, 2});
      break;
    case KickAt::kWithTheListsNoticeLostAndTheLeadMoving:
    case KickAt::kWithTheListsNoticeLostAndTheStoreRewound:
      hub[1].app.LoseEchoesUntilStopped(kMeetingValueHeartbeatKey);
      kickNow();
      break;
    case KickAt::kToTheLeaderAloneWithTheListsNoticeLostAndTheLeadMoving:
      hub[1].app.LoseEchoesUntilStopped(kMeetingValueHeartbeatKey);
      told = {0};
      kickNow();
      break;
    case KickAt::kAsTheLeadMoves:
      kickNow();
      leadAll(1);
      break;
    case KickAt::kWhileTheNewLeaderNumbersItsFirstKey:
      hub[1].app.BeforeNextRead(kMeetingValueLatestGenerationKey, kickNow);
      leadAll(1);
      break;
    case KickAt::kWhileTheNewLeaderBoxesItsFirstKey:
      hub[1].app.BeforeNextRead(MeetingKeyChallenger::mvkey(hub[3].me), kickNow);
      leadAll(1);
      break;
  }
  ASSERT_TRUE(within(kKeyedWithin, [&] { return kicked; })) << "the kick never came";
  std::uint32_t const held_at_kick = encrypting(2);
  if (lead_moves_after_rekey) {
    ASSERT_TRUE(within(kKeyedWithin, [&] {
      return getBaseFullGeneration(encrypting(0)) > getBaseFullGeneration(held_at_kick) &&
             listedGone(3, 2, reason);
    }));
    ASSERT_TRUE(hub.Settle());
    if (at == KickAt::kWithTheListsNoticeLostAndTheStoreRewound) {
      ASSERT_TRUE(list_before_kick);
      hub.StoreValue(kMeetingValueHeartbeatKey, *list_before_kick);
    }
    leadAll(1);
    ASSERT_TRUE(hub.Settle());
    hub[1].app.StopLosingEchoes(kMeetingValueHeartbeatKey);
  }

  std::size_t const last = at == KickAt::kAsTheLeadMoves || lead_moves_after_rekey ||
                                   at == KickAt::kWhileTheNewLeaderNumbersItsFirstKey ||
                                   at == KickAt::kWhileTheNewLeaderBoxesItsFirstKey
                               ? 1
                               : 0;
  EXPECT_TRUE(within(kListedWithin,
                     [&] {
                       bool same = true;
                       // Every list is looked at each round: one that keys p2 again is caught
                       // whenever it shows.
                       for (std::size_t i : stay) same = listedGone(i, 2, reason) && same;
                       for (std::size_t i : stay) same = same && encrypting(i) == encrypting(last);
                       return same && getBaseFullGeneration(encrypting(last)) >
                                          getBaseFullGeneration(held_at_kick);
                     }))
      << "p" << last << " encrypts with " << encrypting(last) << ", p2 held " << held_at_kick
      << "; " << [&] {
           std::string lists;
           for (std::size_t i : stay) lists += listing(i, 2);
           return lists;
         }();
  for (std::size_t i : relisted) ADD_FAILURE() << "p" << i << " listed p2 keyed after it was gone";
  ASSERT_TRUE(hub.Settle());
  for (std::uint32_t const made : madeSince(writes_at_kick)) {
    EXPECT_FALSE(holds(2, made)) << "p2 holds " << made << ", made after its kick";
  }
  EXPECT_FALSE(holds(2, encrypting(last)));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, MeetingKickTimingTest,
    ::testing::Values(
        KickCase{"BehindANewcomersStep", KickAt::kBehindANewcomersStep},
        KickCase{"BehindABogusMapping", KickAt::kBehindABogusMapping},
        KickCase{"JustBeforeTheRekeyThreadWakes", KickAt::kJustBeforeTheRekeyThreadWakes},
        KickCase{"JustAfterTheRekeyThreadWoke", KickAt::kJustAfterTheRekeyThreadWoke},
        KickCase{"DuringAPassThatBoxesNobody", KickAt::kDuringAPassThatBoxesNobody},
        KickCase{"WithTheListsNoticeLostAndTheLeadMoving",
                 KickAt::kWithTheListsNoticeLostAndTheLeadMoving},
        KickCase{"WithTheListsNoticeLostAndTheStoreRewound",
                 KickAt::kWithTheListsNoticeLostAndTheStoreRewound},
        KickCase{"ToTheLeaderAloneWithTheListsNoticeLostAndTheLeadMoving",
                 KickAt::kToTheLeaderAloneWithTheListsNoticeLostAndTheLeadMoving},
        KickCase{"AsTheLeadMoves", KickAt::kAsTheLeadMoves},
        KickCase{"ALeaveWithTheListsNoticeLostAndTheLeadMoving",
                 KickAt::kWithTheListsNoticeLostAndTheLeadMoving, ParticipantLeftReason_Left},
        KickCase{"ALeaveWithTheListsNoticeLostAndTheStoreRewound",
                 KickAt::kWithTheListsNoticeLostAndTheStoreRewound, ParticipantLeftReason_Left},
        KickCase{"ALeaveToTheLeaderAloneWithTheListsNoticeLostAndTheLeadMoving",
                 KickAt::kToTheLeaderAloneWithTheListsNoticeLostAndTheLeadMoving,
                 ParticipantLeftReason_Left},
        KickCase{"ALeaveAsTheLeadMoves", KickAt::kAsTheLeadMoves, ParticipantLeftReason_Left},
        KickCase{"WhileTheNewLeaderNumbersItsFirstKey",
                 KickAt::kWhileTheNewLeaderNumbersItsFirstKey},
        KickCase{"WhileTheNewLeaderBoxesItsFirstKey", KickAt::kWhileTheNewLeaderBoxesItsFirstKey},
        KickCase{"ALeaveWhileTheNewLeaderBoxesItsFirstKey",
                 KickAt::kWhileTheNewLeaderBoxesItsFirstKey, ParticipantLeftReason_Left}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
