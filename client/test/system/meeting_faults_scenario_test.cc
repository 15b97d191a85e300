// A meeting of three users' devices, each a meeting facade on a host of its
// own, while things go wrong: the host loses and repeats meeting-value
// writes, the key server is briefly unavailable, and a fourth instance
// puts a forged heartbeat and a forged key pack before the others.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/protocol_constants.h"
#include "support/fake_key_server.h"
#include "support/fake_meeting_app.h"
#include "support/system_meeting.h"
#include "support/system_meeting_forgeries.h"
#include "support/system_meeting_media.h"

namespace jexobase::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class MeetingFaultsScenarioTest : public ::testing::Test {
 protected:
  MeetingFaultsScenarioTest()
      : alice_1_(meeting_.Add(UserID("alice"))),
        alice_2_(meeting_.Add(UserID("alice"))),
        bob_(meeting_.Add(UserID("bob"))) {}

  std::vector<SystemMeetingParticipant*> everyone() { return {&alice_1_, &alice_2_, &bob_}; }

  // Every device enters under alice's first and all encrypt with one key.
  void start(std::vector<SystemMeetingParticipant*> const& devices) {
    for (SystemMeetingParticipant* device : devices) {
      ASSERT_NO_FATAL_FAILURE(device->Enter(alice_1_.me()));
    }
    ASSERT_TRUE(meeting_.WaitUntil([&] { return SystemMeeting::AgreedGeneration(devices); }));
  }

  // Each of `devices` is handed the next `count` changes of `key` twice.
  void repeatEchoes(std::vector<SystemMeetingParticipant*> const& devices, std::string const& key,
                    int count) {
    for (SystemMeetingParticipant* device : devices) device->app().RepeatEchoes(key, count);
  }

  std::size_t signingRequests(std::string const& marker = "") {
    auto const requests = meeting_.hub.server.Requests();
    return std::count_if(requests.begin(), requests.end(), [&](auto const& r) {
      return r.path == "signKeyForMeeting" && r.endpoint.find(marker) != std::string::npos;
    });
  }

  SystemMeeting meeting_;
  SystemMeetingParticipant& alice_1_;
  SystemMeetingParticipant& alice_2_;
  SystemMeetingParticipant& bob_;
};

TEST_F(MeetingFaultsScenarioTest, LostAndRepeatedWritesAndABusyKeyServerDoNotStopTheMeeting) {
  // The key server turns the first two key packs' signing requests away;
  // the host loses the first heartbeat and the first latest-generation
  // write, and hands every device the first changes of both twice.
  meeting_.hub.server.FailNextRequests("signKeyForMeeting",
                                       FakeKeyServer::Error(503, -1, "service unavailable"), 2);
  FakeMeetingApp& store = meeting_.hub.host;
  store.InjectFault(kMeetingValueHeartbeatKey, FakeMeetingApp::WriteFault::kLoseWrite);
  store.InjectFault(kMeetingValueLatestGenerationKey, FakeMeetingApp::WriteFault::kLoseWrite);
  repeatEchoes(everyone(), kMeetingValueHeartbeatKey, 3);
  repeatEchoes(everyone(), kMeetingValueLatestGenerationKey, 2);
  ASSERT_NO_FATAL_FAILURE(start(everyone()));

  // Each device signed its key pack, two of the requests only on retrying.
  EXPECT_EQ(signingRequests(), everyone().size() + 2);
  EXPECT_EQ(signingRequests("retry=1"), 2u);
  std::string const code = alice_1_.leaderCode();
  for (SystemMeetingParticipant* device : everyone()) {
    EXPECT_EQ(device->leaderCode(), code) << device->me().printf();
  }
  EXPECT_THAT(ExchangeMedia(everyone()), IsEmpty());

  // bob leaves while the host loses the next rotation's latest generation
  // and repeats the heartbeats: the others still move to a key bob lacks.
  std::uint32_t const first = SystemMeeting::AgreedGeneration(everyone());
  std::vector<SystemMeetingParticipant*> const stayed{&alice_1_, &alice_2_};
  store.InjectFault(kMeetingValueLatestGenerationKey, FakeMeetingApp::WriteFault::kLoseWrite);
  repeatEchoes(stayed, kMeetingValueHeartbeatKey, 2);
  SystemMeeting::Leave(bob_, stayed);
  ASSERT_TRUE(meeting_.WaitUntil([&] { return SystemMeeting::AgreedGeneration(stayed) > first; }));
  EXPECT_THAT(ExchangeMedia(stayed), IsEmpty());
  auto const packet = SealMedia(alice_2_.media(), alice_2_.me(), {'g', 'o', 'n', 'e'});
  ASSERT_TRUE(packet);
  EXPECT_EQ(OpenMedia(bob_.media(), alice_2_.me(), *packet), std::nullopt);
}

