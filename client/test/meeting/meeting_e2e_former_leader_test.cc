// A leader makes keys its successor never hears of: the successor's host
// lost the lists that announced them, the boxes that carried them, or both.
// Once the lead moves on, the successor's take-over key may be numbered
// below the former leader's own newest one. The former leader follows its
// successor's verified list all the same: it encrypts with the key the
// others hold and opens what they seal, and those who left before hold no
// key made since.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "api/participant_left_reason.h"
#include "client/meeting.pb.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "meeting/hub_keys.h"
#include "meeting/lpl.h"
#include "meeting/meeting_adapter.h"
#include "meeting/ratchet.h"
#include "runtime/message_version.h"
#include "support/hostile_hub_seat.h"
#include "support/hub_logs_on_failure.h"
#include "support/logged_messages.h"
#include "support/meeting_hub.h"
#include "support/system_meeting_media.h"

namespace jexobase {
namespace {

constexpr std::chrono::seconds kKeyedWithin{60};
// Less of the hosts' time than a library thread waits for the host to
// answer a read.
constexpr std::chrono::seconds kWithinAHostRead{19};
// Well before the new leader's periodic full key, which would pass the
// former leader's own keys anyway.
constexpr std::chrono::seconds kFollowsWithin{60};
// Once the next leader keyed, a former leader that missed every list since
// it led follows the first of the next leader's lists it reads, however far
// its own counter ran ahead: within a few of them, the departed successor
// writing its own lists over them meanwhile.
constexpr std::chrono::seconds kFollowsTheNewestListWithin{30};
// A key still decrypts this long after its holder stopped encrypting with it.
constexpr std::chrono::seconds kRetiredKeysDecryptFor{11};
// The board reads a former leader makes for a successor's box of the newest
// key it made, beyond those of a follower, while the successor's lists name
// that key.
constexpr std::size_t kBoardReadsOfTheKeyMadeHere = 8;

// What else happens in the host turn that hands the lead on.
enum class AsTheLeadMoves {
  kNothing,
  // A newcomer, p6, joins.
  kANewcomerJoins,
  // The successor's hosts kick p2, the other follower.
  kTheSuccessorKicks,
  // p0's host loses the successor's first box to it; the board keeps it.
  kTheSuccessorsBoxToItIsLost,
  // p0's own take-over, its host's copy of the list lagging, reads the
  // chain of p0's own newest list slowly, while the successor keys.
  kItsTakeOverReadsItsOwnListSlowly,
};

struct LostOnTheWay {
  const char* name;
  // The followers' hosts lose p0's lists; p1's loses p0's boxes.
  bool lists;
  bool boxes;
  // The lead comes back to the former leader once it followed.
  bool lead_comes_back = false;
  // The lead moves on from p1 to p2 as soon as p1 took it.
  bool passed_on_at_once = false;
  AsTheLeadMoves as_the_lead_moves = AsTheLeadMoves::kNothing;
  // The meeting keys without the ratchet: each key is a full one.
  bool legacy = false;
  // Steps come of a seat's copies of p2's mapping, not of newcomers.
  bool steps_for_copies = false;
  // p0's host loses the notices of the successor's first lists to it.
  int successors_lists_lost = 0;
  // p0 leads on this long once its last key is in use, its lists lost to
  // the others all the while.
  std::chrono::seconds leads_on{0};
  // Only p1's host loses p0's lists: p2 verifies each, and holds p0's keys.
  bool lost_by_the_successor_alone = false;
  // p1 leads first and hands the lead to p0 before the losses.
  bool successor_led_first = false;
  // Before anything of the take-over settled, the hosts hand the lead on
  // from the successor to this one (p0: back to the former leader).
  std::optional<std::size_t> then_led_by = std::nullopt;
  // The successor leaves as the hosts hand the lead on from it.
  bool successor_leaves = false;
  // Only once the successor's take-over settled (its key made, its lists
  // and boxes written).
  bool once_the_successor_settled = false;
  // As the lead moves on from the successor, p0's host loses the notices of
  // the next leader's lists, and its reads of them lag, until it settled;
  // the other hosts read every list from then on.
  bool next_leaders_lists_lost = false;
  // Its host holds them back rather than losing them, and then hands them
  // over in turn, the next leader's take-over list first.
  bool next_leaders_lists_held = false;
  // So it does from the hand-over to the successor on: p0 verifies no list
  // of either lead, the next leader's take-over list among them.
  bool successors_lists_lost_too = false;
  // p2's host loses the notices of the successor's first lists to it, its
  // take-over list among them.
  int successors_lists_lost_to_the_other = 0;
  // The hosts of those watched hold back the notices of the successor's
  // lists, its reads of them lagging, and hand them over once the hand-over
  // ran: a box carried then comes before the successor's take-over list.
  bool successors_lists_held_from_the_watched = false;
  // The hosts' time runs on this long once each of p0's kicks is keyed: a
  // key replaced longer ago no longer decrypts by the next take.
  std::chrono::seconds kicks_apart{0};
  std::size_t successor() const {
    if (then_led_by) return *then_led_by;
    return passed_on_at_once ? 2 : 1;
  }
  friend std::ostream& operator<<(std::ostream& os, LostOnTheWay const& row) {
    return os << row.name;
  }
};

class MeetingFormerLeaderTest : public ::testing::TestWithParam<LostOnTheWay> {
 protected:
  MeetingFormerLeaderTest() : hub(6) {}

