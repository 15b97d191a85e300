// Long runs of leader changes. The lead moves round three devices that stay;
// each round a newcomer joins, the leader kicks the newcomer of the round
// before, and the lead moves on. Every other round the followers' hosts
// lose the leader's lists and the successor's host its boxes, so that the
// former leader ends ahead of its successor's take-over key and follows it
// back. After every round those staying hear each other and the kicked hold
// no key they use; over the run what each device keeps stays within what a
// meeting of four needs (the host lets the posts of those gone go), and the
// process's threads, the values stored and the work of a round stay as they
// were once the run was under way. In some rows a seat names steps the
// leader never makes each round and carries the kicked newcomer's mapping
// again; in others it floods each newcomer's name with mappings before it
// joins, carries old boxes again and writes an old heartbeat over the
// stored one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "api/meeting_option_type.h"
#include "api/participant_left_reason.h"
#include "core/protocol_constants.h"
#include "meeting/hub_keys.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "meeting/meeting_crypto_e2ee.h"
#include "meeting/ratchet.h"
#include "support/hostile_hub_seat.h"
#include "support/meeting_hub.h"
#include "support/system_meeting_forgeries.h"
#include "support/system_meeting_media.h"
#include "support/thread_count.h"

namespace jexobase {
namespace {

constexpr std::chrono::seconds kKeyedWithin{60};
// The list's chain grows by a link at each change until it is written again
// as one whole list.
constexpr std::size_t kLinksBeforeTheChainIsWrittenWhole = 20;
// Losses come every other round and the lead turns round three devices:
// every six rounds both repeat. The work of two rounds once the run is
// under way (rounds 7 and 8) is compared with that of the run's last two,
// which have the same leaders and losses.
constexpr std::size_t kWindow = 2;
constexpr std::size_t kUnderWay = 8;
// The shorter run's rounds: four times as many end on the same leaders and
// losses as rounds 7 and 8.
constexpr std::size_t kN = 5;

// What one device keeps across leader changes: its list's records and
// queues, and the generations its media crypto retired that still decrypt.
struct Kept {
  lpl::Runner::KeptCounts list;
  std::size_t retired = 0;
  // Each count, named, as a table for the bound.
  std::map<std::string, std::size_t> counts() const {
    return {
        {"leads taken over", list.leads_taken_over},  {"own keys over", list.own_keys_over},
        {"keys boxed over own", list.boxed_over_own}, {"key notices", list.key_notices},
        {"removals queued", list.removals_queued},    {"departures heard", list.departures_heard},
        {"latest boxes", list.latest_boxes},          {"retired generations", retired}};
  }
  // What grows with a lead's length, not with the members: back where it
  // was once the run was under way.
  std::map<std::string, std::size_t> sinceUnderWay() const {
    return {{"own heartbeats", list.own_heartbeats}};
  }
};

// The steps of the key in use a seat names each round, none of which the
// leader makes.
constexpr std::uint32_t kForgedStepsPerRound = 8;
// The mappings a seat posts in each newcomer's name before it joins, and
// the oldest boxes it carries to each staying device again.
constexpr int kFlood = 8;
constexpr std::size_t kBoxesCarriedAgain = 4;

// The work of the whole hub so far, each host call counted under its kind:
// reads and writes by meeting value, posts by category.
using Work = std::map<std::string, std::size_t>;

std::string valueKind(std::string const& key) {
  if (key == kMeetingValueHeartbeatKey || key == "ff" || key == "mkg") return key;
  if (key.starts_with("lpl_mkc_")) return "challenge";
  if (key.starts_with("lpl_")) return "list link";
  return "key pack";
}

Work since(Work now, Work const& before) {
  for (auto const& [kind, count] : before) now[kind] -= count;
  return now;
}

struct LongRun {
  const char* name;
  std::size_t rounds;
  // Whether two leads in a row lose their lists and boxes, or every other.
  bool losses_in_a_row = false;
  // Whether each kicked newcomer comes back from its device with a new key
  // pack, is refused, and stays until the lead has moved on.
  bool rejoins = false;
  // Whether a seat forges steps and carries the kicked newcomer's mapping.
  bool forges = false;
  // Whether, each round, a seat floods the newcomer's name with mappings
  // before it joins, carries each staying device's oldest boxes to it
  // again, and writes the oldest heartbeat it saw over the stored one.
  bool floods = false;
  bool lossy(std::size_t round) const { return losses_in_a_row ? round % 3 != 0 : round % 2 == 1; }
  friend std::ostream& operator<<(std::ostream& os, LongRun const& row) { return os << row.name; }
};

class MeetingLeaderChangesRunTest : public ::testing::TestWithParam<LongRun> {
 protected:
  MeetingLeaderChangesRunTest() : hub(3) {}

