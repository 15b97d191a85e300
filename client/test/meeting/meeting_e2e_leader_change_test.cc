// The leader participant list over one host while the meeting's time runs:
// p0 leads and the others follow its verified heartbeats; the lead moves to
// p1, which takes over p0's list, publishes a chain of its own and removes
// p0's; a forged heartbeat changes nothing; leaving stops every list.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/meeting.pb.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "meeting/lpl.h"
#include "meeting/meeting_adapter.h"
#include "runtime/message_version.h"
#include "support/chain_link_keys.h"
#include "support/logged_messages.h"
#include "support/media_key_messages.h"
#include "support/meeting_hub.h"
#include "support/shown_participant_info.h"
#include "support/system_meeting_forgeries.h"
#include "util/compression.h"
#include "zududur/cpp/woof/annex_digest.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {
namespace {

using testing::ChainLinkKeys;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSubsetOf;
using ::testing::Not;

constexpr std::uint64_t kFirstSession = 7000;

class MeetingE2ELeaderChangeTest : public ::testing::Test {
 protected:
  MeetingE2ELeaderChangeTest() : hub(4) {
    for (std::size_t i = 0; i < 3; ++i) enter(i, 0);
  }

  // Joins with the ratchet on and a media session of its own, following
  // `leader`.
  void enter(std::size_t i, std::size_t leader) {
    hub[i].Adapter().Join(hub[i].me);
    hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, true);
    hub[i].Adapter().InitiateMCMCryptoSession(kFirstSession + i);
    hub[i].Adapter().SetLeader(hub[leader].me);
  }

  std::vector<std::string> keyed(std::size_t i) { return testing::KeyedShownTo(hub[i].app); }

  // Every one of the first n hosts shows the first n as keyed, under the
  // leader `leader`.
  bool allKeyed(std::size_t n, std::size_t leader) {
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < n; ++i) expected.push_back(hub[i].me.printf());
    std::sort(expected.begin(), expected.end());
    for (std::size_t i = 0; i < n; ++i) {
      if (keyed(i) != expected || testing::LeaderShownTo(hub[i].app) != hub[leader].me) {
        return false;
      }
    }
    return true;
  }

  std::size_t calls(std::size_t i, std::string const& op) { return hub[i].app.log().Count(op); }

  bool hostsKeyed(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (calls(i, "OnMeetingKeyReady") == 0 || calls(i, "SendMCMCryptoSessionMessage") == 0) {
        return false;
      }
    }
    return true;
  }

  // p0 leads the first three, all keyed and listed alike.
  void start() {
    ASSERT_TRUE(hub.PumpWithClockUntil([&] { return allKeyed(3, 0) && hostsKeyed(3); }));
  }

  void moveLeaderTo(std::size_t leader) {
    hub.SetLeaderAll(leader);
    ASSERT_TRUE(hub.PumpWithClockUntil([&] {
      return !ChainLinkKeys(hub[leader].app.DeletedKeys()).empty() &&
             calls(0, "OnLeaderSecurityCodeChanged") == 1 &&
             calls(2, "OnLeaderSecurityCodeChanged") == 1;
    }));
  }

  // p3 joins under `leader`; everybody, p3 included, lists all four.
  void admitFourth(std::size_t leader) {
    enter(3, leader);
    ASSERT_TRUE(hub.PumpWithClockUntil([&] { return allKeyed(4, leader); }));
  }

  client::LPLHeartbeat storedHeartbeat() {
    auto const bytes = checkAndStripVersion(*hub.host.Value(kMeetingValueHeartbeatKey));
    return protoParseFromString<client::LPLHeartbeat>(std::string(bytes.begin(), bytes.end()));
  }

  // The keys of the links the stored heartbeat's chain names, from its tail
  // back to the start of its chain, that the store no longer holds.
  std::vector<std::string> missingLinks() {
    std::vector<std::string> missing;
    std::string hash = storedHeartbeat().data().tail().hash_text();
    for (std::size_t walked = 0; !hash.empty() && walked < 1000; ++walked) {
      std::string const key = lpl::Runner::linkKey(hash);
      auto const value = hub.host.Value(key);
      if (!value) {
        missing.push_back(key);
        break;
      }
      auto const bytes = zlibInflate(checkAndStripVersion(*value));
      hash = protoParseFromString<client::LPLChainLink>(std::string(bytes.begin(), bytes.end()))
                 .prev()
                 .hash_text();
    }
    return missing;
  }

  std::vector<std::string> logged(std::size_t i, std::string const& function) {
    return testing::LoggedMessages(hub[i].user.logger, "LPL", function);
  }

  testing::MeetingHub hub;
};

