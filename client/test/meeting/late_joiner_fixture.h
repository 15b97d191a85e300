#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "api/meeting_option_type.h"
#include "api/participant_left_reason.h"
#include "meeting/meeting_adapter.h"
#include "support/meeting_hub.h"

namespace jexobase::testing {

// p0 leads p1, both keyed for their first generation; p2 is the one who
// joins later. Every host tells its meeting about arrivals, as a conference
// host does.
class LateJoinerFixture {
 protected:
  explicit LateJoinerFixture(bool ratchet) : ratchet_(ratchet) {}

  // Call from the test's SetUp, after anything the start depends on (roles,
  // signer faults).
  void StartWithTwo() {
    for (std::size_t i : {0, 1}) {
      hub[i].Adapter().Join(hub[i].me);
      hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, ratchet_);
    }
    // p1's key pack is on the board before p0 leads, so that p0's first
    // pass keys it with the first generation; one that reached p0 after the
    // pass would be keyed with the step after it.
    hub[1].Adapter().SetLeader(hub[0].me);
    ASSERT_TRUE(hub.PumpUntil([&] { return hub.KeyPackPosted(1); }));
    hub[0].Adapter().SetLeader(hub[0].me);
    ASSERT_TRUE(hub.PumpUntil([&] { return Holds(0, First()) && Holds(1, First()); },
                              std::chrono::seconds(60)))
        << "p0 holds it: " << Holds(0, First()) << ", p1 holds it: " << Holds(1, First())
        << ", p1 holds the step after it: " << Holds(1, First() + 1);
  }
  void JoinLate() {
    hub[2].Adapter().Join(hub[2].me);
    hub[2].Adapter().SetOption(MeetingOptionType_RATCHET, ratchet_);
    hub[2].Adapter().SetLeader(hub[0].me);
    for (std::size_t i : {0, 1}) hub[i].Adapter().OnParticipantJoin(hub[2].me);
  }

  // p2 leaves and the others' hosts tell their meetings; within a minute
  // both who stay hold `after_leave`, the same key, and p2 does not.
  void LeaveAndExpectRekeyTo(std::uint32_t after_leave) {
    hub[2].Adapter().Leave();
    for (std::size_t i : {0, 1}) {
      hub[i].Adapter().OnParticipantLeave(hub[2].me, ParticipantLeftReason_Left);
    }
    hub.clock.Advance(std::chrono::seconds(10));
    ASSERT_TRUE(hub.PumpUntil([&] { return Holds(0, after_leave) && Holds(1, after_leave); },
                              std::chrono::seconds(60)));
    EXPECT_EQ(hub[1].Adapter().GetMeetingKey(after_leave).get_result().key,
              hub[0].Adapter().GetMeetingKey(after_leave).get_result().key);
    EXPECT_FALSE(Holds(2, after_leave));
  }

  std::uint32_t First() const { return ratchet_ ? 256 : 1; }
  // Participant i's newest key, or 0.
  std::uint32_t Latest(std::size_t i) {
    auto const latest = hub[i].Adapter().GetLatestMeetingKeyGeneration();
    return latest.is_result() ? latest.get_result() : 0;
  }
  bool Holds(std::size_t i, std::uint32_t generation) {
    return hub[i].Adapter().GetMeetingKey(generation).is_result();
  }
  // Whether the host carried an item of `category` to participant `to`.
  bool PostedTo(std::string const& category, std::size_t to) {
    auto const posts = hub.host.DirectPosts();
    return std::any_of(posts.begin(), posts.end(), [&](auto const& post) {
      return post.item.category == category && post.target == hub[to].me;
    });
  }
  // Whether participant i's host got error code 1 with `message`.
  bool ToldHost(std::size_t i, std::string const& message) {
    auto const errors = hub[i].HostErrors();
    return std::any_of(errors.begin(), errors.end(), [&](ErrorDesc const& e) {
      return e.get_error_code() == 1 && e.get_error_msg() == message;
    });
  }
  bool Logged(std::size_t i, std::string const& text) { return CountLogged(i, text) != 0; }
  std::size_t CountLogged(std::size_t i, std::string const& text) {
    auto const entries = hub[i].user.logger.entries();
    return std::count_if(entries.begin(), entries.end(), [&](auto const& entry) {
      return entry.line.find(text) != std::string::npos;
    });
  }
  // Whether participant i's host was told that its meeting gave up.
  bool GaveUp(std::size_t i) {
    auto const errors = hub[i].HostErrors();
    return std::any_of(errors.begin(), errors.end(),
                       [](ErrorDesc const& e) { return e.get_error_code() == 7002; });
  }
  // One turn: the meeting's time moves on by `step`, the workers have time
  // to wake and ask their hosts, which only the next turn answers, and
  // meanwhile the host's thread asks participant i's meeting for p0's key.
  // Whether it got the key.
  bool TurnCalling(std::size_t i, std::chrono::seconds step) {
    hub.clock.Advance(step);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool const keyed = hub[i].Adapter().GetPairwiseMeetingKey(hub[0].me).is_result();
    hub.Heartbeat();
    return keyed;
  }

  MeetingHub hub{3};

 private:
  bool const ratchet_;
};

}  // namespace jexobase::testing
