#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "client/meeting.pb.h"
#include "core/protocol_constants.h"
#include "core/context.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "support/meeting_hub.h"

namespace jexobase {
namespace {

using testing::FakeMeetingSigner;
using testing::MeetingHub;
using ::testing::IsEmpty;

bool loggedSomewhere(testing::HubParticipant const& p, std::string const& text) {
  auto const entries = p.user.logger.entries();
  return std::any_of(entries.begin(), entries.end(), [&](auto const& entry) {
    return entry.line.find(text) != std::string::npos;
  });
}

std::size_t postsTo(MeetingHub& hub, std::string const& category, std::size_t to) {
  auto const posts = hub.host.DirectPosts();
  return static_cast<std::size_t>(std::count_if(posts.begin(), posts.end(), [&](auto const& post) {
    return post.item.category == category && post.target == hub[to].me;
  }));
}

bool toldHost(testing::HubParticipant const& p, std::string const& message) {
  auto const errors = p.HostErrors();
  return std::any_of(errors.begin(), errors.end(), [&](ErrorDesc const& e) {
    return e.get_error_code() == 1 && e.get_error_msg() == message;
  });
}

// p0 leads p1, both keyed, ratchet on; p2 joins later.
class MeetingRejectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i : {0, 1}) {
      hub[i].Adapter().Join(hub[i].me);
      hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, true);
    }
    for (std::size_t i : {0, 1}) hub[i].Adapter().SetLeader(hub[0].me);
    ASSERT_TRUE(hub.PumpUntil([&] { return holds(0, 256) && holds(1, 256); },
                              std::chrono::seconds(60)));
  }
  bool holds(std::size_t i, std::uint32_t generation) {
    return hub[i].Adapter().GetMeetingKey(generation).is_result();
  }
  void joinLate() {
    hub[2].Adapter().Join(hub[2].me);
    hub[2].Adapter().SetOption(MeetingOptionType_RATCHET, true);
    hub[2].Adapter().SetLeader(hub[0].me);
    for (std::size_t i : {0, 1}) hub[i].Adapter().OnParticipantJoin(hub[2].me);
  }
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

  MeetingHub hub{3};
};

// The key server's binding of the newcomer's key pack ended an hour ago: the
// leader never keys it, boxes it no seed and refuses it at its next pass.
TEST_F(MeetingRejectionTest, AKeyPackWhoseLifespanEndedIsNeverKeyedAndRejected) {
  hub.signer.SetFault(FakeMeetingSigner::Fault::kExpiredLifespan);
  joinLate();
  ASSERT_TRUE(hub.PumpUntil([&] { return keyPackPosted(2); }, std::chrono::seconds(60)));
  rekeyOnLeader();
  ASSERT_TRUE(hub.PumpUntil([&] {
    return postsTo(hub, kBulletinBoardCategoryMeetingRejection, 2) > 0 &&
           toldHost(hub[2], "Unable to join, rejected by host.");
  }, std::chrono::seconds(60)));
  EXPECT_EQ(postsTo(hub, kBulletinBoardCategoryMeetingSeed, 2), 0u);
  for (std::uint32_t generation : {256u, 257u, 512u}) EXPECT_FALSE(holds(2, generation));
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
  joinLate();
  ASSERT_TRUE(hub.PumpUntil([&] { return holds(2, 257); }, std::chrono::seconds(60)));
  auto const errors_before = hub[2].HostErrors().size();
  client::MeetingRejectionRequest refusal;
  refusal.set_signature(std::string(64, 's'));
  std::string const bytes = refusal.SerializeAsString();
  hub.PostToUser(BulletinBoardItem(hub[1].me, GetParam(),
                                   MeetingHub::Versioned(1, {bytes.begin(), bytes.end()})),
                 2);
  ASSERT_TRUE(hub.PumpUntil([&] {
    return loggedSomewhere(hub[2], "rejection message not from leader");
  }));
  hub.Heartbeat();
  auto const errors = hub[2].HostErrors();
  EXPECT_THAT(std::vector<ErrorDesc>(errors.begin() + errors_before, errors.end()), IsEmpty());
  EXPECT_TRUE(holds(2, 257));
}

INSTANTIATE_TEST_SUITE_P(RejectionAndLockRejection, ForgedRefusalTest,
                         ::testing::Values(kBulletinBoardCategoryMeetingRejection,
                                           kBulletinBoardCategoryMeetingLockRejection));

}  // namespace
}  // namespace jexobase