  struct Kicked {
    std::size_t who;
    // The keys from this generation on were made after the kick.
    std::uint32_t keys_from = 0;
    // By those watched: how many rotations their hosts were told before.
    std::map<std::size_t, std::size_t> rotations_told = {};
  };
  bool within(std::chrono::seconds bound, std::function<bool()> const& done) {
    return hub.PumpWithClockUntil(done, bound);
  }
  // p0's hosts and those of the others staying are told `who` was kicked;
  // its device runs on.
  void kick(std::size_t who) {
    for (std::size_t i : staying) {
      hub[i].Adapter().OnParticipantLeave(hub[who].me, ParticipantLeftReason_Removed);
    }
  }
  void leadAll(std::size_t leader) {
    for (std::size_t i : staying) hub[i].Adapter().SetLeader(hub[leader].me);
  }
  // Every member staying encrypts with `leader`'s key, and each pair opens
  // what the other seals. Looked at each round: a watched member encrypting
  // with a key one of the kicked holds is recorded in `heard_by_the_kicked`;
  // a follower other than p0 only on a key that is not its leader's, which
  // the leader answers for, and only while it stays.
  bool onOneKey(std::size_t leader) {
    for (std::size_t i : watched) {
      if (i != 0 && (keys.encrypting(i) == keys.encrypting(leader) ||
                     std::find(staying.begin(), staying.end(), i) == staying.end())) {
        continue;
      }
      for (Kicked const& departed : kicked) {
        toldToSwitchAtOnceSince(departed, i);
        if (keys.encrypting(i) >= departed.keys_from &&
            keys.holdsTheKeyOf(departed.who, i, keys.encrypting(i))) {
          heard_by_the_kicked.insert({i, keys.encrypting(i)});
        }
      }
    }
    for (std::size_t i : staying) {
      if (keys.encrypting(i) != keys.encrypting(leader)) return false;
    }
    for (std::size_t a : staying) {
      for (std::size_t b : staying) {
        if (a < b && !testing::HearEachOther(keys.media(a), hub[a].me, keys.media(b), hub[b].me)) {
          return false;
        }
      }
    }
    return true;
  }
  // A rotation the host of `i` was told to make at once, since `departed`
  // went, to a key made from its keys_from on that it holds: encrypting
  // with it however soon a later one follows. Once looked at, each is
  // recorded in `heard_by_the_kicked`.
  void toldToSwitchAtOnceSince(Kicked const& departed, std::size_t i) {
    auto const since = departed.rotations_told.find(i);
    if (since == departed.rotations_told.end()) return;
    auto const told = hub[i].app.log().Calls("OnKeyRotation");
    for (std::size_t n = since->second; n < told.size(); ++n) {
      auto const [generation, delay_ms] = told[n].As<std::pair<std::uint32_t, std::uint64_t>>();
      if (delay_ms == 0 && generation >= departed.keys_from &&
          keys.holdsTheKeyOf(departed.who, i, generation)) {
        heard_by_the_kicked.insert({i, generation});
      }
    }
  }
  // `who` goes; from now on every key made from `keys_from` on is one it
  // must not hear, and so are the rotations told to those watched.
  void departs(std::size_t who, std::uint32_t keys_from) {
    Kicked departed{who, keys_from};
    for (std::size_t i : watched) {
      departed.rotations_told[i] = hub[i].app.log().Calls("OnKeyRotation").size();
    }
    kicked.push_back(std::move(departed));
  }
  std::string generations() {
    std::string text;
    for (std::size_t i : staying) {
      text +=
          "p" + std::to_string(i) + " encrypts with " + std::to_string(keys.encrypting(i)) + "; ";
    }
    return text;
  }

