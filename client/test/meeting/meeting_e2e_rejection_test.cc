#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "client/meeting.pb.h"
#include "core/context.h"
#include "core/protocol_constants.h"
#include "meeting/late_joiner_fixture.h"
#include "meeting/meeting.h"

namespace jexobase {
namespace {

using testing::FakeMeetingSigner;
using ::testing::IsEmpty;
using testing::MeetingHub;

// Ratchet on; p2 joins late.
class MeetingRejectionTest : public ::testing::Test, public testing::LateJoinerFixture {
 protected:
  MeetingRejectionTest() : LateJoinerFixture(true) {}
  void SetUp() override { StartWithTwo(); }

  bool keyPackPosted(std::size_t i) {
    auto const board = hub.host.Board();
    return std::any_of(board.begin(), board.end(), [&](BulletinBoardItem const& item) {
      return item.category == kBulletinBoardCategoryParticipantKeyPack && item.author == hub[i].me;
    });
  }
  // The leader's next full pass, run as its rekey worker runs one while the
  // test thread answers for the hosts.
  void rekeyOnLeader() {
    std::atomic<bool> done{false};
    auto const ctx = Context::NewWorkerThreadContext(Context::JB_MEETING);
    ctx->SetDeviceKey(hub[0].device_key);
    std::thread pass([&] {
      hub[0].meeting->Rekey(ctx);
      done = true;
    });
    EXPECT_TRUE(hub.PumpUntil([&] { return done.load(); }));
    pass.join();
  }
};

// The key server's binding of the newcomer's key pack ended an hour ago: the
// leader never keys it, boxes it no seed and refuses it at its next pass.
TEST_F(MeetingRejectionTest, AKeyPackWhoseLifespanEndedIsNeverKeyedAndRejected) {
  hub.signer.SetFault(FakeMeetingSigner::Fault::kExpiredLifespan);
  JoinLate();
  ASSERT_TRUE(hub.PumpUntil([&] { return keyPackPosted(2); }, std::chrono::seconds(60)));
  rekeyOnLeader();
  ASSERT_TRUE(hub.PumpUntil(
      [&] {
        return PostedTo(kBulletinBoardCategoryMeetingRejection, 2) &&
               ToldHost(2, "Unable to join, rejected by host.");
      },
      std::chrono::seconds(60)));
  EXPECT_FALSE(PostedTo(kBulletinBoardCategoryMeetingSeed, 2));
  for (std::uint32_t generation : {256u, 257u, 512u}) EXPECT_FALSE(Holds(2, generation));
  auto const keyed = hub[0].meeting->GetKeyedParticipants();
  EXPECT_TRUE(std::none_of(keyed.begin(), keyed.end(), [&](ParticipantInfoUser const& u) {
    return u.get_participant().meeting_user_id == hub[2].me.meeting_user_id;
  }));
}

// Only the leader may refuse anyone: a refusal from another participant is
// dropped with a log line and its target's host hears nothing of it.
class ForgedRefusalTest : public MeetingRejectionTest,
                          public ::testing::WithParamInterface<std::string> {};

TEST_P(ForgedRefusalTest, FromANonLeaderIsDroppedAndTheHostToldNothing) {
  JoinLate();
  ASSERT_TRUE(hub.PumpUntil([&] { return Holds(2, 257); }, std::chrono::seconds(60)));
  auto const errors_before = hub[2].HostErrors().size();
  client::MeetingRejectionRequest refusal;
  refusal.set_signature(std::string(64, 's'));
  std::string const bytes = refusal.SerializeAsString();
  hub.PostToUser(BulletinBoardItem(hub[1].me, GetParam(),
                                   MeetingHub::Versioned(1, {bytes.begin(), bytes.end()})),
                 2);
  ASSERT_TRUE(hub.PumpUntil([&] { return Logged(2, "rejection message not from leader"); }));
  hub.Heartbeat();
  auto const errors = hub[2].HostErrors();
  EXPECT_THAT(std::vector<ErrorDesc>(errors.begin() + errors_before, errors.end()), IsEmpty());
  EXPECT_TRUE(Holds(2, 257));
}

INSTANTIATE_TEST_SUITE_P(RejectionAndLockRejection, ForgedRefusalTest,
                         ::testing::Values(kBulletinBoardCategoryMeetingRejection,
                                           kBulletinBoardCategoryMeetingLockRejection));

}  // namespace
}  // namespace jexobase
