// Three devices meet through a leader change while a fourth seat's host
// keeps writing what a hostile participant can: heartbeats in the leader's
// name, latest generations the leader never made, mappings that name no
// key pack, and a link of its own spliced into the leader's chain. The
// genuine devices stay keyed, the one who leaves loses the key, the host
// threads never wait on the lists' host reads, and each refusal goes where
// it must: each leader sends the author of the mappings a rejection, a
// refused link or heartbeat is only logged, and no genuine host hears that
// its list gave up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/i_meeting.h"
#include "client/meeting.pb.h"
#include "core/error_desc.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "meeting/lpl.h"
#include "runtime/message_version.h"
#include "support/meeting_hub.h"
#include "support/system_meeting.h"
#include "support/system_meeting_forgeries.h"
#include "support/system_meeting_media.h"
#include "util/compression.h"

namespace jexobase::testing {
namespace {

using ::testing::IsEmpty;

class MeetingHostileScenarioTest : public ::testing::Test {
 protected:
  MeetingHostileScenarioTest()
      : alice_1_(meeting_.Add(UserID("alice"))),
        alice_2_(meeting_.Add(UserID("alice"))),
        bob_(meeting_.Add(UserID("bob"))) {}

  // One round of the hostile seat's writes: a forged heartbeat after the
  // stored one, a latest generation far ahead, and a mapping of a key pack
  // nobody wrote (a few distinct ones, then the same again).
  void forge() {
    if (auto const stored = meeting_.hub.host.Value(kMeetingValueHeartbeatKey)) {
      meeting_.hub.ReportValueChange(kMeetingValueHeartbeatKey, ForgeNextHeartbeat(*stored));
    }
    mallory_.SetMeetingValue(kMeetingValueLatestGenerationKey,
                             ForgeLatestGeneration(0xffffff01 - (forged_ % 2) * 0xff));
    mallory_.PostToBoard(ForgeKeyPackMapping(mallory_.me, static_cast<std::uint8_t>(forged_ % 3)));
    ++forged_;
  }

  // Waits while the hostile seat writes every round and every device's host
  // makes a call into its meeting.
  bool waitUnderFire(std::vector<SystemMeetingParticipant*> const& devices,
                     std::function<bool()> const& done) {
    return meeting_.WaitUntil([&] {
      if (rounds_++ % 10 == 0) forge();
      for (SystemMeetingParticipant* device : devices) {
        device->Call([](IMeeting& m) { return m.GetLatestMeetingKeyGeneration(); });
      }
      return done();
    });
  }

  // Splices a link of the seat's own, which lists a key pack of its own,
  // before the stored heartbeat's tail link.
  void spliceBeforeTail() {
    auto const stored = meeting_.hub.host.Value(kMeetingValueHeartbeatKey);
    ASSERT_TRUE(stored);
    auto const body = checkAndStripVersion(*stored);
    std::string const tail =
        protoParseFromString<client::LPLHeartbeat>(std::string(body.begin(), body.end()))
            .data()
            .tail()
            .hash_text();
    auto const link = meeting_.hub.host.Value(lpl::Runner::linkKey(tail));
    ASSERT_TRUE(link);
    auto const pack = ForgeKeyPack(meeting_.hub.desc, mallory_.me, UserID("mallory"),
                                   meeting_.hub.clock.UTCnow());
    mallory_.SetMeetingValue(pack.key, pack.value);
    auto const inflated = zlibInflate(checkAndStripVersion(*link));
    client::LPLState state =
        protoParseFromString<client::LPLChainLink>(std::string(inflated.begin(), inflated.end()))
            .state();
    state.add_keyed()->set_key_pack_hash(pack.hash);
    for (auto const& [key, value] : SpliceLinkBefore(*link, state)) {
      mallory_.SetMeetingValue(key, value);
    }
  }

  // Whether the seat was sent a rejection by `leader`.
  bool rejectedBy(SystemMeetingParticipant& leader) {
    auto const posts = meeting_.hub.host.DirectPosts();
    return std::any_of(posts.begin(), posts.end(), [&](auto const& post) {
      return post.target == mallory_.me && post.item.author == leader.me() &&
             post.item.category == kBulletinBoardCategoryMeetingRejection;
    });
  }

  // Host reads left unanswered in time. A poll for a key pack that nobody
  // stored ends at its own deadline, which is no wait on the host.
  std::size_t timedOut(std::vector<SystemMeetingParticipant*> const& devices) {
    std::size_t count = 0;
    for (SystemMeetingParticipant* device : devices) {
      count += device->logged("timed out") - device->logged("polling for meeting values timed out");
    }
    return count;
  }

  SystemMeeting meeting_;
  SystemMeetingParticipant& alice_1_;
  SystemMeetingParticipant& alice_2_;
  SystemMeetingParticipant& bob_;
  // The hostile fourth seat: a host of its own, with no meeting behind it.
  HubMeetingApp mallory_{meeting_.hub, MeetingHub::ParticipantAt(3)};
  int rounds_ = 0;
  int forged_ = 0;
};

TEST_F(MeetingHostileScenarioTest, TheGenuineStayKeyedThroughALeaderChangeUnderForgeries) {
  std::vector<SystemMeetingParticipant*> const all{&alice_1_, &alice_2_, &bob_};
  for (SystemMeetingParticipant* device : all)
    ASSERT_NO_FATAL_FAILURE(device->Enter(alice_1_.me()));
  // The leader's key passes refuse the seat's mappings and tell it so.
  ASSERT_TRUE(waitUnderFire(
      all, [&] { return SystemMeeting::AgreedGeneration(all) != 0 && rejectedBy(alice_1_); }));
  std::uint32_t const first = SystemMeeting::AgreedGeneration(all);

  // The leader leaves; bob takes over while the forgeries go on. Bob plays
  // the old leader's chain back from its last heartbeat, into which the
  // seat has spliced a link of its own: he refuses it and starts a list of
  // his own. Alice's list had applied that heartbeat and goes on with bob's.
  std::vector<SystemMeetingParticipant*> const stay{&alice_2_, &bob_};
  SystemMeeting::Leave(alice_1_, stay);
  ASSERT_NO_FATAL_FAILURE(spliceBeforeTail());
  for (SystemMeetingParticipant* device : stay) {
    device->Call([&](IMeeting& m) { m.SetLeader(bob_.me()); });
  }
  ASSERT_TRUE(waitUnderFire(
      stay, [&] { return SystemMeeting::AgreedGeneration(stay) > first && rejectedBy(bob_); }));
  EXPECT_THAT(ExchangeMedia(stay), IsEmpty());
  std::string const code = bob_.leaderCode();
  EXPECT_EQ(alice_2_.leaderCode(), code);

  // The one who left opens nothing of the new key.
  auto const packet = SealMedia(alice_2_.media(), alice_2_.me(), {'n', 'e', 'w'});
  ASSERT_TRUE(packet);
  EXPECT_EQ(OpenMedia(alice_1_.media(), alice_2_.me(), *packet), std::nullopt);

  EXPECT_GE(bob_.logged("link prev is not the one its state names"), 1u);

  // No list waited for a host with its lock held, so no host read timed out.
  EXPECT_EQ(timedOut(stay), 0u);
  for (SystemMeetingParticipant* device : stay) {
    for (ErrorDesc const& error : device->errors()) {
      EXPECT_NE(error.get_error_code(), 7002) << device->me().printf();
    }
  }
}

}  // namespace
}  // namespace jexobase::testing