  // Participant i's host loses the notices of every list from now on, and
  // its reads of "hb" lag, until it catches up.
  void loseTheListsTo(std::size_t i) {
    hub[i].app.LoseEchoesUntilStopped(kMeetingValueHeartbeatKey);
    hub[i].app.LagReads(kMeetingValueHeartbeatKey);
  }
  void catchUpWithTheLists(std::size_t i) {
    hub[i].app.StopLosingEchoes(kMeetingValueHeartbeatKey);
    hub[i].app.CatchUpReads(kMeetingValueHeartbeatKey);
  }
  // Participant i's host holds back the notices of every list from now on,
  // its reads of "hb" lagging, until it hands them over.
  void holdTheListsFrom(std::size_t i) {
    hub[i].app.HoldEchoes(kMeetingValueHeartbeatKey);
    hub[i].app.LagReads(kMeetingValueHeartbeatKey);
  }
  // Each list held back is verified before the store is read again.
  void handOverTheListsTo(std::size_t i) {
    hub[i].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
    EXPECT_TRUE(hub.Settle());
    hub[i].app.CatchUpReads(kMeetingValueHeartbeatKey);
  }
  // The followers whose hosts lose p0's lists.
  static std::vector<std::size_t> losingTheLists(LostOnTheWay const& row) {
    if (!row.lists) return {};
    if (row.lost_by_the_successor_alone) return {1};
    return {1, 2};
  }
  // p0 leads p1 to p5. From here on the hosts of p1 and p2 lose what the
  // row says: the notices of p0's lists, their reads of them lagging too,
  // and p1's the boxes. p5, p4 and p3 are kicked in turn: p0 makes a full
  // key for each, which p2 is boxed and p1, with its boxes lost, never hears
  // of; in a row p0 then leads on a while, its lists lost to them too, so
  // that its newest list is several ahead of the one p1 takes over from.
  // Then the hosts hand the lead to p1, whose list p0 follows. In some
  // rows p0's host loses p1's first box to it, and its first lists too: p0
  // never takes the seed it made itself of that generation, which the
  // kicked hold, for p1's key. The newest key p0 made.
  // What `at_hand_over` does runs as the hosts hand the lead to p1.
  std::uint32_t leadMovesOnPastKeysTheSuccessorMissed(
      LostOnTheWay const& row, std::function<void()> const& at_hand_over = {}) {
    hub.JoinAll();
    hub.SetRatchetAll(!row.legacy);
    EXPECT_TRUE(hub.SetLeaderOnceFollowersMapped(row.successor_led_first ? 1 : 0));
    EXPECT_TRUE(within(kKeyedWithin, [&] {
      return hub.ShownKeyed({0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5});
    }));
    EXPECT_TRUE(hub.Settle());
    if (row.successor_led_first) {
      for (std::size_t i = 0; i < hub.size(); ++i) hub[i].Adapter().SetLeader(hub[0].me);
      EXPECT_TRUE(within(kKeyedWithin, [&] {
        return hub.ShownKeyed({0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}) &&
               keys.encrypting(1) == keys.encrypting(0) && keys.encrypting(2) == keys.encrypting(0);
      })) << generations();
      EXPECT_TRUE(hub.Settle());
    }
    // p2, which verified every list of p0's, holds every key p0 made.
    if (row.lost_by_the_successor_alone) watched.push_back(2);

    for (std::size_t i : losingTheLists(row)) loseTheListsTo(i);
    if (row.boxes) hub[1].app.LosePosts(kBulletinBoardCategoryMeetingSeed, 3);
    std::uint32_t own = keys.encrypting(0);
    for (std::size_t departed : {5u, 4u, 3u}) {
      own = row.legacy ? own + 1 : getBaseFullGeneration(own) + full_gen_delta;
      kick(departed);
      EXPECT_TRUE(within(kKeyedWithin, [&] { return keys.holds(0, own) && keys.holds(2, own); }))
          << generations();
      if (row.kicks_apart.count() != 0) {
        EXPECT_FALSE(within(row.kicks_apart, [] { return false; }));
        // A departure held back behind the key before is keyed meanwhile.
        EXPECT_TRUE(hub.Settle());
        own = keys.media(0).GetLatestGeneration();
      }
    }
    // Those watched encrypt with it before the lead moves on.
    EXPECT_TRUE(within(kKeyedWithin, [&] {
      return std::all_of(watched.begin(), watched.end(),
                         [&](std::size_t i) { return keys.encrypting(i) == own; });
    })) << generations();
    EXPECT_TRUE(hub.Settle());

    if (row.leads_on.count() != 0) {
      EXPECT_FALSE(within(row.leads_on, [] { return false; }));
    }
    if (row.as_the_lead_moves == AsTheLeadMoves::kTheSuccessorsBoxToItIsLost) {
      hub[0].app.LosePosts(kBulletinBoardCategoryMeetingSeed);
    }
    if (row.successors_lists_lost != 0) {
      hub[0].app.LoseEchoes(kMeetingValueHeartbeatKey, row.successors_lists_lost);
    }
    if (row.successors_lists_lost_too) loseTheListsTo(0);
    if (row.successors_lists_lost_to_the_other != 0) {
      hub[2].app.LoseEchoes(kMeetingValueHeartbeatKey, row.successors_lists_lost_to_the_other);
    }
    if (row.successors_lists_held_from_the_watched) {
      for (std::size_t i : watched) holdTheListsFrom(i);
    }
    if (row.as_the_lead_moves == AsTheLeadMoves::kItsTakeOverReadsItsOwnListSlowly) {
      readSlowlyInP0sTakeOver(row);
    } else {
      leadAll(1);
    }
    if (row.passed_on_at_once) leadAll(2);
    if (row.once_the_successor_settled) {
      EXPECT_TRUE(hub.Settle());
    }
    if (row.next_leaders_lists_lost) {
      for (std::size_t i : losingTheLists(row)) catchUpWithTheLists(i);
      if (row.next_leaders_lists_held) {
        holdTheListsFrom(0);
      } else if (!row.successors_lists_lost_too) {
        loseTheListsTo(0);
      }
    }
    if (row.successor_leaves) {
      staying = {0, 2};
      // It may hold every key made so far, its own take-over key among
      // them once that take-over settled.
      departs(1, std::max(own, keys.media(1).GetLatestGeneration()) + 1);
      for (std::size_t i : staying) {
        hub[i].Adapter().OnParticipantLeave(hub[1].me, ParticipantLeftReason_Left);
      }
    }
    if (row.then_led_by) leadAll(*row.then_led_by);
    switch (row.as_the_lead_moves) {
      case AsTheLeadMoves::kNothing:
      case AsTheLeadMoves::kTheSuccessorsBoxToItIsLost:
      case AsTheLeadMoves::kItsTakeOverReadsItsOwnListSlowly:
        break;
      case AsTheLeadMoves::kANewcomerJoins: {
        testing::HubParticipant& newcomer = hub.Seat(testing::MeetingHub::ParticipantAt(6));
        newcomer.Adapter().Join(newcomer.me);
        newcomer.Adapter().SetOption(MeetingOptionType_RATCHET, !row.legacy);
        newcomer.Adapter().SetLeader(hub[row.successor()].me);
        for (std::size_t i : staying) hub[i].Adapter().OnParticipantJoin(newcomer.me);
        staying.push_back(newcomer.index);
        break;
      }
      case AsTheLeadMoves::kTheSuccessorKicks:
        staying = {0, 1};
        kick(2);
        break;
    }
    if (at_hand_over) at_hand_over();
    EXPECT_TRUE(hub.Settle());
    if (row.successors_lists_held_from_the_watched) {
      for (std::size_t i : watched) handOverTheListsTo(i);
    }
    std::vector<std::size_t> catching_up;
    if (!row.next_leaders_lists_lost) catching_up = losingTheLists(row);
    if (row.next_leaders_lists_lost) {
      // The next leader keys the leave whatever p0's host reads.
      if (row.successor_leaves) {
        EXPECT_TRUE(within(kKeyedWithin,
                           [&] {
                             return !keys.holdsTheKeyOf(1, row.successor(),
                                                        keys.encrypting(row.successor()));
                           }))
            << generations() << "before p0's host read a list of the next leader's";
      }
      if (row.next_leaders_lists_held) {
        handOverTheListsTo(0);
      } else {
        catching_up.push_back(0);
      }
    }
    for (std::size_t i : catching_up) catchUpWithTheLists(i);
    EXPECT_TRUE(within(
        row.successors_lists_lost_too && row.successor_leaves ? kFollowsTheNewestListWithin
                                                              : kFollowsWithin,
        [&] {
          return onOneKey(row.successor()) &&
                 (row.as_the_lead_moves != AsTheLeadMoves::kTheSuccessorKicks ||
                  !keys.holdsTheKeyOf(2, row.successor(), keys.encrypting(row.successor()))) &&
                 (!row.successor_leaves ||
                  !keys.holdsTheKeyOf(1, row.successor(), keys.encrypting(row.successor())));
        }))
        << generations() << "p0 made " << own;
    return own;
  }
  // With no list carried again, the followers that verified p0's lists the
  // successor's host lost refuse none of the successor's or the next
  // leader's for a counter behind the one they hold: each lead goes on from
  // a list of the one before, whichever of its lists they verified last. A
  // copy of the list a follower applied carries the very counter it holds.
  void expectNoneRefusedAsOlderByTheOthersWatched() {
    for (std::size_t i : watched) {
      if (i == 0) continue;
      for (std::string const& refused : listsRefusedAsOlder(i)) {
        ADD_FAILURE() << "p" << i << " refused " << refused;
      }
    }
  }
  std::vector<std::string> listsRefusedAsOlder(std::size_t i) {
    std::vector<std::string> refused;
    std::string const expected = "expected t > ";
    std::string const found = ", found ";
    for (std::string const& message :
         testing::LoggedMessages(hub[i].user.logger, "LPL", "onHeartbeatException")) {
      std::size_t const at = message.find(expected);
      std::size_t const found_at = message.find(found, at);
      if (at == std::string::npos || found_at == std::string::npos) continue;
      if (std::stoul(message.substr(found_at + found.size())) <
          std::stoul(message.substr(at + expected.size()))) {
        refused.push_back(message);
      }
    }
    return refused;
  }
  std::size_t heartbeatsWritten(std::size_t i) {
    auto const written = hub[i].app.WrittenKeys();
    return static_cast<std::size_t>(
        std::count(written.begin(), written.end(), kMeetingValueHeartbeatKey));
  }
  // The hosts hand the lead to p1, p0's first. p0's take-over walks the
  // chain of the list it verified last, its own newest, from the host; its
  // host's copy of the stored list lags, and it holds the successor's lists
  // and boxes back. From the hand-over on p1's host carries what is written
  // again, so that p1's first own list, taken over from the older list it
  // verified, is heard; its reads catch up once p1 has written it. The first
  // read of p0's walk waits while the hosts turn until p1 has boxed p0, for
  // less of the hosts' time than p0 waits for a read; what p1 boxed p0 is
  // then handed to p0, and p0 opens it, before the walk goes on: p0 takes the
  // successor's key in before its take-over applies its own newest list,
  // which names a later key.
  void readSlowlyInP0sTakeOver(LostOnTheWay const& row) {
    testing::HubMeetingApp& host = hub[0].app;
    auto const stored = checkAndStripVersion(*hub.host.Value(kMeetingValueHeartbeatKey));
    auto const own_newest =
        protoParseFromString<client::LPLHeartbeat>(std::string(stored.begin(), stored.end()));
    std::size_t const successors_lists = heartbeatsWritten(1);
    host.HoldPosts(kBulletinBoardCategoryMeetingSeed);
    host.HoldEchoes(kMeetingValueHeartbeatKey);
    host.LagReads(kMeetingValueHeartbeatKey);
    bool read_held = false;
    host.BeforeNextRead(lpl::Runner::linkKey(own_newest.data().tail().hash_text()), [&] {
      read_held = true;
      EXPECT_TRUE(hub.PumpUntil([&] { return heartbeatsWritten(1) > successors_lists; }))
          << "p1 wrote no list of its own";
      for (std::size_t i : losingTheLists(row)) catchUpWithTheLists(i);
      EXPECT_TRUE(within(kWithinAHostRead, [&] {
        return host.HeldPosts(kBulletinBoardCategoryMeetingSeed) > 0;
      })) << "p1 boxed p0 nothing while p0's read waited";
      host.ReleasePosts(kBulletinBoardCategoryMeetingSeed);
      host.HandTo(hub[0].Adapter());
      EXPECT_TRUE(hub.Settle());
      std::uint32_t const successors = keys.media(1).GetLatestGeneration();
      EXPECT_TRUE(keys.holdsTheKeyOf(0, 1, successors))
          << "p0 did not open p1's box of " << successors << " while its read waited";
    });
    for (std::size_t i : losingTheLists(row)) {
      hub[i].app.StopLosingEchoes(kMeetingValueHeartbeatKey);
    }
    leadAll(1);
    EXPECT_TRUE(hub.Settle());
    EXPECT_TRUE(read_held) << "p0's take-over read no link of its own newest list";
    host.CatchUpReads(kMeetingValueHeartbeatKey);
    host.ReleaseEchoes(kMeetingValueHeartbeatKey);
  }
  // Neither does p0 encrypt with a key one of the kicked holds, nor does it
  // open what those kicked in its own lead seal with the keys they hold once
  // the keys it stopped encrypting with have stopped decrypting.
  void expectNoneHeardByTheKicked() {
    within(kRetiredKeysDecryptFor, [] { return false; });
    for (Kicked const& departed : kicked) {
      for (std::size_t i : watched) toldToSwitchAtOnceSince(departed, i);
    }
    for (auto const& [who, heard] : heard_by_the_kicked) {
      ADD_FAILURE() << "p" << who << " encrypted with " << heard << ", which the kicked hold";
    }
    for (Kicked const& departed : kicked) {
      if (departed.keys_from != 0) continue;
      auto const packet = testing::SealMedia(keys.media(departed.who), hub[departed.who].me, {7});
      if (packet && testing::OpenMedia(keys.media(0), hub[departed.who].me, *packet)) {
        ADD_FAILURE() << "p0 opened what p" << departed.who << " sealed with "
                      << testing::MediaGeneration(keys.media(0), *packet);
      }
    }
  }

