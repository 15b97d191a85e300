// The leader participant list over one host while the meeting's time runs,
// with one hostile party beside genuine participants: the store rewriting a
// link of the leader's chain, somebody's "hb" written over the leader's, or
// a participant who never led storing a list it signed in its own name.
// Followers apply only what the leader signed, a new leader or a joiner
// starts only from a leader its host named, and the leader keeps its
// heartbeat in the store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/meeting.pb.h"
#include "core/hex.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "meeting/lpl.h"
#include "meeting/meeting_adapter.h"
#include "runtime/message_version.h"
#include "support/logged_messages.h"
#include "support/meeting_hub.h"
#include "support/shown_participant_info.h"
#include "support/system_meeting_forgeries.h"
#include "util/compression.h"
#include "zududur/cpp/woof/annex_digest.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

class MeetingE2EForgedListTest : public ::testing::Test {
 protected:
  MeetingE2EForgedListTest() : hub(4) {}

  // Joins with the ratchet on, following p0.
  void enter(std::size_t i) {
    hub[i].Adapter().Join(hub[i].me);
    hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, true);
    hub[i].Adapter().SetLeader(hub[0].me);
  }

  // Every one of the first n hosts shows the first n as keyed.
  bool allKeyed(std::size_t n) {
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < n; ++i) expected.push_back(hub[i].me.printf());
    std::sort(expected.begin(), expected.end());
    for (std::size_t i = 0; i < n; ++i) {
      if (testing::KeyedShownTo(hub[i].app) != expected) return false;
    }
    return true;
  }

  bool shownKeyed(std::size_t i, MeetingParticipant const& p) {
    auto const keyed = testing::KeyedShownTo(hub[i].app);
    return std::find(keyed.begin(), keyed.end(), p.printf()) != keyed.end();
  }

  // p0 leads the first three, all keyed and listed alike.
  void start() {
    for (std::size_t i = 0; i < 3; ++i) enter(i);
    ASSERT_TRUE(hub.PumpWithClockUntil([&] { return allKeyed(3); }));
  }

  client::LPLHeartbeat storedHeartbeat() {
    auto const bytes = checkAndStripVersion(*hub.host.Value(kMeetingValueHeartbeatKey));
    return protoParseFromString<client::LPLHeartbeat>(std::string(bytes.begin(), bytes.end()));
  }

  client::LPLChainLink storedLink(std::string const& hash) {
    auto const bytes =
        zlibInflate(checkAndStripVersion(*hub.host.Value(lpl::Runner::linkKey(hash))));
    return protoParseFromString<client::LPLChainLink>(std::string(bytes.begin(), bytes.end()));
  }

  // Stores `link` under `hash`'s key as the leader stores links.
  void storeLink(std::string const& hash, client::LPLChainLink const& link) {
    std::string const bytes = link.SerializeAsString();
    hub.StoreValue(
        lpl::Runner::linkKey(hash),
        prependLatestVersion(zlibDeflate(std::vector<std::uint8_t>(bytes.begin(), bytes.end()))));
  }

  std::vector<std::string> logged(std::size_t i, std::string const& function) {
    return testing::LoggedMessages(hub[i].user.logger, "LPL", function);
  }

  bool loggedHeartbeatFailure(std::size_t i, std::string const& text) {
    auto const lines = logged(i, "onHeartbeatException");
    return std::any_of(lines.begin(), lines.end(), [&](std::string const& line) {
      return line.find(text) != std::string::npos;
    });
  }

  bool postedKeyPack(std::size_t i) {
    try {
      hub.KeyPackHash(i);
      return true;
    } catch (std::out_of_range const&) {
      return false;
    }
  }

  // p2 signs `state` in its own name, as one link after `prev`, and stores
  // the link and a heartbeat `counter` after `previous` that names it.
  void storeListOfP2(client::LPLState const& state, std::string const& prev, std::uint32_t counter,
                     std::vector<std::uint8_t> const& previous) {
    auto const list = testing::ForgeListSignedBy(hub.desc, hub[2].device_key,
                                                 *hub.host.Value(hub.KeyPackValueKey(2)), state,
                                                 prev, counter, previous);
    hub.StoreValue(list.link_key, list.link_value);
    hub.StoreValue(kMeetingValueHeartbeatKey, list.heartbeat);
  }

  testing::MeetingHub hub;
};

