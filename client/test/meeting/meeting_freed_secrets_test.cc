// A meeting's seeds and pairwise keys are secrets: whatever a participant
// does with them after they are known (a box delivered again, a full rekey, a
// participant leaving, the meeting ending) frees no block that still holds
// one.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/protocol_constants.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "meeting/rekey_controller.h"
#include "support/freed_memory_watch.h"
#include "support/meeting_hub.h"

namespace jexobase::testing {
namespace {

using testing_util::FreedMemoryWatch;

// Three participants, p0 leading, keyed for their first generation.
struct KeyedHub {
  // The order matters: the ratchet option is set before anyone leads, and p0 takes the lead only
  // once the followers' key packs are mapped, so its first full rekey can reach both. The checks
  // here are EXPECTs because a constructor cannot use the ASSERT macros, so a hub that failed to
  // key still gets built.
  explicit KeyedHub(bool ratchet) : ratchet(ratchet) {
    hub.JoinAll();
    hub.SetRatchetAll(ratchet);
    EXPECT_TRUE(hub.SetLeaderOnceFollowersMapped(0));
    EXPECT_TRUE(hub.PumpUntil([&] { return Holds(1, first()) && Holds(2, first()); },
                              std::chrono::seconds(60)));
  }

  // With the ratchet on, full rekeys go from 256 to 512 and the numbers between are left for
  // ratchet steps, such as 257 for a late joiner. With it off, they go from 1 to 2.
  uint32_t first() const { return ratchet ? 256 : 1; }
  uint32_t second() const { return ratchet ? 512 : 2; }
  bool Holds(std::size_t i, uint32_t generation) {
    return hub[i].Adapter().GetMeetingKey(generation).is_result();
  }
  // Counts entries, not occurrences. Callers compare it with an earlier count, since the log is
  // never cleared here.
  std::size_t LogCount(std::size_t i, const std::string& text) {
    std::size_t n = 0;
    for (const auto& entry : hub[i].user.logger.entries()) {
      if (entry.line.find(text) != std::string::npos) ++n;
    }
    return n;
  }
  // The leader's boxes carried to participant `to`.
  std::vector<BulletinBoardItem> SeedBoxesTo(std::size_t to) {
    std::vector<BulletinBoardItem> boxes;
    for (const auto& post : hub.host.DirectPosts()) {
      if (post.item.category == kBulletinBoardCategoryMeetingSeed && post.target == hub[to].me) {
        boxes.push_back(post.item);
      }
    }
    return boxes;
  }