  testing::MeetingHub hub;
  testing::HubLogsOnFailure logs_on_failure{hub};
  testing::HubKeys keys{hub};
  std::vector<std::size_t> staying = {0, 1, 2};
  std::vector<Kicked> kicked = {{3}, {4}, {5}};
  // p0, and the others that held every key it made.
  std::vector<std::size_t> watched = {0};
  std::set<std::pair<std::size_t, std::uint32_t>> heard_by_the_kicked;
};

TEST_P(MeetingFormerLeaderTest, FollowsItsSuccessorsKeyEvenWhenItIsOlderThanItsOwn) {
  LostOnTheWay const& row = GetParam();
  leadMovesOnPastKeysTheSuccessorMissed(row);
  if (row.lead_comes_back) {
    leadAll(0);
    EXPECT_TRUE(within(kFollowsWithin, [&] { return onOneKey(0); })) << generations();
  }
  expectNoneHeardByTheKicked();
  expectNoneRefusedAsOlderByTheOthersWatched();
}

// Steps, not full keys: p0 leads p0 to p2; p3, p4 and p5 join in turn and
// p0 steps its key for each, boxing the newcomer, while the hosts of p1 and
// p2 lose what the row says of what names the steps (the lists, the
// mappings, "mkg"); in other rows a seat carries copies of p2's mapping
// instead, which step no key: p2 is keyed under that pack already.
// Then the hosts hand the lead to p1, which heard of no step: everyone ends on p1's key and hears
// everyone, p0 and the newcomers included, well before any periodic full key.
class MeetingFormerLeaderOfStepsTest : public MeetingFormerLeaderTest {};

TEST_P(MeetingFormerLeaderOfStepsTest, FollowsItsSuccessorsKeyBelowTheStepsItMade) {
  testing::HostileHubSeat mallory{hub};
  LostOnTheWay const& row = GetParam();
  auto const enter = [&](std::size_t i) {
    hub[i].Adapter().Join(hub[i].me);
    hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, true);
    hub[i].Adapter().SetLeader(hub[0].me);
  };
  for (std::size_t i : {1u, 2u}) enter(i);
  ASSERT_TRUE(hub.PumpUntil([&] { return hub.KeyPackPosted(1) && hub.KeyPackPosted(2); }));
  enter(0);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return hub.ShownKeyed({0, 1, 2}, {0, 1, 2}); }));
  ASSERT_TRUE(hub.Settle());
  std::uint32_t const base = keys.encrypting(0);
  for (std::size_t i : {1u, 2u}) {
    if (row.lists) {
      hub[i].app.LoseEchoesUntilStopped(kMeetingValueHeartbeatKey);
      hub[i].app.LagReads(kMeetingValueHeartbeatKey);
    }
    if (row.boxes) {
      hub[i].app.LosePosts(kBulletinBoardCategoryParticipantKeyPack, 3);
      hub[i].app.LoseEchoesUntilStopped(kMeetingValueLatestGenerationKey);
    }
  }
  staying = {0, 1, 2};
  kicked.clear();
  mallory.Listen();
  for (std::size_t newcomer : {3u, 4u, 5u}) {
    if (row.steps_for_copies) {
      std::uint32_t const stepped = keys.encrypting(0);
      ASSERT_TRUE(mallory.ReplayMappingOf(hub[2].me, false));
      ASSERT_TRUE(hub.Settle());
      EXPECT_EQ(keys.encrypting(0), stepped) << "a copy stepped the key: " << generations();
      continue;
    }
    enter(newcomer);
    for (std::size_t i : staying) hub[i].Adapter().OnParticipantJoin(hub[newcomer].me);
    staying.push_back(newcomer);
    ASSERT_TRUE(within(kKeyedWithin, [&] {
      return keys.encrypting(newcomer) == keys.encrypting(0);
    })) << generations();
  }
  if (!row.steps_for_copies) {
    ASSERT_GT(keys.encrypting(0), base);
  }
  ASSERT_TRUE(hub.Settle());

  leadAll(1);
  ASSERT_TRUE(hub.Settle());
  for (std::size_t i : {1u, 2u}) {
    hub[i].app.StopLosingEchoes(kMeetingValueHeartbeatKey);
    hub[i].app.StopLosingEchoes(kMeetingValueLatestGenerationKey);
    hub[i].app.CatchUpReads(kMeetingValueHeartbeatKey);
  }
  EXPECT_TRUE(within(kFollowsWithin, [&] { return onOneKey(1); }))
      << generations() << "p0 stepped from " << base;
}

// What follows once p0 followed its successor, whose lead it keeps.
class MeetingFormerLeaderAfterFollowingTest : public MeetingFormerLeaderTest {};