// The store rewrites the prev of the leader's newest link (its state, and
// so its key and hash, untouched) to lead to a link of its own making that
// lists "mallory-admin", whose key pack no trusted key server bound, and
// leads back to the tail the followers applied.
TEST_F(MeetingE2EForgedListTest, AStoreThatSplicesALinkIntoTheChainMakesNobodyKeyed) {
  start();
  std::string const applied = storedHeartbeat().data().tail().hash_text();
  ASSERT_FALSE(applied.empty());

  // p3 joins; only the leader's and p3's hosts run until the leader has
  // published the link that lists p3, so the followers have not read it.
  enter(3);
  std::string tail = applied;
  for (int round = 0; round < 500 && tail == applied; ++round) {
    hub[0].Heartbeat();
    hub[3].Heartbeat();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (round % 10 == 9) hub.clock.Advance(std::chrono::seconds(1));
    tail = storedHeartbeat().data().tail().hash_text();
  }
  ASSERT_NE(tail, applied);

  MeetingParticipant const mallory(MeetingUserID{0x66, 0x01}, 666, "hw-mallory",
                                   ParticipantProfile{"mallory-admin", 0});
  auto const pack =
      testing::ForgeKeyPack(hub.desc, mallory, UserID("user-mallory"), hub.clock.UTCnow());
  hub.StoreValue(pack.key, pack.value);
  client::LPLChainLink genuine = storedLink(tail);
  client::LPLChainLink fabricated;
  *fabricated.mutable_state() = genuine.state();
  fabricated.mutable_state()->clear_keyed();
  fabricated.mutable_state()->clear_left();
  fabricated.mutable_state()->clear_kicked();
  client::LPLMember* member = fabricated.mutable_state()->add_keyed();
  member->set_key_pack_hash(pack.hash);
  member->mutable_profile()->set_user_name("mallory-admin");
  storeAnnex1Digest(*fabricated.mutable_state());
  fabricated.mutable_prev()->set_hash_text(applied);
  std::string const fabricated_hash = hexEncodeUnchecked(WoofDigest(fabricated.state()));
  storeLink(fabricated_hash, fabricated);
  genuine.mutable_prev()->set_hash_text(fabricated_hash);
  storeLink(tail, genuine);

  bool const settled = hub.PumpWithClockUntil([&] {
    for (std::size_t i : {1u, 2u}) {
      if (!shownKeyed(i, mallory) &&
          !loggedHeartbeatFailure(i, "link prev is not the one its state names")) {
        return false;
      }
    }
    return true;
  });
  ASSERT_TRUE(settled);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_FALSE(shownKeyed(i, mallory)) << "participant " << i;
  }
}

// Before anybody leads, p2 stores a list it signed in its own name that
// lists p1 as kicked; then the host makes p0 leader. p0's host named no
// leader before, so p0 takes over no list: p1 is keyed and never refused.
TEST_F(MeetingE2EForgedListTest, ANewLeaderTakesOverNoListThatAParticipantSignedItself) {
  for (std::size_t i = 0; i < 3; ++i) {
    hub[i].Adapter().Join(hub[i].me);
    hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, true);
  }
  // p1 and p2 are told of p0 first, so they post their key packs.
  for (std::size_t i : {1u, 2u}) hub[i].Adapter().SetLeader(hub[0].me);
  ASSERT_TRUE(hub.PumpUntil([&] { return postedKeyPack(1) && postedKeyPack(2); }));

  MeetingParticipant const& p1 = hub[1].me;
  client::LPLState state;
  state.set_version(1);
  client::LPLMember* own = state.add_keyed();
  own->set_key_pack_hash(hub.KeyPackHash(2));
  own->mutable_profile()->set_user_name(hub[2].me.profile.user_name);
  *state.add_kicked() = testing::PastMemberOf(p1, "user-p1");
  state.mutable_annex_1()->set_kicked_total(1);
  storeListOfP2(state, "", 1, {});

  hub[0].Adapter().SetLeader(hub[0].me);
  auto const refusedP1 = [&] {
    auto const posts = hub.host.DirectPosts();
    return std::any_of(posts.begin(), posts.end(), [&](auto const& post) {
      return post.target == p1 && post.item.category == kBulletinBoardCategoryMeetingRejection;
    });
  };
  ASSERT_TRUE(hub.PumpWithClockUntil([&] { return allKeyed(3) || refusedP1(); }));
  EXPECT_FALSE(refusedP1());
  EXPECT_TRUE(allKeyed(3));
  EXPECT_THAT(logged(0, "bootstrapLeaderInitAndBroadcast"),
              Contains(HasSubstr("missing LeaderInfo for previous leader")));
}

