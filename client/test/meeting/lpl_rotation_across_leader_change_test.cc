// A key rotation that reaches the list runner after the host named a new
// leader but before the worker applied the change: it is judged by the role
// the change gives this device, never by the one it held before.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "meeting/lpl_leader_env.h"

namespace jexobase::testing {
namespace {

using ::testing::Contains;
using ::testing::Key;
using ::testing::Not;

constexpr std::uint32_t kListed = 512;
constexpr std::uint32_t kRotated = 768;

struct Change {
  std::string name;
  // Whether the change names this device.
  bool to_me;
  friend void PrintTo(const Change& change, std::ostream* os) { *os << change.name; }
};

class LplRotationAcrossLeaderChangeTest : public ::testing::TestWithParam<Change> {};

// A new leader's own key is announced on the list it takes over, not held
// back as a follower's and dropped by the take-over; a leader the host
// replaced takes its successor's box as a follower, so its list does not
// run ahead of every list its successor signs.
TEST_P(LplRotationAcrossLeaderChangeTest, TheRotationWaitsForTheRoleTheChangeGives) {
  LplLeaderEnv le;
  const bool to_me = GetParam().to_me;
  const lpl::LeaderInfo other = le.LeaderOf(le.env.a, DeviceKey::KeyGen());
  le.runner->Locked([&](auto&, auto&) {
    le.runner->state_->mk_seqno = kListed;
    if (to_me) {
      le.runner->li_ = lpl::LeaderInfo();
      le.runner->is_leader_ = false;
    }
  });
  // Named while the worker takes up no work: the change waits for it.
  le.runner->OnLeaderChange(le.worker_ctx, to_me ? le.leader : other);
  ManualClock& clock = le.env.user.clock;
  std::future<bool> rotated = std::async(std::launch::async, [&] {
    return le.runner->OnKeyRotation(le.worker_ctx, kRotated, std::chrono::milliseconds(0));
  });
  // Until the rotation returns, or waits beside the stalled worker for it.
  while (rotated.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         clock.waits_on(le.runner->worker_cv()) < 2) {
    std::this_thread::yield();
  }
  le.runner->stalled = false;
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(le.pump.PumpUntil(
      [&] { return rotated.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(rotated.get());
  EXPECT_EQ(le.runner->Locked([&](auto&, auto&) { return le.runner->is_leader_; }), to_me);
  if (to_me) {
    EXPECT_EQ(le.runner->GetMkSeqno(), kRotated);
    EXPECT_THAT(le.media_crypto->scheduled(), Contains(Key(kRotated)));
  } else {
    EXPECT_EQ(le.runner->GetMkSeqno(), kListed);
    EXPECT_THAT(le.media_crypto->scheduled(), Not(Contains(Key(kRotated))));
  }
  // A pass may be reading the store: its answer comes from the host.
  le.pump.RunWhilePumping([&] { le.StopWorker(); });
}

INSTANTIATE_TEST_SUITE_P(Changes, LplRotationAcrossLeaderChangeTest,
                         ::testing::Values(Change{"ToThisDevice", true},
                                           Change{"ToAnother", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace jexobase::testing