// Once p0 follows its successor, the successor kicks the other follower,
// and p0's host loses the successor's box of the key made for it. p0 still
// holds a seed of that generation: its own, made in its lead, which those
// it kicked later hold. It must not encrypt with it.
TEST_P(MeetingFormerLeaderAfterFollowingTest, TakesNoKeyOfItsOwnForTheSuccessorsNextOne) {
  LostOnTheWay const& row = GetParam();
  leadMovesOnPastKeysTheSuccessorMissed(row);
  ASSERT_TRUE(hub.Settle());
  const std::size_t leader = row.successor();
  const std::size_t other = 3 - leader;
  const std::uint32_t followed = keys.encrypting(leader);
  staying = {0, leader};
  departs(other, followed + 1);
  hub[0].app.LosePosts(kBulletinBoardCategoryMeetingSeed, 1);
  kick(other);
  EXPECT_TRUE(within(kFollowsWithin, [&] {
    return !keys.holdsTheKeyOf(other, leader, keys.encrypting(leader)) && onOneKey(leader);
  })) << generations();
  expectNoneHeardByTheKicked();
}

// Once p0 follows its successor, the lead comes back to p0, which kicks
// the other follower while the successor's host loses p0's lists and box;
// then the lead goes to the successor once more, and p0's host loses its box
// of the key it makes, of a generation p0 made too: p0 moves back a second
// time, to the successor's key, not to its own, which the kicked one holds.
TEST_P(MeetingFormerLeaderAfterFollowingTest, FollowsItsSuccessorBackAgainAfterASecondLead) {
  LostOnTheWay const& row = GetParam();
  leadMovesOnPastKeysTheSuccessorMissed(row);
  ASSERT_TRUE(hub.Settle());
  const std::size_t leader = row.successor();
  const std::size_t other = 3 - leader;
  leadAll(0);
  ASSERT_TRUE(within(kFollowsWithin, [&] { return onOneKey(0); })) << generations();
  ASSERT_TRUE(hub.Settle());

  hub[leader].app.LoseEchoesUntilStopped(kMeetingValueHeartbeatKey);
  hub[leader].app.LagReads(kMeetingValueHeartbeatKey);
  hub[leader].app.LosePosts(kBulletinBoardCategoryMeetingSeed, 1);
  // The lead made a key of its own that may still wait for its switch.
  std::uint32_t next = getBaseFullGeneration(keys.encrypting(0)) + full_gen_delta;
  while (keys.holds(0, next)) next += full_gen_delta;
  staying = {0, leader};
  departs(other, next);
  kick(other);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return keys.encrypting(0) >= next; })) << generations();
  ASSERT_TRUE(hub.Settle());

  hub[0].app.LosePosts(kBulletinBoardCategoryMeetingSeed, 1);
  leadAll(leader);
  ASSERT_TRUE(hub.Settle());
  hub[leader].app.StopLosingEchoes(kMeetingValueHeartbeatKey);
  hub[leader].app.CatchUpReads(kMeetingValueHeartbeatKey);
  EXPECT_TRUE(within(kFollowsWithin, [&] { return onOneKey(leader); })) << generations();
  expectNoneHeardByTheKicked();
}

// Once p0 follows its successor, a seat carries to p0 again every box and
// stores again every list it saw, of both leads: p0 stays on its
// successor's key, over twice the time a retired key still decrypts.
TEST_P(MeetingFormerLeaderAfterFollowingTest, ASeatReplayingBothLeadsBoxesAndListsMovesItNowhere) {
  testing::HostileHubSeat mallory{hub};
  LostOnTheWay const& row = GetParam();
  leadMovesOnPastKeysTheSuccessorMissed(row);
  ASSERT_TRUE(hub.Settle());
  const std::uint32_t followed = keys.encrypting(row.successor());
  mallory.Listen();
  for (std::size_t i : watched) EXPECT_GE(mallory.ReplaySeedBoxesTo(hub[i].me), 1u);
  for (auto const& heartbeat : mallory.Seen(kMeetingValueHeartbeatKey)) {
    mallory.Store(kMeetingValueHeartbeatKey, heartbeat);
    ASSERT_TRUE(hub.Settle());
  }
  EXPECT_FALSE(within(std::chrono::seconds(25),
                      [&] {
                        return std::any_of(
                                   watched.begin(), watched.end(),
                                   [&](std::size_t i) { return keys.encrypting(i) != followed; }) ||
                               !onOneKey(row.successor());
                      }))
      << generations() << "the successor's key was " << followed;
  expectNoneHeardByTheKicked();
}

// p1 leads first; a seat keeps every list, link and box it sees. As p1
// takes the lead back, the seat stores each link and then each list again.
class MeetingFormerLeaderHandOverTest : public MeetingFormerLeaderTest {
 protected:
  struct Replayed {
    std::size_t lists = 0;
    std::size_t boxes = 0;
  };
  // With `boxes`, the seat carries every box again to those watched too.
  Replayed handOverReplaying(bool boxes) {
    testing::HostileHubSeat mallory{hub};
    mallory.Listen();
    Replayed replayed;
    leadMovesOnPastKeysTheSuccessorMissed(GetParam(), [&] {
      for (std::string const& link : mallory.SeenKeys(kMeetingValueLinkKeyPrefix)) {
        mallory.Store(link, mallory.Seen(link).back());
      }
      for (auto const& heartbeat : mallory.Seen(kMeetingValueHeartbeatKey)) {
        mallory.Store(kMeetingValueHeartbeatKey, heartbeat);
        ++replayed.lists;
        ASSERT_TRUE(hub.Settle());
      }
      if (!boxes) return;
      for (std::size_t i : watched) replayed.boxes += mallory.ReplaySeedBoxesTo(hub[i].me);
    });
    return replayed;
  }
};

// Neither p0 nor p2, having verified lists p1 never saw, moves back to a
// key of p1's first lead (those p0 kicked since hold them), and each
// follows p1's new key all the same.
TEST_P(MeetingFormerLeaderHandOverTest, MovesNobodyBackToTheSuccessorsEarlierLead) {
  const Replayed replayed = handOverReplaying(true);
  EXPECT_GE(replayed.lists, 1u);
  EXPECT_GE(replayed.boxes, 1u);
  expectNoneHeardByTheKicked();
}

// Without the boxes carried again: p0, whose newest lists p1 never saw,
// takes none of those p1 signed in its first lead for its new one (they
// list those p0 kicked since, and name a key they hold), and follows p1's
// new list all the same.
TEST_P(MeetingFormerLeaderHandOverTest, TakesNoListOfTheSuccessorsEarlierLeadForItsNewOne) {
  EXPECT_GE(handOverReplaying(false).lists, 1u);
  expectNoneHeardByTheKicked();
}

// Nothing lost, the successor takes over at the newest key p0 made, whose
// seed both hold, and boxes no other of that generation. p0 stays on it;
// while the successor's lists go on, it asks the board for a box of it about
// as often as a follower that never led asks for anything.
class MeetingFormerLeaderAtItsKeyTest : public MeetingFormerLeaderTest {
 protected:
  std::size_t boardReads(std::size_t i) { return hub[i].app.BoardReads(); }
};