TEST_F(MeetingFaultsScenarioTest, AFourthInstancesForgedHeartbeatAndKeyPackAreRefused) {
  SystemMeetingParticipant& mallory = meeting_.Add(UserID("mallory"));
  std::vector<SystemMeetingParticipant*> const all{&alice_1_, &alice_2_, &bob_, &mallory};
  ASSERT_NO_FATAL_FAILURE(start(all));
  std::string const code = alice_1_.leaderCode();
  std::vector<SystemMeetingParticipant*> const followers{&alice_2_, &bob_};
  std::vector<std::size_t> verify_failures;
  for (SystemMeetingParticipant* device : followers) {
    verify_failures.push_back(device->logged("Signature verification failed"));
  }

  // mallory's host hands everybody a heartbeat in the leader's name and a
  // key pack of a device of hers whose binding no trusted key signed.
  auto const genuine = meeting_.hub.host.Value(kMeetingValueHeartbeatKey);
  ASSERT_TRUE(genuine);
  meeting_.hub.ReportValueChange(kMeetingValueHeartbeatKey, ForgeNextHeartbeat(*genuine));
  MeetingParticipant const forged_device = MeetingHub::ParticipantAt(9);
  auto const pack = ForgeKeyPack(meeting_.hub.desc, forged_device, UserID("mallory"),
                                 meeting_.hub.clock.UTCnow());
  mallory.app().SetMeetingValue(pack.key, pack.value);
  mallory.app().PostToBoard(pack.mapping);

  // The followers turned the heartbeat down on its signature, the leader
  // the key pack on its binding's.
  ASSERT_TRUE(meeting_.WaitUntil([&] {
    if (alice_1_.logged("none of the server keys were able to verify the server sig") == 0) {
      return false;
    }
    for (std::size_t i = 0; i < followers.size(); ++i) {
      if (followers[i]->logged("Signature verification failed") <= verify_failures[i]) {
        return false;
      }
    }
    return true;
  }));

  // The meeting carries on: a departure brings a new key to those who
  // stay, under the same leader; the forged device gets no seed of it and
  // is turned away.
  std::uint32_t const first = SystemMeeting::AgreedGeneration(all);
  std::vector<SystemMeetingParticipant*> const stayed{&alice_1_, &bob_, &mallory};
  SystemMeeting::Leave(alice_2_, stayed);
  auto const to_forged = [&] {
    std::vector<std::string> categories;
    for (auto const& post : meeting_.hub.host.DirectPosts()) {
      if (post.target == forged_device) categories.push_back(post.item.category);
    }
    return categories;
  };
  ASSERT_TRUE(meeting_.WaitUntil(
      [&] { return SystemMeeting::AgreedGeneration(stayed) > first && !to_forged().empty(); }));
  EXPECT_THAT(to_forged(), ElementsAre(kBulletinBoardCategoryMeetingRejection));
  EXPECT_THAT(ExchangeMedia(stayed), IsEmpty());
  for (SystemMeetingParticipant* device : stayed) {
    EXPECT_EQ(device->leaderCode(), code) << device->me().printf();
    EXPECT_EQ(device->app().log().Count("OnLeaderSecurityCodeChanged"), 0u)
        << device->me().printf();
  }
}

}  // namespace
}  // namespace jexobase::testing