  bool within(std::function<bool()> const& done) {
    return hub.PumpWithClockUntil(done, kKeyedWithin);
  }
  void enter(std::size_t i, std::size_t leader) {
    hub[i].Adapter().Join(hub[i].me);
    hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, true);
    hub[i].Adapter().SetLeader(hub[leader].me);
  }
  std::vector<std::size_t> members() const {
    std::vector<std::size_t> all = staying;
    if (newcomer) all.push_back(*newcomer);
    return all;
  }
  // Every member encrypts with the leader's key and each pair opens what
  // the other seals.
  bool onOneKey() {
    std::vector<std::size_t> const all = members();
    for (std::size_t i : all) {
      if (keys.encrypting(i) != keys.encrypting(staying.front())) return false;
    }
    for (std::size_t a : all) {
      for (std::size_t b : all) {
        if (a < b && !testing::HearEachOther(keys.media(a), hub[a].me, keys.media(b), hub[b].me)) {
          return false;
        }
      }
    }
    return true;
  }
  std::string generations() {
    std::string text;
    for (std::size_t i : members()) {
      text +=
          "p" + std::to_string(i) + " encrypts with " + std::to_string(keys.encrypting(i)) + "; ";
    }
    for (std::size_t a : members()) {
      for (std::size_t b : members()) {
        if (a < b && !testing::HearEachOther(keys.media(a), hub[a].me, keys.media(b), hub[b].me)) {
          text += "p" + std::to_string(a) + " and p" + std::to_string(b) + " are deaf; ";
        }
      }
    }
    return text;
  }