// While p3 joins, p2 swaps in a heartbeat it signed in its own name whose
// chain adds "mallory-admin" (a key pack the trusted key server bound),
// then puts the leader's back. p3 starts only from the leader its host
// named, so it never lists mallory.
TEST_F(MeetingE2EForgedListTest, AJoinerTakesNoListThatAParticipantSignedItself) {
  start();
  std::vector<std::uint8_t> const genuine = *hub.host.Value(kMeetingValueHeartbeatKey);
  client::LPLHeartbeat const heartbeat = storedHeartbeat();
  std::string const tail = heartbeat.data().tail().hash_text();

  MeetingParticipant const mallory(MeetingUserID{0x66, 0x01}, 666, "hw-mallory",
                                   ParticipantProfile{"mallory-admin", 0});
  auto const pack = testing::ForgeKeyPack(hub.desc, mallory, UserID("user-mallory"),
                                          hub.clock.UTCnow(), &hub.server_key);
  hub.StoreValue(pack.key, pack.value);
  client::LPLState state = storedLink(tail).state();
  state.set_version(state.version() + 1);
  client::LPLMember* member = state.add_keyed();
  member->set_key_pack_hash(pack.hash);
  member->mutable_profile()->set_user_name("mallory-admin");
  storeListOfP2(state, tail, heartbeat.data().counter() + 1, genuine);

  // Only p3's host turns until its list has started from the stored
  // heartbeat, or refused it.
  enter(3);
  auto const bootstrapped = [&] {
    auto const lines = logged(3, "bootstrapFollower");
    return std::any_of(lines.begin(), lines.end(), [](std::string const& line) {
      return line.starts_with("skipping last heartbeat from unknown author") ||
             line.starts_with("state: v: ");
    });
  };
  for (int round = 0; round < 1000 && !bootstrapped(); ++round) {
    hub[3].Heartbeat();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(bootstrapped());
  hub.StoreValue(kMeetingValueHeartbeatKey, genuine);

  ASSERT_TRUE(hub.PumpWithClockUntil([&] { return allKeyed(4) || shownKeyed(3, mallory); }));
  EXPECT_FALSE(shownKeyed(3, mallory));
  EXPECT_TRUE(allKeyed(4));
}

// p3 writes something of its own under "hb" once; the leader's next
// compare-and-set against its own last heartbeat is refused, and it writes
// the same heartbeat over the stranger's at once: the meeting goes on.
TEST_F(MeetingE2EForgedListTest, AForeignHeartbeatInTheStoreIsWrittenOver) {
  start();
  std::vector<std::uint8_t> const forged =
      testing::ForgeNextHeartbeat(*hub.host.Value(kMeetingValueHeartbeatKey));
  hub.StoreValue(kMeetingValueHeartbeatKey, forged);
  std::uint32_t const forged_counter = storedHeartbeat().data().counter();

  ASSERT_TRUE(hub.PumpWithClockUntil([&] {
    return *hub.host.Value(kMeetingValueHeartbeatKey) != forged &&
           storedHeartbeat().data().counter() > forged_counter + 1;
  }));
  EXPECT_THAT(logged(0, "postHeartbeat"), Contains("writing the heartbeat over the stored value"));
  // A newcomer bootstraps from it and everybody lists it.
  enter(3);
  EXPECT_TRUE(hub.PumpWithClockUntil([&] { return allKeyed(4); }));
}

}  // namespace
}  // namespace jexobase
