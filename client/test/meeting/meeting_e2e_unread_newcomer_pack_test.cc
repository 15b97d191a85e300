// A newcomer whose key pack the leader's host does not read waits for it,
// and no longer: the leader's pass that follows the read boxes it the key in
// use and lists it, and it keys with the others.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>

#include "core/protocol_constants.h"
#include "meeting/case_and_scheme.h"
#include "support/meeting_hostile_seat_fixture.h"

namespace jexobase {
namespace {

using testing::kKeyedWithin;
using testing::MeetingHostileSeatFixture;

// The leader's heartbeat interval: the longest a pass waits.
constexpr std::chrono::seconds kOnePass{10};

struct UnreadFor {
  const char* name;
  // The leader's reads of the newcomer's pack the host fails before it
  // answers: each holds the newcomer back from a pass.
  std::size_t failed;
  friend std::ostream& operator<<(std::ostream& os, UnreadFor const& row) { return os << row.name; }
};

class MeetingUnreadNewcomerPackTest : public ::testing::TestWithParam<std::tuple<UnreadFor, bool>>,
                                      public MeetingHostileSeatFixture {
 protected:
  MeetingUnreadNewcomerPackTest() { ratchet = std::get<1>(GetParam()); }

  // p0's host fails every read of p3's key pack until the reads open.
  void failP3sPackReadsUntilOpen() {
    hub[0].app.BeforeNextRead(hub.KeyPackValueKey(3), [this] {
      if (reads_open_) return;
      failP3sPackReadsUntilOpen();
      ++failed_;
      failRead();
    });
  }
  bool p3KeyedWithTheLeader() {
    return keyed({0, 1, 3}, {0, 1, 3}) && encrypting(3) == encrypting(0) && holds(3, encrypting(0));
  }

  std::atomic<bool> reads_open_{false};
  std::atomic<std::size_t> failed_{0};
};

// p0 leads p0 and p1; p3 joins while p0's host, which carried it no change
// of p3's pack, fails the row's reads of it. Once it reads, p3 is boxed and
// keyed within the leader's next pass: at most one heartbeat's interval.
TEST_P(MeetingUnreadNewcomerPackTest, TheNewcomerIsKeyedWithinOnePassOnceItsPackIsRead) {
  for (std::size_t i : {0u, 1u}) enter(i, 0);
  ASSERT_TRUE(within(kKeyedWithin, [&] { return keyed({0, 1}, {0, 1}); }));
  hub[0].app.LoseKeyPackEchoes();
  hub[0].app.HoldPosts(kBulletinBoardCategoryParticipantKeyPack);
  enter(3, 0);
  ASSERT_TRUE(hub.PumpUntil([&] { return hub.KeyPackPosted(3); }));
  failP3sPackReadsUntilOpen();
  hub[0].app.ReleasePosts(kBulletinBoardCategoryParticipantKeyPack);
  std::size_t const failed = std::get<0>(GetParam()).failed;
  ASSERT_TRUE(within(std::chrono::seconds(15 * failed), [&] { return failed_ >= failed; }))
      << "the host failed " << failed_ << " reads";
  EXPECT_FALSE(keyed({0, 1}, {3}));
  reads_open_ = true;
  EXPECT_TRUE(within(kOnePass, [&] { return p3KeyedWithTheLeader(); }))
      << "p0 encrypts with " << encrypting(0) << ", p3 with " << encrypting(3);
}

INSTANTIATE_TEST_SUITE_P(
    Unread, MeetingUnreadNewcomerPackTest,
    ::testing::Combine(::testing::Values(UnreadFor{"Once", 1}, UnreadFor{"ThreeTimes", 3},
                                         UnreadFor{"PastTheGiveUpsCount", 12}),
                       ::testing::Bool()),
    testing::CaseAndScheme<::testing::TestParamInfo<MeetingUnreadNewcomerPackTest::ParamType>>);

}  // namespace
}  // namespace jexobase
