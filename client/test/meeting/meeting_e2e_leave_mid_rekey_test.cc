// The leader's host leaves the meeting from a second host thread while the
// leader's rekey pass waits in a host read, on the library's thread, and
// that read waits for the Leave: the Leave returns, the read then returns
// too, nothing of the left meeting reaches the host after the Leave
// returned, and the one who stays takes the lead and keys on.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <string>

#include "api/i_e2ee_meeting_crypto.h"
#include "api/participant_left_reason.h"
#include "core/protocol_constants.h"
#include "meeting/meeting_adapter.h"
#include "meeting/mkc.h"
#include "support/before_host_call.h"
#include "support/meeting_hub.h"

namespace jexobase {
namespace {

constexpr std::chrono::seconds kKeyedWithin{60};

// The read of p0's rekey pass the host's second thread leaves in.
enum class LeaveIn {
  // "mkg", as the pass numbers the key for p2's leave.
  kTheNumbering,
  // p1's challenge, as the pass boxes the key it made.
  kTheBox,
};

struct LeaveCase {
  const char* name;
  LeaveIn in;
};

class MeetingLeaveMidRekeyTest : public ::testing::TestWithParam<LeaveCase> {
 protected:
  MeetingLeaveMidRekeyTest() : hub(3) {}

  bool within(std::chrono::seconds bound, std::function<bool()> const& done) {
    return hub.PumpWithClockUntil(done, bound);
  }
  std::uint32_t encrypting(std::size_t i) {
    return hub[i].Adapter().GetE2EEMeetingCrypto()->GetEncryptGeneration();
  }

  testing::MeetingHub hub;
};

TEST_P(MeetingLeaveMidRekeyTest, TheLeaveReturnsAndNothingOfTheMeetingReachesTheHostAfterIt) {
  hub.JoinAll();
  hub.SetRatchetAll(true);
  ASSERT_TRUE(hub.SetLeaderOnceFollowersMapped(0));
  ASSERT_TRUE(within(kKeyedWithin, [&] { return hub.ShownKeyed({0, 1, 2}, {0, 1, 2}); }));
  ASSERT_TRUE(hub.Settle());
  std::uint32_t const before = encrypting(1);

  std::string const read = GetParam().in == LeaveIn::kTheNumbering
                               ? std::string(kMeetingValueLatestGenerationKey)
                               : MeetingKeyChallenger::mvkey(hub[1].me);
  bool left = false;
  bool returned = false;
  std::size_t writes_at_return = 0;
  std::size_t calls_at_return = 0;
  std::future<void> late;
  hub[0].app.BeforeNextRead(read, [&] {
    returned = testing::ReturnsOnAnotherThread([&] { hub[0].Adapter().Leave(); }, late);
    writes_at_return = hub[0].app.WrittenKeys().size();
    calls_at_return = hub[0].app.log().All().size();
    left = true;
  });
  hub[2].Adapter().Leave();
  for (std::size_t i : {0u, 1u}) {
    hub[i].Adapter().OnParticipantLeave(hub[2].me, ParticipantLeftReason_Left);
  }
  ASSERT_TRUE(within(kKeyedWithin, [&] { return left; })) << "the pass never read " << read;
  if (late.valid()) late.wait();
  EXPECT_TRUE(returned) << "the Leave waited for the read that waited for it";

  hub[1].Adapter().OnParticipantLeave(hub[0].me, ParticipantLeftReason_Left);
  hub[1].Adapter().SetLeader(hub[1].me);
  EXPECT_TRUE(within(kKeyedWithin, [&] { return encrypting(1) > before; }))
      << "p1 encrypts with " << encrypting(1);
  ASSERT_TRUE(hub.Settle());
  EXPECT_EQ(hub[0].app.WrittenKeys().size(), writes_at_return)
      << "p0's library wrote to the store after its Leave returned";
  EXPECT_EQ(hub[0].app.log().All().size(), calls_at_return)
      << "p0's host was called after its Leave returned";
}

INSTANTIATE_TEST_SUITE_P(Reads, MeetingLeaveMidRekeyTest,
                         ::testing::Values(LeaveCase{"TheNumbering", LeaveIn::kTheNumbering},
                                           LeaveCase{"TheBox", LeaveIn::kTheBox}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