TEST_P(MeetingFormerLeaderAtItsKeyTest, StaysOnItAndAsksTheBoardNoMoreThanAFollower) {
  const std::uint32_t own = leadMovesOnPastKeysTheSuccessorMissed(GetParam());
  ASSERT_TRUE(hub.Settle());
  // The successor's first pass at its take-over may already have made its
  // next full key by now, which everybody follows.
  ASSERT_GE(keys.encrypting(1), own);
  const std::size_t former = boardReads(0), follower = boardReads(2);
  EXPECT_FALSE(within(kFollowsWithin, [] { return false; }));
  EXPECT_TRUE(onOneKey(1)) << generations();
  EXPECT_LE(boardReads(0) - former, boardReads(2) - follower + kBoardReadsOfTheKeyMadeHere);
}

LostOnTheWay const kTheLists{"TheLists", true, false};
LostOnTheWay const kTheBoxes{"TheBoxes", false, true};
LostOnTheWay const kTheListsAndTheBoxes{"TheListsAndTheBoxes", true, true};
LostOnTheWay const kThenTheLeadMovesOnAtOnce{"TheListsAndTheBoxesThenTheLeadMovesOnAtOnce", true,
                                             true, false, true};
LostOnTheWay const kAndTheSuccessorsBoxToIt{
    "TheListsAndTheBoxesAndTheSuccessorsBoxToIt", true, true, false, false,
    AsTheLeadMoves::kTheSuccessorsBoxToItIsLost};
LostOnTheWay const kOfALongerLead{"TheListsAndTheBoxesOfALongerLeadAndTheSuccessorsBoxToIt",
                                  true,
                                  true,
                                  false,
                                  false,
                                  AsTheLeadMoves::kTheSuccessorsBoxToItIsLost,
                                  false,
                                  false,
                                  0,
                                  std::chrono::seconds(40)};
LostOnTheWay const kToTheSuccessorAlone = [] {
  LostOnTheWay row = kTheListsAndTheBoxes;
  row.name = "TheListsAndTheBoxesToTheSuccessorAlone";
  row.lost_by_the_successor_alone = true;
  return row;
}();
LostOnTheWay const kToTheSuccessorAloneOfALongerLead = [] {
  LostOnTheWay row = kToTheSuccessorAlone;
  row.name = "TheListsAndTheBoxesOfALongerLeadToTheSuccessorAlone";
  row.leads_on = std::chrono::seconds(40);
  return row;
}();
LostOnTheWay const kToTheSuccessorAloneAndItsFirstListsToTheOther = [] {
  LostOnTheWay row = kToTheSuccessorAlone;
  row.name = "TheListsAndTheBoxesToTheSuccessorAloneAndItsFirstListsToTheOther";
  row.successors_lists_lost_to_the_other = 2;
  return row;
}();
LostOnTheWay const kToTheSuccessorAloneThenItsListsHeldFromTheOthers = [] {
  LostOnTheWay row = kToTheSuccessorAlone;
  row.name = "TheListsAndTheBoxesToTheSuccessorAloneThenItsListsHeldFromTheOthers";
  row.successors_lists_held_from_the_watched = true;
  return row;
}();
// The key p2 keyed on in p1's first lead no longer decrypts by the time
// the lead comes back to p1; in the rows held from the others, p2's host
// holds p1's lists until the seat carried p1's earlier boxes again.
LostOnTheWay kickedApart(LostOnTheWay row, const char* name, bool legacy) {
  row.name = name;
  row.kicks_apart = kRetiredKeysDecryptFor;
  row.legacy = legacy;
  return row;
}
LostOnTheWay const kItsSlowTakeOver = [] {
  LostOnTheWay row = kToTheSuccessorAlone;
  row.name = "TheListsAndTheBoxesToTheSuccessorAloneThenItsTakeOverReadsSlowly";
  row.as_the_lead_moves = AsTheLeadMoves::kItsTakeOverReadsItsOwnListSlowly;
  // Having led before, the successor keys as soon as its take-over has read
  // the list it takes over. A device whose bootstrap never completed keys
  // only once its take-over list is acknowledged, and the compare-and-set of
  // a list taken over from one the store no longer holds is acknowledged
  // only after the host read that p0's walk waits on has run out.
  row.successor_led_first = true;
  return row;
}();
LostOnTheWay successorLedFirst(LostOnTheWay row) {
  row.successor_led_first = true;
  return row;
}
// When the lead moves on from the successor: before anything of its
// take-over settled, or once it settled; in the last rows, p0's host then
// loses the next leader's lists until its take-over settled too, or holds
// them back until then.
enum class MovesOn { kAtOnce, kOnceSettled, kItsListsLostToIt, kItsListsHeldFromIt };
LostOnTheWay movesOnTo(LostOnTheWay row, const char* name, std::size_t next, MovesOn when,
                       bool successor_leaves) {
  row.name = name;
  row.then_led_by = next;
  row.successor_leaves = successor_leaves;
  row.once_the_successor_settled = when != MovesOn::kAtOnce;
  row.next_leaders_lists_lost =
      when == MovesOn::kItsListsLostToIt || when == MovesOn::kItsListsHeldFromIt;
  row.next_leaders_lists_held = when == MovesOn::kItsListsHeldFromIt;
  return row;
}
LostOnTheWay const kThenTheSuccessorKicks{
    "TheListsAndTheBoxesThenTheSuccessorKicks", true, true, false, false,
    AsTheLeadMoves::kTheSuccessorKicks};
LostOnTheWay const kAndTheSuccessorsBoxAndFirstListsToIt = [] {
  LostOnTheWay row = kAndTheSuccessorsBoxToIt;
  row.name = "TheListsAndTheBoxesAndTheSuccessorsBoxAndFirstListsToIt";
  row.successors_lists_lost = 5;
  return row;
}();
// p0's host loses every list of the successor's and the next leader's, so
// that the next leader's lists go on from heartbeats p0 never saw.
LostOnTheWay theSuccessorsListsLostToo(LostOnTheWay row, const char* name, bool successor_leaves) {
  row = movesOnTo(row, name, 2, MovesOn::kItsListsLostToIt, successor_leaves);
  row.successors_lists_lost_too = true;
  return row;
}
LostOnTheWay const kLegacyTheListsAndTheBoxes = [] {
  LostOnTheWay row = kTheListsAndTheBoxes;
  row.name = "LegacyTheListsAndTheBoxes";
  row.legacy = true;
  return row;
}();
std::string rowName(::testing::TestParamInfo<LostOnTheWay> const& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Losses, MeetingFormerLeaderTest,
    ::testing::Values(kTheLists, kTheBoxes, kTheListsAndTheBoxes,
                      LostOnTheWay{"TheListsAndTheBoxesThenTheLeadComesBack", true, true, true},
                      kThenTheLeadMovesOnAtOnce,
                      LostOnTheWay{"TheListsAndTheBoxesThenANewcomerJoins", true, true, false,
                                   false, AsTheLeadMoves::kANewcomerJoins},
                      kThenTheSuccessorKicks,
                      LostOnTheWay{"TheBoxesThenANewcomerJoins", false, true, false, false,
                                   AsTheLeadMoves::kANewcomerJoins},
                      LostOnTheWay{"TheListsThenTheSuccessorKicks", true, false, false, false,
                                   AsTheLeadMoves::kTheSuccessorKicks},
                      kAndTheSuccessorsBoxToIt, kAndTheSuccessorsBoxAndFirstListsToIt,
                      kOfALongerLead,
                      LostOnTheWay{"TheBoxesAndTheSuccessorsBoxToIt", false, true, false, false,
                                   AsTheLeadMoves::kTheSuccessorsBoxToItIsLost},
                      LostOnTheWay{"LegacyTheListsAndTheBoxes", true, true, false, false,
                                   AsTheLeadMoves::kNothing, true},
                      LostOnTheWay{"LegacyTheListsAndTheBoxesThenTheLeadComesBack", true, true,
                                   true, false, AsTheLeadMoves::kNothing, true},
                      LostOnTheWay{"LegacyTheListsAndTheBoxesThenANewcomerJoins", true, true, false,
                                   false, AsTheLeadMoves::kANewcomerJoins, true},
                      LostOnTheWay{"LegacyTheBoxesThenTheSuccessorKicks", false, true, false, false,
                                   AsTheLeadMoves::kTheSuccessorKicks, true},
                      kToTheSuccessorAlone, kToTheSuccessorAloneAndItsFirstListsToTheOther,
                      kItsSlowTakeOver),
    rowName);