  bool const ratchet;
  MeetingHub hub{3};
};

// The first 16 bytes and the last 16 of a 32-byte key: any copy of it holds
// both, a copy cut anywhere holds one.
std::vector<std::vector<uint8_t>> Halves(const std::vector<uint8_t>& key) {
  // The key must have at least 16 bytes, or the iterators run past its end. A copy of a 32-byte
  // key cut at byte 20 still holds the whole first half.
  return {std::vector<uint8_t>(key.begin(), key.begin() + 16),
          std::vector<uint8_t>(key.begin() + 16, key.end())};
}

class MeetingFreedSecretsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Skipped, not passed: without the runtime a count of zero hits would prove nothing.
    if (!FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  }
};

TEST_P(MeetingFreedSecretsTest, TheFirstSeedIsLeftNowhereWhateverFollows) {
  struct Case {
    const char* name;
    // Runs under the watch; may end the meeting and drop the hub.
    std::function<void(std::unique_ptr<KeyedHub>&)> act;
  };
  const std::vector<Case> cases = {
      {"the leader's box delivered to a follower again",
       [](std::unique_ptr<KeyedHub>& m) {
         // An ASSERT inside the lambda leaves only the lambda, so the loop over the cases goes on.
         const auto boxes = m->SeedBoxesTo(1);
         ASSERT_FALSE(boxes.empty());
         const std::string held = "seed already held, ignoring the box";
         // Counted before the box goes out again, so that a box ignored earlier is not taken for
         // this one. The log line is the sign to wait for, as a seed already held changes nothing
         // else to poll.
         const std::size_t before = m->LogCount(1, held);
         m->hub.PostToUser(boxes.front(), 1);
         EXPECT_TRUE(m->hub.PumpUntil([&] { return m->LogCount(1, held) > before; }));
       }},
      {"a full rekey by the leader",
       [](std::unique_ptr<KeyedHub>& m) {
         m->hub[0].meeting->GetRekeyController()->ForceRekey(m->hub[0].main);
         EXPECT_TRUE(m->hub.PumpUntil(
             [&] { return m->Holds(1, m->second()) && m->Holds(2, m->second()); }));
       }},
      {"a participant leaving",
       [](std::unique_ptr<KeyedHub>& m) {
         // p2 leaves by itself and the other two are then told of it. Only p1 is waited for, since
         // p2 is no longer there to be keyed.
         m->hub[2].Adapter().Leave();
         for (const std::size_t i : {0, 1}) {
           m->hub[i].Adapter().OnParticipantLeave(m->hub[2].me, ParticipantLeftReason_Left);
         }
         EXPECT_TRUE(m->hub.PumpWithClockUntil([&] { return m->Holds(1, m->second()); }));
       }},
      {"the meeting ended in the middle of a full rekey",
       [](std::unique_ptr<KeyedHub>& m) {
         m->hub[0].meeting->GetRekeyController()->ForceRekey(m->hub[0].main);
         // One heartbeat sets the rekey going without waiting for its end, so everybody leaves
         // while it is under way.
         m->hub.Heartbeat();
         for (const std::size_t i : {0, 1, 2}) m->hub[i].Adapter().Leave();
         m.reset();
       }},
      {"every participant leaving, the meeting gone",
       [](std::unique_ptr<KeyedHub>& m) {
         for (const std::size_t i : {0, 1, 2}) m->hub[i].Adapter().Leave();
         // The condition never holds, so this pumps for the full 200 ms and its result is ignored.
         // The reset comes inside the case so that the hub's own teardown is watched too.
         m->hub.PumpUntil([] { return false; }, std::chrono::milliseconds(200));
         m.reset();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a hub of its own, because a case may end the meeting or leave the pointer
    // null.
    auto meeting = std::make_unique<KeyedHub>(GetParam());
    // Read from the leader before the watch starts. Every participant holds the same key for a
    // generation, so the halves match the followers' copies as well.
    const auto key = meeting->hub[0].Adapter().GetMeetingKey(meeting->first());
    ASSERT_TRUE(key.is_result());
    const auto halves = Halves(key.get_result().key);
    {
      // The inner block ends the watch before `halves` and `key` are released; the test's own
      // copies would otherwise count as hits.
      const FreedMemoryWatch watch(halves);
      c.act(meeting);
      EXPECT_EQ(watch.Hits(), 0);
    }
  }
}

TEST_P(MeetingFreedSecretsTest, APairwiseKeyIsLeftNowhereOnceUsed) {
  KeyedHub meeting(GetParam());
  auto& leader = meeting.hub[0].Adapter();
  ASSERT_TRUE(meeting.hub.PumpUntil([&] {
    // The leader has a pairwise key only once its list is published, which takes time on the hub's
    // clock, so each poll moves it a second.
    meeting.hub.clock.Advance(std::chrono::seconds(1));
    return leader.GetPairwiseMeetingKey(meeting.hub[1].me).is_result();
  }));
  const auto key = leader.GetPairwiseMeetingKey(meeting.hub[1].me);
  ASSERT_TRUE(key.is_result());
  const auto halves = Halves(key.get_result().key);
  // The host's own copies, kept until the count is read.
  std::vector<ErrorOrResult<MeetingKey>> held;
  // Room for both rounds' results: growing the vector during the second push would relocate the
  // first key and free its old block under the watch.
  held.reserve(2);
  const FreedMemoryWatch watch(halves);
  for (int round = 0; round < 2; ++round) {
    held.push_back(leader.GetPairwiseMeetingKey(meeting.hub[1].me));
    EXPECT_TRUE(held.back().is_result());
    std::string package;
    const auto sealed =
        leader.EncryptForConfMgr(package, "payload", "sender", 7, meeting.hub[1].me);
    EXPECT_TRUE(sealed.is_result());
    std::string opened;
    // Opening must repeat the sender and number used for sealing and name p0 as the peer. A
    // payload that comes back shows that the key was really used, so zero hits do not come from
    // idleness.
    EXPECT_TRUE(meeting.hub[1].Adapter().DecryptForConfMgr(opened, package, "sender", 7, 0,
                                                           meeting.hub[0].me));
    EXPECT_EQ(opened, "payload");
  }
  // Read while `held` still lives. It was declared before the watch, so it is destroyed after it.
  EXPECT_EQ(watch.Hits(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ratchet, MeetingFreedSecretsTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace jexobase::testing
