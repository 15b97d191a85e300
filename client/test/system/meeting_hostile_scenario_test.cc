// Three devices meet through a leader change while a fourth seat's host
// keeps writing what a hostile participant can: heartbeats in the leader's
// name, latest generations the leader never made, and mappings that name no
// key pack. The genuine devices stay keyed, the one who leaves loses the
// key, and the host threads never wait on the lists' host reads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/i_meeting.h"
#include "core/error_desc.h"
#include "core/protocol_constants.h"
#include "support/meeting_hub.h"
#include "support/system_meeting.h"
#include "support/system_meeting_forgeries.h"
#include "support/system_meeting_media.h"

namespace jexobase {
namespace {

using testing::ExchangeMedia;
using ::testing::IsEmpty;
using testing::MeetingHub;
using testing::OpenMedia;
using testing::SealMedia;
using testing::SystemMeeting;
using testing::SystemMeetingParticipant;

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
      meeting_.hub.ReportValueChange(kMeetingValueHeartbeatKey,
                                     testing::ForgeNextHeartbeat(*stored));
    }
    mallory_.SetMeetingValue(kMeetingValueLatestGenerationKey,
                             testing::ForgeLatestGeneration(0xffffff01 - (forged_ % 2) * 0xff));
    mallory_.PostToBoard(
        testing::ForgeKeyPackMapping(mallory_.me, static_cast<std::uint8_t>(forged_ % 3)));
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

  std::size_t timedOut(std::vector<SystemMeetingParticipant*> const& devices) {
    std::size_t count = 0;
    for (SystemMeetingParticipant* device : devices) count += device->logged("timed out");
    return count;
  }

  SystemMeeting meeting_;
  SystemMeetingParticipant& alice_1_;
  SystemMeetingParticipant& alice_2_;
  SystemMeetingParticipant& bob_;
  // The hostile fourth seat: a host of its own, with no meeting behind it.
  testing::HubMeetingApp mallory_{meeting_.hub, MeetingHub::ParticipantAt(3)};
  int rounds_ = 0;
  int forged_ = 0;
};

TEST_F(MeetingHostileScenarioTest, TheGenuineStayKeyedThroughALeaderChangeUnderForgeries) {
  std::vector<SystemMeetingParticipant*> const all{&alice_1_, &alice_2_, &bob_};
  for (SystemMeetingParticipant* device : all)
    ASSERT_NO_FATAL_FAILURE(device->Enter(alice_1_.me()));
  ASSERT_TRUE(waitUnderFire(all, [&] { return SystemMeeting::AgreedGeneration(all) != 0; }));
  std::uint32_t const first = SystemMeeting::AgreedGeneration(all);

  // The leader leaves; bob takes over while the forgeries go on.
  std::vector<SystemMeetingParticipant*> const stay{&alice_2_, &bob_};
  SystemMeeting::Leave(alice_1_, stay);
  for (SystemMeetingParticipant* device : stay) {
    device->Call([&](IMeeting& m) { m.SetLeader(bob_.me()); });
  }
  ASSERT_TRUE(waitUnderFire(stay, [&] { return SystemMeeting::AgreedGeneration(stay) > first; }));
  EXPECT_THAT(ExchangeMedia(stay), IsEmpty());
  std::string const code = bob_.leaderCode();
  EXPECT_EQ(alice_2_.leaderCode(), code);

  // The one who left opens nothing of the new key.
  auto const packet = SealMedia(alice_2_.media(), alice_2_.me(), {'n', 'e', 'w'});
  ASSERT_TRUE(packet);
  EXPECT_EQ(OpenMedia(alice_1_.media(), alice_2_.me(), *packet), std::nullopt);

  // No list waited for a host with its lock held, so no host read timed out.
  EXPECT_EQ(timedOut(stay), 0u);
  for (SystemMeetingParticipant* device : stay) {
    for (ErrorDesc const& error : device->errors()) {
      EXPECT_NE(error.get_error_code(), 7002) << device->me().printf();
    }
  }
}

}  // namespace
}  // namespace jexobase
