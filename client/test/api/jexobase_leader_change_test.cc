// Three hosts, each running the meeting facade for a user and device of its
// own, share one meeting server: A leads and B and C follow its list; the
// lead moves to B, which takes over A's list and removes A's chain; leaving
// stops every list and Uninit leaves no library thread behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/meeting_option_type.h"
#include "api/participant_info.h"
#include "support/chain_link_keys.h"
#include "support/facade_hub_participant.h"
#include "support/heartbeat_pump.h"
#include "support/logged_messages.h"
#include "support/media_key_messages.h"
#include "support/meeting_hub.h"
#include "support/shown_participant_info.h"
#include "support/thread_count.h"

namespace jexobase {
namespace {

using testing::ChainLinkKeys;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSubsetOf;
using ::testing::Not;

constexpr std::uint64_t kFirstSession = 7000;
constexpr std::size_t kA = 0;
constexpr std::size_t kB = 1;
constexpr std::size_t kC = 2;

class JexobaseLeaderChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    threads_before_ = testing::ThreadCount();
    std::vector<UserID> const users{UserID("user-a"), UserID("user-b"), UserID("user-c")};
    for (std::size_t i = 0; i < users.size(); ++i) {
      hosts_.push_back(std::make_unique<testing::FacadeHubParticipant>(hub_, i, users[i]));
      ASSERT_NO_FATAL_FAILURE(hosts_.back()->Start());
    }
    // Each host joins with the ratchet on and a media channel of its own,
    // and is told that A leads.
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
      IMeeting& meeting = at(i).meeting();
      meeting.Join(at(i).app.me);
      meeting.SetOption(MeetingOptionType_RATCHET, true);
      meeting.InitiateMCMCryptoSession(kFirstSession + i);
      meeting.SetLeader(at(kA).app.me);
    }
  }

  testing::FacadeHubParticipant& at(std::size_t i) { return *hosts_.at(i); }

  // One loop plays every host's main thread: a Heartbeat of each in turn,
  // while the users' time (and the server's) runs.
  bool pumpUntil(std::function<bool()> const& done) {
    std::vector<testing::ManualClock*> clocks{&hub_.clock};
    for (auto& host : hosts_) clocks.push_back(&host->clock);
    testing::HeartbeatPump pump([this] {
      for (auto& host : hosts_) host->Heartbeat();
    });
    return pump.PumpWithClocksUntil(done, clocks);
  }

  std::size_t calls(std::size_t i, std::string const& op) { return at(i).app.log().Count(op); }

  std::vector<std::string> everyone() {
    std::vector<std::string> all;
    for (auto& host : hosts_) all.push_back(host->app.me.printf());
    std::sort(all.begin(), all.end());
    return all;
  }

  // Every host was shown all three keyed under `leader` by the list's
  // change notices.
  bool allShownKeyed(std::size_t leader) {
    return std::all_of(hosts_.begin(), hosts_.end(), [&](auto const& host) {
      return testing::KeyedShownTo(host->app) == everyone() &&
             testing::LeaderShownTo(host->app) == at(leader).app.me;
    });
  }

  // Every host's meeting lists all three keyed under `leader` when asked.
  bool allListKeyed(std::size_t leader) {
    return std::all_of(hosts_.begin(), hosts_.end(), [&](auto const& host) {
      ParticipantInfo const info = host->meeting().GetParticipantInfo();
      std::vector<std::string> keyed;
      for (auto const& user : info.keyed) keyed.push_back(user.get_participant().printf());
      std::sort(keyed.begin(), keyed.end());
      return keyed == everyone() && info.leader.get_participant() == at(leader).app.me;
    });
  }

  // Host i has verified and played back a chain update that B published.
  bool playedBackChainOfB(std::size_t i) {
    auto const lines = logged(i, "verifyAndApplyChainUpdateWithMutables");
    return std::any_of(lines.begin(), lines.end(), [&](std::string const& line) {
      return line.starts_with("+ verifyAndApplyChainUpdateWithMutables from: ") &&
             line.find("uid:" + at(kB).uid + ",") != std::string::npos;
    });
  }

  bool everyHostKeyed() {
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
      if (calls(i, "OnMeetingKeyReady") == 0 || calls(i, "SendMCMCryptoSessionMessage") == 0) {
        return false;
      }
    }
    return true;
  }

  void start() {
    ASSERT_TRUE(pumpUntil([&] { return allShownKeyed(kA) && everyHostKeyed(); }));
    EXPECT_TRUE(allListKeyed(kA));
  }

  // Every host is told that B leads, as one leader decision reaches all;
  // then B has removed every link that A wrote, A and C have played back
  // B's chain, every meeting lists B as leader and every host has been told
  // that the leader's code changed.
  void moveLeaderToB() {
    for (auto& host : hosts_) host->meeting().SetLeader(at(kB).app.me);
    ASSERT_TRUE(pumpUntil([&] {
      auto const deleted = ChainLinkKeys(at(kB).app.DeletedKeys());
      auto const written = ChainLinkKeys(at(kA).app.WrittenKeys());
      bool const chain_removed =
          !written.empty() && std::all_of(written.begin(), written.end(), [&](auto const& key) {
            return std::find(deleted.begin(), deleted.end(), key) != deleted.end();
          });
      return chain_removed && playedBackChainOfB(kA) && playedBackChainOfB(kC) &&
             allListKeyed(kB) && calls(kA, "OnLeaderSecurityCodeChanged") == 1 &&
             calls(kB, "OnLeaderSecurityCodeChanged") == 1 &&
             calls(kC, "OnLeaderSecurityCodeChanged") == 1;
    }));
  }

  std::vector<std::string> logged(std::size_t i, std::string const& function) {
    return testing::LoggedMessages(at(i).host.lines(), "LPL", function);
  }

  std::size_t threads_before_ = 0;
  testing::MeetingHub hub_{0};
  std::vector<std::unique_ptr<testing::FacadeHubParticipant>> hosts_;
};

