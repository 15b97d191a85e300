// A key rotation that reaches the list runner after the host named a new
// leader but before the worker applied the change: it is judged by the role
// the change gives this device, never by the one it held before; a key this
// device made as leader goes no further once its lead is gone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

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

// A runner that lists kListed, its worker taking up no work, and a change
// named to this device or another: a rotation waits for the worker to
// apply it.
class ChangePending {
 public:
  explicit ChangePending(bool to_me) : to_me(to_me) {
    const lpl::LeaderInfo other = le.LeaderOf(le.env.a, DeviceKey::KeyGen());
    le.runner->Locked([&](auto&, auto&) {
      le.runner->state_->mk_seqno = kListed;
      if (to_me) {
        le.runner->li_ = lpl::LeaderInfo();
        le.runner->is_leader_ = false;
      }
    });
    le.runner->OnLeaderChange(le.worker_ctx, to_me ? le.leader : other);
  }
  // A pass may be reading the store: its answer comes from the host.
  ~ChangePending() {
    le.pump.RunWhilePumping([&] { le.StopWorker(); });
  }
  ChangePending(const ChangePending&) = delete;
  ChangePending& operator=(const ChangePending&) = delete;

  // What `rotate` returned on a thread of its own, once it returned, or
  // waited beside the stalled worker and the worker then applied the change.
  template <typename Rotate>
  auto RotatedAcrossTheChange(Rotate rotate) {
    ManualClock& clock = le.env.user.clock;
    auto rotated = std::async(std::launch::async, rotate);
    while (rotated.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           clock.waits_on(le.runner->worker_cv()) < 2) {
      std::this_thread::yield();
    }
    le.runner->stalled = false;
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(le.pump.PumpUntil(
        [&] { return rotated.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return rotated.get();
  }

  const bool to_me;
  LplLeaderEnv le;
};

class LplRotationAcrossLeaderChangeTest : public ::testing::TestWithParam<Change> {
 protected:
  ChangePending change{GetParam().to_me};
  LplLeaderEnv& le = change.le;
};

// A new leader's own key is announced on the list it takes over, not held
// back as a follower's and dropped by the take-over; a leader the host
// replaced takes its successor's box as a follower, so its list does not
// run ahead of every list its successor signs.
TEST_P(LplRotationAcrossLeaderChangeTest, TheRotationWaitsForTheRoleTheChangeGives) {
  const bool to_me = change.to_me;
  EXPECT_TRUE(change.RotatedAcrossTheChange([&] {
    return le.runner->OnKeyRotation(le.worker_ctx, kRotated, std::chrono::milliseconds(0));
  }));
  EXPECT_EQ(le.runner->Locked([&](auto&, auto&) { return le.runner->is_leader_; }), to_me);
  if (to_me) {
    EXPECT_EQ(le.runner->GetMkSeqno(), kRotated);
    EXPECT_THAT(le.media_crypto->scheduled(), Contains(Key(kRotated)));
  } else {
    EXPECT_EQ(le.runner->GetMkSeqno(), kListed);
    EXPECT_THAT(le.media_crypto->scheduled(), Not(Contains(Key(kRotated))));
  }
}

// A key this device made as leader, reaching the runner while the change
// is pending: it is announced only when the change leaves this device
// leading and the lead it was made under still holds; otherwise it is
// neither announced nor queued as a follower's, which no list of the
// leader that follows would announce.
class LplOwnKeyAcrossLeaderChangeTest : public ::testing::TestWithParam<std::tuple<Change, bool>> {
 protected:
  ChangePending change{std::get<0>(GetParam()).to_me};
  LplLeaderEnv& le = change.le;
  // Whether the lead the key was made under still holds.
  const bool lead_held = std::get<1>(GetParam());
};

TEST_P(LplOwnKeyAcrossLeaderChangeTest, IsAnnouncedOnlyUnderTheLeadItWasMadeFor) {
  std::atomic<int> took{0};
  const lpl::Runner::OwnKey told = change.RotatedAcrossTheChange([&] {
    return le.runner->OnOwnKeyRotation(le.worker_ctx, kRotated, std::chrono::milliseconds(0),
                                       {[&] { return lead_held; }, [&] { ++took; }});
  });
  const bool announced = change.to_me && lead_held;
  EXPECT_EQ(told, announced ? lpl::Runner::OwnKey::kAnnounced : lpl::Runner::OwnKey::kNotLeading);
  EXPECT_EQ(took, announced ? 1 : 0);
  EXPECT_EQ(le.runner->GetMkSeqno(), announced ? kRotated : kListed);
  EXPECT_EQ(le.runner->Locked([&](auto&, auto&) { return le.runner->key_notify_infos_.size(); }),
            0u);
  if (!announced) {
    EXPECT_THAT(le.media_crypto->scheduled(), Not(Contains(Key(kRotated))));
  }
}

// A key this device made that the list refuses, its generation not above
// the listed one or its key not in the media crypto, is announced nowhere:
// the lead hears that the list took it only once it did, so a lead change
// after a refusal still withdraws the key nobody else holds.
TEST(LplOwnKeyRefusedTest, TheLeadHearsOfTheKeyOnlyOnceTheListTookIt) {
  struct Case {
    const char* name;
    std::uint32_t generation;
    bool key_missing;
    lpl::Runner::OwnKey told;
  };
  for (const Case& c :
       {Case{"the listed generation", kListed, false, lpl::Runner::OwnKey::kRefused},
        Case{"below the listed one", kListed - 1, false, lpl::Runner::OwnKey::kRefused},
        Case{"its key not in the media crypto", kRotated, true, lpl::Runner::OwnKey::kRefused},
        Case{"taken", kRotated, false, lpl::Runner::OwnKey::kAnnounced}}) {
    SCOPED_TRACE(c.name);
    LplLeaderEnv le;
    le.runner->Locked([&](auto&, auto&) { le.runner->state_->mk_seqno = kListed; });
    if (c.key_missing) le.media_crypto->SetKeyMissing(c.generation);
    int took = 0;
    const lpl::Runner::OwnKey told =
        le.runner->OnOwnKeyRotation(le.worker_ctx, c.generation, std::chrono::milliseconds(0),
                                    {[] { return true; }, [&] { ++took; }});
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(took, told == lpl::Runner::OwnKey::kAnnounced ? 1 : 0);
    EXPECT_EQ(le.runner->GetMkSeqno(),
              told == lpl::Runner::OwnKey::kAnnounced ? c.generation : kListed);
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, LplOwnKeyAcrossLeaderChangeTest,
                         ::testing::Combine(::testing::Values(Change{"ToThisDevice", true},
                                                              Change{"ToAnother", false}),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) ? "WithItsLeadHeld" : "WithItsLeadGone");
                         });

INSTANTIATE_TEST_SUITE_P(Changes, LplRotationAcrossLeaderChangeTest,
                         ::testing::Values(Change{"ToThisDevice", true},
                                           Change{"ToAnother", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace jexobase::testing