TEST_F(MeetingE2ELeaderChangeTest, FollowersListWhatTheLeaderPublishesAndEveryHostIsKeyed) {
  start();
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("participant " + std::to_string(i));
    EXPECT_EQ(calls(i, "OnMeetingKeyReady"), 1u);
    testing::ExpectMediaKeysFollowRotations(hub[i].app, kFirstSession + i, hub.desc.meeting_id);
  }
  EXPECT_EQ(keyed(1), keyed(2));
}

TEST_F(MeetingE2ELeaderChangeTest, TheNewLeaderTakesOverTheListAndRemovesTheOldChain) {
  start();
  auto const a_links = ChainLinkKeys(hub[0].app.WrittenKeys());
  ASSERT_FALSE(a_links.empty());
  moveLeaderTo(1);
  admitFourth(1);

  // p1 started from p0's last heartbeat: it played p0's chain back.
  EXPECT_THAT(logged(1, "bootstrapLeaderInitAndBroadcast"),
              Not(Contains(HasSubstr("bootstrap previous heartbeat: "))));
  EXPECT_THAT(logged(1, "bootstrapLeaderInitAndBroadcast"),
              Not(Contains(HasSubstr("missing LeaderInfo for previous leader"))));
  // It removed p0's chain, each key one that p0 wrote, and kept its own.
  auto const deleted = ChainLinkKeys(hub[1].app.DeletedKeys());
  EXPECT_THAT(a_links, IsSubsetOf(deleted));
  EXPECT_THAT(deleted, IsSubsetOf(ChainLinkKeys(hub[0].app.WrittenKeys())));
  client::LPLHeartbeat const hb = storedHeartbeat();
  std::string const tail_key = lpl::Runner::linkKey(hb.data().tail().hash_text());
  EXPECT_TRUE(hub.host.Value(tail_key).has_value());
  EXPECT_THAT(ChainLinkKeys(hub[1].app.WrittenKeys()), Contains(tail_key));
  // The followers started again from the old leader's last heartbeat, the
  // one they hold; they had applied it already, so they simply went on with
  // the new leader's, which continue it.
  for (std::size_t i : {0u, 2u}) {
    EXPECT_THAT(logged(i, "getLastHeartbeatForBootstrap"), Contains("using last stored heartbeat"))
        << "participant " << i;
  }
  // Every host was told that the leader's code changed, once.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls(i, "OnLeaderSecurityCodeChanged"), 1u) << "participant " << i;
    auto const code = hub[i].Adapter().GetMeetingLeaderSecurityCode();
    ASSERT_TRUE(code.is_result());
    EXPECT_EQ(code.get_result(), hub[1].device_key.PublicSigningKeySecurityCode());
  }
}

// The lead moves to p1 and back to p0, whose chain of its first lead p0
// and p1 each delete once their leads let them: the chain p0's stored
// heartbeat names stays whole, and a newcomer under p0 is keyed by all.
class MeetingLeadComingBackTest : public MeetingE2ELeaderChangeTest,
                                  public ::testing::WithParamInterface<bool> {};