// The lead moves on from the successor, back to p0 or to p2 (as the
// successor leaves, in some rows), before the take-over settled.
INSTANTIATE_TEST_SUITE_P(
    BeforeTheTakeOverSettled, MeetingFormerLeaderTest,
    ::testing::Values(
        movesOnTo(kTheListsAndTheBoxes, "TheListsAndTheBoxesThenBackToItAtOnce", 0,
                  MovesOn::kAtOnce, false),
        movesOnTo(kTheListsAndTheBoxes, "TheListsAndTheBoxesThenTheSuccessorLeavesAtOnce", 2,
                  MovesOn::kAtOnce, true),
        movesOnTo(kTheBoxes, "TheBoxesThenBackToItAtOnce", 0, MovesOn::kAtOnce, false),
        movesOnTo(kTheBoxes, "TheBoxesThenTheSuccessorLeavesAtOnce", 2, MovesOn::kAtOnce, true),
        movesOnTo(kAndTheSuccessorsBoxToIt,
                  "TheListsAndTheBoxesAndTheSuccessorsBoxToItThenBackToItAtOnce", 0,
                  MovesOn::kAtOnce, false),
        movesOnTo(kAndTheSuccessorsBoxToIt,
                  "TheListsAndTheBoxesAndTheSuccessorsBoxToItThenTheSuccessorLeavesAtOnce", 2,
                  MovesOn::kAtOnce, true),
        movesOnTo(kToTheSuccessorAlone, "TheListsAndTheBoxesToTheSuccessorAloneThenBackToItAtOnce",
                  0, MovesOn::kAtOnce, false),
        movesOnTo(kToTheSuccessorAlone,
                  "TheListsAndTheBoxesToTheSuccessorAloneThenTheSuccessorLeavesAtOnce", 2,
                  MovesOn::kAtOnce, true),
        movesOnTo(kLegacyTheListsAndTheBoxes, "LegacyTheListsAndTheBoxesThenBackToItAtOnce", 0,
                  MovesOn::kAtOnce, false),
        movesOnTo(kLegacyTheListsAndTheBoxes,
                  "LegacyTheListsAndTheBoxesThenTheSuccessorLeavesAtOnce", 2, MovesOn::kAtOnce,
                  true),
        movesOnTo(kTheListsAndTheBoxes, "TheListsAndTheBoxesThenBackToItOnceSettled", 0,
                  MovesOn::kOnceSettled, false),
        movesOnTo(kTheListsAndTheBoxes, "TheListsAndTheBoxesThenTheSuccessorLeavesOnceSettled", 2,
                  MovesOn::kOnceSettled, true),
        movesOnTo(kTheListsAndTheBoxes, "TheListsAndTheBoxesThenOnToTheOtherOnceSettled", 2,
                  MovesOn::kOnceSettled, false),
        movesOnTo(kTheBoxes, "TheBoxesThenBackToItOnceSettled", 0, MovesOn::kOnceSettled, false),
        movesOnTo(kTheBoxes, "TheBoxesThenTheSuccessorLeavesOnceSettled", 2, MovesOn::kOnceSettled,
                  true),
        movesOnTo(kTheBoxes, "TheBoxesThenOnToTheOtherOnceSettled", 2, MovesOn::kOnceSettled,
                  false),
        movesOnTo(kAndTheSuccessorsBoxToIt,
                  "TheListsAndTheBoxesAndTheSuccessorsBoxToItThenBackToItOnceSettled", 0,
                  MovesOn::kOnceSettled, false),
        movesOnTo(kAndTheSuccessorsBoxToIt,
                  "TheListsAndTheBoxesAndTheSuccessorsBoxToItThenTheSuccessorLeavesOnceSettled", 2,
                  MovesOn::kOnceSettled, true),
        movesOnTo(kAndTheSuccessorsBoxToIt,
                  "TheListsAndTheBoxesAndTheSuccessorsBoxToItThenOnToTheOtherOnceSettled", 2,
                  MovesOn::kOnceSettled, false),
        movesOnTo(kToTheSuccessorAlone,
                  "TheListsAndTheBoxesToTheSuccessorAloneThenBackToItOnceSettled", 0,
                  MovesOn::kOnceSettled, false),
        movesOnTo(kToTheSuccessorAlone,
                  "TheListsAndTheBoxesToTheSuccessorAloneThenTheSuccessorLeavesOnceSettled", 2,
                  MovesOn::kOnceSettled, true),
        movesOnTo(kToTheSuccessorAlone,
                  "TheListsAndTheBoxesToTheSuccessorAloneThenOnToTheOtherOnceSettled", 2,
                  MovesOn::kOnceSettled, false),
        // The former leader misses the next leader's take-over list: the lists that
        // follow it chain on from one it never verified.
        movesOnTo(kAndTheSuccessorsBoxAndFirstListsToIt,
                  "TheListsAndTheBoxesAndTheSuccessorsBoxAndFirstListsToItThenTheSuccessorLeaves",
                  2, MovesOn::kOnceSettled, true),
        movesOnTo(kLegacyTheListsAndTheBoxes, "LegacyTheListsAndTheBoxesThenBackToItOnceSettled", 0,
                  MovesOn::kOnceSettled, false),
        movesOnTo(kLegacyTheListsAndTheBoxes,
                  "LegacyTheListsAndTheBoxesThenTheSuccessorLeavesOnceSettled", 2,
                  MovesOn::kOnceSettled, true),
        movesOnTo(kLegacyTheListsAndTheBoxes,
                  "LegacyTheListsAndTheBoxesThenOnToTheOtherOnceSettled", 2, MovesOn::kOnceSettled,
                  false),
        movesOnTo(kTheListsAndTheBoxes, "TheListsAndTheBoxesThenBackToItItsListsLostToIt", 0,
                  MovesOn::kItsListsLostToIt, false),
        movesOnTo(kTheListsAndTheBoxes, "TheListsAndTheBoxesThenTheSuccessorLeavesItsListsLostToIt",
                  2, MovesOn::kItsListsLostToIt, true),
        movesOnTo(kTheListsAndTheBoxes, "TheListsAndTheBoxesThenOnToTheOtherItsListsLostToIt", 2,
                  MovesOn::kItsListsLostToIt, false),
        movesOnTo(kTheBoxes, "TheBoxesThenBackToItItsListsLostToIt", 0, MovesOn::kItsListsLostToIt,
                  false),
        movesOnTo(kTheBoxes, "TheBoxesThenTheSuccessorLeavesItsListsLostToIt", 2,
                  MovesOn::kItsListsLostToIt, true),
        movesOnTo(kTheBoxes, "TheBoxesThenOnToTheOtherItsListsLostToIt", 2,
                  MovesOn::kItsListsLostToIt, false),
        // The successor, which led before, makes and boxes its take-over key at
        // once; its list naming it is not yet stored as it leaves.
        successorLedFirst(
            movesOnTo(kTheBoxes, "TheBoxesToALeaderBeforeThenTheSuccessorLeavesItsListsHeldFromIt",
                      2, MovesOn::kItsListsHeldFromIt, true)),
        movesOnTo(kAndTheSuccessorsBoxToIt,
                  "TheListsAndTheBoxesAndTheSuccessorsBoxToItThenBackToItItsListsLostToIt", 0,
                  MovesOn::kItsListsLostToIt, false),
        movesOnTo(
            kAndTheSuccessorsBoxToIt,
            "TheListsAndTheBoxesAndTheSuccessorsBoxToItThenTheSuccessorLeavesItsListsLostToIt", 2,
            MovesOn::kItsListsLostToIt, true),
        movesOnTo(kAndTheSuccessorsBoxToIt,
                  "TheListsAndTheBoxesAndTheSuccessorsBoxToItThenOnToTheOtherItsListsLostToIt", 2,
                  MovesOn::kItsListsLostToIt, false),
        movesOnTo(kToTheSuccessorAlone,
                  "TheListsAndTheBoxesToTheSuccessorAloneThenBackToItItsListsLostToIt", 0,
                  MovesOn::kItsListsLostToIt, false),
        movesOnTo(kToTheSuccessorAlone,
                  "TheListsAndTheBoxesToTheSuccessorAloneThenTheSuccessorLeavesItsListsLostToIt", 2,
                  MovesOn::kItsListsLostToIt, true),
        movesOnTo(kToTheSuccessorAlone,
                  "TheListsAndTheBoxesToTheSuccessorAloneThenOnToTheOtherItsListsLostToIt", 2,
                  MovesOn::kItsListsLostToIt, false),
        movesOnTo(kLegacyTheListsAndTheBoxes,
                  "LegacyTheListsAndTheBoxesThenBackToItItsListsLostToIt", 0,
                  MovesOn::kItsListsLostToIt, false),
        movesOnTo(kLegacyTheListsAndTheBoxes,
                  "LegacyTheListsAndTheBoxesThenTheSuccessorLeavesItsListsLostToIt", 2,
                  MovesOn::kItsListsLostToIt, true),
        movesOnTo(kLegacyTheListsAndTheBoxes,
                  "LegacyTheListsAndTheBoxesThenOnToTheOtherItsListsLostToIt", 2,
                  MovesOn::kItsListsLostToIt, false),
        theSuccessorsListsLostToo(
            kAndTheSuccessorsBoxToIt,
            "TheListsAndTheBoxesAndTheSuccessorsBoxAndEveryListToItThenTheSuccessorLeaves", true),
        theSuccessorsListsLostToo(
            kAndTheSuccessorsBoxToIt,
            "TheListsAndTheBoxesAndTheSuccessorsBoxAndEveryListToItThenOnToTheOther", false),
        theSuccessorsListsLostToo(
            kOfALongerLead,
            "TheListsAndTheBoxesOfALongerLeadAndEveryListToItThenTheSuccessorLeaves", true),
        theSuccessorsListsLostToo(kLegacyTheListsAndTheBoxes,
                                  "LegacyTheListsAndTheBoxesAndEveryListToItThenTheSuccessorLeaves",
                                  true)),
    rowName);