TEST_F(JexobaseLeaderChangeTest, FollowersShowTheLeadersListAndTheLeadMovesToB) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(moveLeaderToB());
  // B started from A's last heartbeat: it played A's chain back, and every
  // link it removed is one that A wrote.
  EXPECT_THAT(logged(kB, "bootstrapLeaderInitAndBroadcast"),
              Not(Contains(HasSubstr("bootstrap previous heartbeat: "))));
  EXPECT_THAT(logged(kB, "bootstrapLeaderInitAndBroadcast"),
              Not(Contains(HasSubstr("missing LeaderInfo for previous leader"))));
  EXPECT_THAT(ChainLinkKeys(at(kB).app.DeletedKeys()),
              IsSubsetOf(ChainLinkKeys(at(kA).app.WrittenKeys())));
  // A and C followed from the last heartbeat they held.
  for (std::size_t i : {kA, kC}) {
    EXPECT_THAT(logged(i, "getLastHeartbeatForBootstrap"), Contains("using last stored heartbeat"))
        << "host " << i;
  }
  // Every host was keyed once, its media channel got every generation it
  // was told of, and it shows B's code as the leader's.
  std::string const b_code = at(kB).deviceKey().PublicSigningKeySecurityCode();
  for (std::size_t i = 0; i < hosts_.size(); ++i) {
    SCOPED_TRACE("host " + std::to_string(i));
    EXPECT_EQ(calls(i, "OnMeetingKeyReady"), 1u);
    testing::ExpectMediaKeysFollowRotations(at(i).app, kFirstSession + i, hub_.desc.meeting_id);
    auto const code = at(i).meeting().GetMeetingLeaderSecurityCode();
    ASSERT_TRUE(code.is_result());
    EXPECT_EQ(code.get_result(), b_code);
  }
}

TEST_F(JexobaseLeaderChangeTest, LeavingStopsEveryListAndUninitLeavesNoThread) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(moveLeaderToB());
  for (auto& host : hosts_) host->meeting().Leave();
  for (std::size_t i = 0; i < hosts_.size(); ++i) {
    EXPECT_THAT(logged(i, "workerLoop"), Contains(HasSubstr("- workerLoop"))) << "host " << i;
    EXPECT_THAT(logged(i, "Shutdown"), Contains("shutting down OPIC sender")) << "host " << i;
  }
  for (auto& host : hosts_) host->host.jexobase().Uninit();
  hosts_.clear();
  EXPECT_EQ(testing::ThreadCount(), threads_before_);
}

}  // namespace
}  // namespace jexobase