  // The kicked p`kicked` comes back from its device, as a new attendance with
  // a new key pack that no pass has seen, and the leader refuses it.
  std::size_t comeBack(std::size_t kicked, std::size_t leader) {
    std::size_t const again = hub.Rejoin(kicked).index;
    enter(again, leader);
    auto const refused = [&] {
      for (auto const& post : hub.host.DirectPosts()) {
        if (post.target == hub[again].me &&
            post.item.category == kBulletinBoardCategoryMeetingRejection) {
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(within([&] { return hub.KeyPackPosted(again) && refused(); }))
        << "p" << again << " is not refused";
    return again;
  }

  // The round's newcomer joins and is keyed; the newcomer of the round
  // before is kicked (its device runs on until the round is checked), with
  // the leader's lists and the successor's boxes lost in a lossy round; the
  // lead moves on to the next of those staying.
  void round(std::size_t r) {
    SCOPED_TRACE("round " + std::to_string(r));
    std::size_t const leader = staying.front();
    std::size_t const successor = staying[1];
    std::size_t const unseated = testing::ThreadCount();
    std::size_t const joining = hub.Seat(testing::MeetingHub::ParticipantAt(hub.size())).index;
    threads_of_a_seat = std::max(threads_of_a_seat, testing::ThreadCount() - unseated);
    if (GetParam().floods) {
      mallory.Listen();
      ASSERT_TRUE(mallory.PostDistinctMappingsOfAs(hub[leader].me, hub[joining].me, kFlood));
      ASSERT_TRUE(hub.Settle());
    }
    enter(joining, leader);
    std::optional<std::size_t> const kicked = newcomer;
    newcomer = joining;
    ASSERT_TRUE(within([&] { return hub.ShownKeyed(members(), members()) && onOneKey(); }))
        << generations();
    ASSERT_TRUE(hub.Settle());
    if (GetParam().forges) {
      std::uint32_t const in_use = keys.encrypting(leader);
      for (std::uint32_t k = 1; k <= kForgedStepsPerRound; ++k) {
        mallory.Store(kMeetingValueLatestGenerationKey, testing::ForgeLatestGeneration(in_use + k));
        ASSERT_TRUE(hub.Settle());
      }
    }

    if (GetParam().floods) {
      mallory.Listen();
      std::size_t carried = 0;
      for (std::size_t i : staying) {
        carried += mallory.ReplaySeedBoxesTo(hub[i].me, kBoxesCarriedAgain);
      }
      EXPECT_GT(carried, 0u);
      std::vector<std::vector<std::uint8_t>> const heartbeats =
          mallory.Seen(kMeetingValueHeartbeatKey);
      ASSERT_FALSE(heartbeats.empty());
      mallory.Store(kMeetingValueHeartbeatKey, heartbeats.front());
      ASSERT_TRUE(hub.Settle());
    }

    bool const lossy = GetParam().lossy(r);
    std::vector<std::size_t> const followers(staying.begin() + 1, staying.end());
    if (lossy) {
      for (std::size_t i : followers) {
        hub[i].app.LoseEchoesUntilStopped(kMeetingValueHeartbeatKey);
        hub[i].app.LagReads(kMeetingValueHeartbeatKey);
      }
      hub[successor].app.LosePosts(kBulletinBoardCategoryMeetingSeed);
    }
    std::uint32_t const own = getBaseFullGeneration(keys.encrypting(leader)) + full_gen_delta;
    if (kicked) {
      for (std::size_t i : members()) {
        hub[i].Adapter().OnParticipantLeave(hub[*kicked].me, ParticipantLeftReason_Removed);
      }
      ASSERT_TRUE(within([&] { return keys.encrypting(leader) == own; })) << generations();
      ASSERT_TRUE(hub.Settle());
      if (GetParam().forges) {
        mallory.Listen();
        mallory.ReplayMappingOf(hub[*kicked].me, true);
        ASSERT_TRUE(hub.Settle());
      }
    }
    std::optional<std::size_t> const rejoined =
        kicked && GetParam().rejoins ? std::optional(comeBack(*kicked, leader)) : std::nullopt;
    ASSERT_TRUE(hub.Settle());

    // Two leads in a row losing theirs, the former leader's host loses the
    // successor's box of its take-over key too.
    if (lossy && GetParam().losses_in_a_row) {
      hub[leader].app.LosePosts(kBulletinBoardCategoryMeetingSeed);
    }
    std::rotate(staying.begin(), staying.begin() + 1, staying.end());
    for (std::size_t i : members()) hub[i].Adapter().SetLeader(hub[successor].me);
    ASSERT_TRUE(hub.Settle());
    if (lossy) {
      for (std::size_t i : followers) {
        hub[i].app.StopLosingEchoes(kMeetingValueHeartbeatKey);
        hub[i].app.CatchUpReads(kMeetingValueHeartbeatKey);
      }
    }
    ASSERT_TRUE(within([&] { return onOneKey(); }))
        << generations() << "p" << leader << " made " << own;
    if (kicked) {
      EXPECT_FALSE(keys.holdsTheKeyOf(*kicked, successor, keys.encrypting(successor)))
          << "the kicked p" << *kicked << " holds " << keys.encrypting(successor);
      hub[*kicked].Adapter().Leave();
      hub.host.LetGoPostsOf(hub[*kicked].me);
    }
    if (rejoined) {
      EXPECT_FALSE(keys.holdsTheKeyOf(*rejoined, successor, keys.encrypting(successor)))
          << "the kicked p" << *kicked << ", back as p" << *rejoined << ", holds "
          << keys.encrypting(successor);
      hub[*rejoined].Adapter().Leave();
      hub.host.LetGoPostsOf(hub[*rejoined].me);
    }
  }

  Kept kept(std::size_t i) {
    auto const* crypto = dynamic_cast<aesgcm::E2EEMeetingCrypto*>(&keys.media(i));
    return Kept{hub[i].meeting->ListKeptCountsForTests(), crypto->GetEKS()->RetiredCountForTests()};
  }
  Work work() {
    Work all;
    for (std::size_t i = 0; i < hub.size(); ++i) {
      for (std::string const& key : hub[i].app.ReadKeys()) ++all["read " + valueKind(key)];
      for (std::string const& key : hub[i].app.WrittenKeys()) ++all["write " + valueKind(key)];
    }
    for (BulletinBoardItem const& item : hub.host.Board()) ++all["post " + item.category];
    for (auto const& post : hub.host.DirectPosts()) ++all["post to one " + post.item.category];
    return all;
  }
  // The meeting values the devices wrote that the store still holds, by
  // kind.
  Work valuesStored() {
    std::set<std::string> written;
    for (std::size_t i = 0; i < hub.size(); ++i) {
      for (std::string const& key : hub[i].app.WrittenKeys()) written.insert(key);
    }
    Work stored;
    for (std::string const& key : written) {
      if (hub.host.Value(key)) ++stored[valueKind(key)];
    }
    return stored;
  }

  testing::MeetingHub hub;
  testing::HubKeys keys{hub};
  testing::HostileHubSeat mallory{hub};
  // The devices the lead turns round, the leader first.
  std::vector<std::size_t> staying = {0, 1, 2};
  std::optional<std::size_t> newcomer;
  // The threads a device's seat starts before it joins.
  std::size_t threads_of_a_seat = 0;
};

TEST_P(MeetingLeaderChangesRunTest, KeepsEveryoneOnOneKeyAndNothingGrows) {
  hub.JoinAll();
  hub.SetRatchetAll(true);
  ASSERT_TRUE(hub.SetLeaderOnceFollowersMapped(0));
  ASSERT_TRUE(within([&] { return hub.ShownKeyed(staying, staying) && onOneKey(); }));
  ASSERT_TRUE(hub.Settle());
  std::size_t const rounds = GetParam().rounds;
  // A run too short to be under way is compared with its own end.
  std::size_t const under_way = std::min(kUnderWay, rounds);
  Work first, last, before = work();
  // The process and the store after the first rounds.
  std::size_t threads = 0, seats = 0;
  Work values;
  std::map<std::size_t, std::map<std::string, std::size_t>> kept_under_way;
  for (std::size_t r = 1; r <= rounds; ++r) {
    ASSERT_NO_FATAL_FAILURE(round(r));
    ASSERT_TRUE(hub.Settle());
    if (r == under_way - kWindow) before = work();
    if (r == under_way) {
      first = since(work(), before);
      threads = testing::ThreadCount();
      values = valuesStored();
      seats = hub.size();
      for (std::size_t i : {0u, 1u, 2u}) kept_under_way[i] = kept(i).sinceUnderWay();
    }
    if (r == rounds - kWindow && r > under_way) before = work();
  }
  last = rounds == under_way ? first : since(work(), before);

  // Each count is bounded by the members a meeting of four has, whatever
  // the number of rounds.
  for (std::size_t i : {0u, 1u, 2u}) {
    for (auto const& [what, count] : kept(i).counts()) {
      EXPECT_LE(count, 4u) << "p" << i << "'s " << what << " after " << rounds << " rounds";
    }
    for (auto const& [what, count] : kept(i).sinceUnderWay()) {
      std::size_t const at_first = kept_under_way[i][what];
      EXPECT_LE(count, at_first + at_first / 2 + 2)
          << "p" << i << "'s " << what << " after " << rounds << " rounds, " << at_first
          << " after " << under_way;
    }
  }
  // A refusal is kept per attendance the list refuses for good, however
  // long ago the board let its mapping go: at most one per attendance
  // seated, and none for the seat's floods or the copies it carries.
  for (std::size_t i : {0u, 1u, 2u}) {
    EXPECT_LE(kept(i).list.refused_mappings, hub.size())
        << "p" << i << "'s refused mappings after " << rounds << " rounds";
  }
  // A host's seat keeps a device's threads and its own values once its
  // meeting is left; the meeting's own add nothing.
  std::size_t const seated = hub.size() - seats;
  EXPECT_LE(testing::ThreadCountOnceAtMost(threads + seated * threads_of_a_seat),
            threads + seated * threads_of_a_seat);
  for (auto const& [kind, count] : valuesStored()) {
    if (kind == "list link") {
      EXPECT_LE(count, kLinksBeforeTheChainIsWrittenWhole) << kind << " values stored";
      continue;
    }
    std::size_t const of_a_participant = kind == "key pack" || kind == "challenge" ? 1 : 0;
    EXPECT_LE(count, values[kind] + seated * of_a_participant) << kind << " values stored";
  }
  for (auto const& [kind, count] : last) {
    std::size_t const at_first = first.contains(kind) ? first.at(kind) : 0;
    EXPECT_LE(count, at_first + at_first / 2 + 2)
        << kind << " in the last " << kWindow << " rounds of " << rounds << ", " << at_first
        << " in rounds " << under_way - 1 << " and " << under_way;
  }
}

std::string rowName(::testing::TestParamInfo<LongRun> const& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Rounds, MeetingLeaderChangesRunTest,
    ::testing::Values(
        LongRun{"N", kN}, LongRun{"FourN", 4 * kN}, LongRun{"NLosingTwoLeadsInARow", kN, true},
        LongRun{"NWithRejoins", kN, false, true}, LongRun{"FourNWithRejoins", 4 * kN, false, true},
        LongRun{"NWithRejoinsAndForgedSteps", kN, false, true, true},
        LongRun{"FourNWithRejoinsAndForgedSteps", 4 * kN, false, true, true},
        LongRun{"NWithFloods", kN, false, false, false, true},
        LongRun{"FourNWithFloods", 4 * kN, false, false, false, true},
        LongRun{"FourNWithRejoinsForgedStepsAndFloods", 4 * kN, false, true, true, true}),
    rowName);

}  // namespace
}  // namespace jexobase