TEST_P(MeetingLeadComingBackTest, LeavesEveryLinkItsListNamesStored) {
  start();
  if (GetParam()) {
    moveLeaderTo(1);
  } else {
    hub.SetLeaderAll(1);
  }
  hub.SetLeaderAll(0);
  ASSERT_TRUE(hub.PumpWithClockUntil([&] {
    return testing::LeaderShownTo(hub[1].app) == hub[0].me &&
           testing::LeaderShownTo(hub[2].app) == hub[0].me && allKeyed(3, 0);
  }));
  admitFourth(0);
  EXPECT_THAT(missingLinks(), ::testing::IsEmpty());
  hub.PumpWithClockUntil([] { return false; }, std::chrono::seconds(60));
  EXPECT_THAT(missingLinks(), ::testing::IsEmpty());
  EXPECT_TRUE(allKeyed(4, 0));
}

INSTANTIATE_TEST_SUITE_P(Leads, MeetingLeadComingBackTest, ::testing::Bool(), [](auto const& info) {
  return info.param ? "AfterTheSuccessorTookOver" : "AtOnce";
});

TEST_F(MeetingE2ELeaderChangeTest, AForgedHeartbeatIsRefusedAndTheNextGenuineOneApplies) {
  start();
  // The leader's heartbeat, one step on, signed by nobody: its chain and
  // annex are in order, so only the signature tells it apart.
  std::vector<std::uint8_t> const forged_bytes =
      testing::ForgeNextHeartbeat(*hub.host.Value(kMeetingValueHeartbeatKey));
  hub.ReportValueChange(kMeetingValueHeartbeatKey, forged_bytes);
  auto const forged_body = checkAndStripVersion(forged_bytes);
  client::LPLHeartbeat const forged = protoParseFromString<client::LPLHeartbeat>(
      std::string(forged_body.begin(), forged_body.end()));
  // Each follower checks the forged heartbeat and then the genuine one with
  // the same counter.
  std::string const verifying =
      "verifying heartbeat: t: " + std::to_string(forged.data().counter()) + " ";
  auto const checked = [&](std::size_t i) {
    auto const lines = logged(i, "runPassLocked");
    return std::count_if(lines.begin(), lines.end(),
                         [&](std::string const& line) { return line.starts_with(verifying); });
  };
  ASSERT_TRUE(hub.PumpWithClockUntil([&] { return checked(1) >= 2 && checked(2) >= 2; }));
  for (std::size_t i : {1u, 2u}) {
    EXPECT_THAT(logged(i, "onHeartbeatException"),
                Contains(HasSubstr("Signature verification failed")))
        << "participant " << i;
  }

  // The leader kept its chain: the forged heartbeat is nobody's previous.
  EXPECT_THAT(logged(0, "OnLPLHeartbeat"),
              Contains(HasSubstr("failed to verify heartbeat prev hash as the leader? ")));
  admitFourth(0);
  auto const forged_digest = WoofDigest(forged);
  EXPECT_NE(storedHeartbeat().data().annex_1().previous_heartbeat_hash(),
            std::string(forged_digest.begin(), forged_digest.end()));
  for (std::size_t i : {1u, 2u}) {
    EXPECT_THAT(logged(i, "verifyHeartbeatPrevHash"),
                Not(Contains(HasSubstr("invalid previous heartbeat hash"))))
        << "participant " << i;
  }
}

TEST_F(MeetingE2ELeaderChangeTest, LeaveStopsEveryList) {
  start();
  moveLeaderTo(1);
  for (std::size_t i = 0; i < 3; ++i) hub[i].Adapter().Leave();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_THAT(logged(i, "workerLoop"), Contains(HasSubstr("- workerLoop")))
        << "participant " << i;
    EXPECT_THAT(logged(i, "Shutdown"), Contains("shutting down OPIC sender"))
        << "participant " << i;
  }
}

}  // namespace
}  // namespace jexobase