// Here "the boxes" are the mappings and the "mkg" that name the steps.
INSTANTIATE_TEST_SUITE_P(
    Losses, MeetingFormerLeaderOfStepsTest,
    ::testing::Values(kTheLists, kTheBoxes, kTheListsAndTheBoxes,
                      LostOnTheWay{"TheListsOfStepsForCopies", true, false, false, false,
                                   AsTheLeadMoves::kNothing, false, true},
                      LostOnTheWay{"TheListsAndTheBoxesOfStepsForCopies", true, true, false, false,
                                   AsTheLeadMoves::kNothing, false, true}),
    rowName);
INSTANTIATE_TEST_SUITE_P(Losses, MeetingFormerLeaderAfterFollowingTest,
                         ::testing::Values(kTheLists, kTheBoxes, kTheListsAndTheBoxes,
                                           kThenTheLeadMovesOnAtOnce, kAndTheSuccessorsBoxToIt,
                                           kToTheSuccessorAlone, kToTheSuccessorAloneOfALongerLead),
                         rowName);
INSTANTIATE_TEST_SUITE_P(Losses, MeetingFormerLeaderAtItsKeyTest,
                         ::testing::Values(LostOnTheWay{"NothingLost", false, false},
                                           LostOnTheWay{"TheSuccessorsFirstListsToIt", false, false,
                                                        false, false, AsTheLeadMoves::kNothing,
                                                        false, false, 2}),
                         rowName);
INSTANTIATE_TEST_SUITE_P(
    Losses, MeetingFormerLeaderHandOverTest,
    ::testing::Values(
        successorLedFirst(kTheListsAndTheBoxes), successorLedFirst(kTheBoxes),
        successorLedFirst(kToTheSuccessorAlone),
        successorLedFirst(kToTheSuccessorAloneThenItsListsHeldFromTheOthers),
        successorLedFirst(kickedApart(
            kToTheSuccessorAloneThenItsListsHeldFromTheOthers,
            "TheListsAndTheBoxesToTheSuccessorAloneKickedApartThenItsListsHeldFromTheOthers",
            false)),
        successorLedFirst(kickedApart(
            kToTheSuccessorAloneThenItsListsHeldFromTheOthers,
            "LegacyTheListsAndTheBoxesToTheSuccessorAloneKickedApartThenItsListsHeldFromTheOthers",
            true)),
        successorLedFirst(kThenTheSuccessorKicks), successorLedFirst(kAndTheSuccessorsBoxToIt),
        successorLedFirst(kOfALongerLead)),
    rowName);

}  // namespace
}  // namespace jexobase
