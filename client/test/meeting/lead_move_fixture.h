#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "api/participant_left_reason.h"
#include "core/protocol_constants.h"
#include "meeting/case_and_scheme.h"
#include "meeting/latest_generation_value.h"
#include "meeting/meeting_adapter.h"
#include "meeting/outbound_meeting_value.h"
#include "support/meeting_hub.h"
#include "support/patience.h"

namespace jexobase::testing {

constexpr std::chrono::seconds kKeyedWithin{40};

enum class Pass { kFullKey, kStep };
// Where the pass is held: at its read of "mkg", the numbering's one, at
// its read of the challenges, the last before its boxes, or at its write of
// "mkg", past its last check of the lead: that write lands once the lead
// moved and the new leader keyed everyone, and the pass waits for it to be
// confirmed until then, or until that wait ends.
enum class Held { kNumbering, kChallenges, kLatestGenerationWrite };

struct LeadMove {
  const char* name;
  Pass pass;
  Held held;
  // The leaders the host names, in turn, while the pass is held.
  std::vector<std::size_t> leaders;
  // Whether the newcomer the step is for leaves meanwhile.
  bool newcomer_leaves;
  // Whether each leader before the last keys every member, the old leader
  // too, before the lead moves on: that leader may make a key of the held
  // pass's generation, its own.
  bool keyed_before_moving_on = false;
  // Whether the first new leader's own full pass waits where it begins,
  // before it made any key, until that leader has stepped the key for the
  // newcomer itself: it makes the held step's generation, the same step of
  // the same key.
  bool successor_steps_first = false;
  friend void PrintTo(const LeadMove& move, std::ostream* os) { *os << move.name; }
};

// p0 leads p1 and p2, all three keyed. A full pass comes with p2's leave,
// a step with p3's join.
class MeetingLeadMoveFixture : public ::testing::Test {
 protected:
  MeetingLeadMoveFixture() : hub(4) {}

  void SetUp() override {
    for (std::size_t i : {0, 1, 2}) enter(i);
    for (std::size_t i : {1, 2}) hub[i].Adapter().SetLeader(hub[0].me);
    ASSERT_TRUE(hub.PumpUntil([&] { return hub.KeyPackPosted(1) && hub.KeyPackPosted(2); }));
    hub[0].Adapter().SetLeader(hub[0].me);
    ASSERT_TRUE(hub.PumpWithClockUntil([&] { return sameKey({0, 1, 2}, 0); }));
  }

  void enter(std::size_t i) {
    hub[i].Adapter().Join(hub[i].me);
    hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, ratchet);
  }
  void leave(std::size_t who, const std::vector<std::size_t>& told) {
    hub[who].Adapter().Leave();
    for (std::size_t i : told) {
      hub[i].Adapter().OnParticipantLeave(hub[who].me, ParticipantLeftReason_Left);
    }
  }
  void leadTo(std::size_t leader, const std::vector<std::size_t>& members) {
    for (std::size_t i : members) hub[i].Adapter().SetLeader(hub[leader].me);
  }

  // As p0's list takes its next full key, p0's worker waits right past the
  // list's check of the lead until the lead moves on the host's thread;
  // p0AtTheList once it waits there.
  void holdP0AtItsListUntilTheLeadMoves() {
    hub[0].user.logger.ActAtLine("setting generation: ", [this] {
      hub[0].user.logger.ActAtLine("Meeting::doSetLeader", [this] { lead_moved_.set_value(); });
      p0_at_the_list_ = true;
      lead_moved_.get_future().wait_for(kPatience);
    });
  }
  bool p0AtTheList() const { return p0_at_the_list_; }
  // p1's next rekey pass waits where it begins, on p1's rekey thread,
  // before it read the board or made any key, until letP1sPassGoOn; the
  // host goes on answering p1's other calls meanwhile. p1sPassWaits once it
  // waits there.
  void holdP1sNextPass() {
    hub[1].user.logger.ActAtLine("beginning rekey", [this] {
      p1_pass_waits_ = true;
      p1_pass_may_go_on_.get_future().wait_for(kPatience);
    });
  }
  bool p1sPassWaits() const { return p1_pass_waits_; }
  void letP1sPassGoOn() { p1_pass_may_go_on_.set_value(); }

  std::uint32_t encrypting(std::size_t i) {
    return hub[i].Adapter().GetE2EEMeetingCrypto()->GetEncryptGeneration();
  }
  // Participant i's key of `generation`; empty when it holds none.
  std::vector<std::uint8_t> keyOf(std::size_t i, std::uint32_t generation) {
    auto const key = hub[i].Adapter().GetMeetingKey(generation);
    if (!key.is_result()) return {};
    return {key.get_result().key.begin(), key.get_result().key.end()};
  }
  // Every member encrypts with the newest key `leader` holds, one key for all.
  bool sameKey(const std::vector<std::size_t>& members, std::size_t leader) {
    auto const newest = hub[leader].Adapter().GetLatestMeetingKeyGeneration();
    if (!newest.is_result()) return false;
    auto const key = hub[leader].Adapter().GetMeetingKey(newest.get_result());
    if (!key.is_result()) return false;
    for (std::size_t i : members) {
      if (encrypting(i) != newest.get_result()) return false;
      auto const theirs = hub[i].Adapter().GetMeetingKey(newest.get_result());
      if (!theirs.is_result() || theirs.get_result().key != key.get_result().key) return false;
    }
    return true;
  }
  // What a failed sameKey leaves behind: for each member, the generation it
  // encrypts with, its newest, and which of the members hold the same key
  // of each of those and of the newest generation `leader` holds. Names
  // holders, never key bytes.
  std::string keysHeld(const std::vector<std::size_t>& members, std::size_t leader) {
    auto const newest = [&](std::size_t i) -> std::optional<std::uint32_t> {
      auto const latest = hub[i].Adapter().GetLatestMeetingKeyGeneration();
      if (!latest.is_result()) return std::nullopt;
      return latest.get_result();
    };
    std::ostringstream out;
    for (std::size_t i : members) {
      out << "\n  p" << i << " encrypts with " << encrypting(i) << ", newest "
          << ::testing::PrintToString(newest(i));
      std::vector<std::uint32_t> generations = {encrypting(i)};
      for (auto const g : {newest(i), newest(leader)}) {
        if (g && std::ranges::count(generations, *g) == 0) generations.push_back(*g);
      }
      for (std::uint32_t g : generations) {
        auto const mine = keyOf(i, g);
        out << "; " << g << ": ";
        if (mine.empty()) {
          out << "none";
          continue;
        }
        out << "as";
        for (std::size_t j : members) {
          if (j != i && keyOf(j, g) == mine) out << " p" << j;
        }
      }
    }
    return out.str();
  }
  // The seed boxes the host carried so far from participant `from`, or to
  // participant `to`.
  std::size_t boxesBy(std::size_t from) {
    return boxes([&](auto const& post) { return post.item.author == hub[from].me; });
  }
  std::size_t boxesTo(std::size_t to) {
    return boxes([&](auto const& post) { return post.target == hub[to].me; });
  }
  std::size_t boxesFrom(std::size_t from, std::size_t to) {
    return boxes([&](auto const& post) {
      return post.item.author == hub[from].me && post.target == hub[to].me;
    });
  }
  template <typename Which>
  std::size_t boxes(Which const& which) {
    std::size_t n = 0;
    for (auto const& post : hub.host.DirectPosts()) {
      if (post.item.category == kBulletinBoardCategoryMeetingSeed && which(post)) ++n;
    }
    return n;
  }
  // The generations of participant i's writes of "mkg", in order.
  std::vector<std::uint32_t> madeBy(std::size_t i) {
    std::vector<std::uint32_t> made;
    for (auto const& value : hub[i].app.KeptWrites(kMeetingValueLatestGenerationKey)) {
      made.push_back(DecodeLatestGeneration({value.begin() + 1, value.end()}));
    }
    return made;
  }
  // A leader after the old one that made a key of `generation` in its own
  // lead, if any.
  std::optional<std::size_t> madeByAFollowingLeader(const LeadMove& move,
                                                    std::uint32_t generation) {
    for (std::size_t leader : move.leaders) {
      if (leader != 0 && std::ranges::count(madeBy(leader), generation) != 0) return leader;
    }
    return std::nullopt;
  }
  // The generations participant i's host was told to rotate to, from the
  // `from`th notice on.
  std::vector<std::uint32_t> rotationsTold(std::size_t i, std::size_t from) {
    std::vector<std::uint32_t> told;
    auto const calls = hub[i].app.log().Calls("OnKeyRotation");
    for (std::size_t k = from; k < calls.size(); ++k) {
      told.push_back(calls[k].As<std::pair<std::uint32_t, std::uint64_t>>().first);
    }
    return told;
  }
  bool sameKeyOf(std::size_t i, std::size_t leader, std::uint32_t generation) {
    auto const mine = hub[i].Adapter().GetMeetingKey(generation);
    auto const theirs = hub[leader].Adapter().GetMeetingKey(generation);
    return mine.is_result() && theirs.is_result() &&
           mine.get_result().key == theirs.get_result().key;
  }
  std::size_t countLogged(std::size_t i, const std::string& text) {
    std::size_t n = 0;
    for (auto const& entry : hub[i].user.logger.entries()) {
      if (entry.line.find(text) != std::string::npos) ++n;
    }
    return n;
  }
  // The host hands the lead to p1 while p0's host carries none of p1's
  // lists; whether p1 then made a key of `generation`, its own, and
  // encrypts with it.
  bool leadToP1UnheardByP0(std::uint32_t generation) {
    hub[0].app.LoseEchoesUntilStopped(kMeetingValueHeartbeatKey);
    hub[0].app.LagReads(kMeetingValueHeartbeatKey);
    leadTo(1, {0, 1});
    return hub.PumpWithClockUntil(
        [&] { return std::ranges::count(madeBy(1), generation) != 0 && sameKey({1}, 1); },
        kKeyedWithin);
  }
  // p1's host carries none of p0's lists and "mkg", and its reads of them
  // lag, until p1HearsP0Again: leading, p1 numbers from the list it holds.
  void p1MissesP0sKeys() {
    for (const std::string& key : p0sKeyValues()) {
      hub[1].app.LoseEchoesUntilStopped(key);
      hub[1].app.LagReads(key);
    }
  }
  // Then p0 and p1 end on one key, p1's.
  void p1HearsP0Again() {
    for (const std::string& key : p0sKeyValues()) {
      hub[1].app.StopLosingEchoes(key);
      hub[1].app.CatchUpReads(key);
    }
    EXPECT_TRUE(hub.PumpWithClockUntil(
        [&] {
          return sameKey({0, 1}, 1);
        },
        kKeyedWithin))
        << "p0 encrypts with " << encrypting(0) << ", p1 with " << encrypting(1);
  }
  static std::vector<std::string> p0sKeyValues() {
    return {kMeetingValueHeartbeatKey, kMeetingValueLatestGenerationKey};
  }
  void p0HearsP1Again() {
    hub[0].app.StopLosingEchoes(kMeetingValueHeartbeatKey);
    hub[0].app.CatchUpReads(kMeetingValueHeartbeatKey);
  }
  // Runs `hold` as p0's next write of "mkg" reaches the host, before the
  // store has it; the host keeps every change of "mkg" from p0 until `hold`
  // returned. So p0's pass waits at that write for its confirmation
  // throughout, or until the wait ends: an equal "mkg" of a leader that
  // makes the same generation meanwhile would confirm it at once.
  void holdAtP0sLatestGenerationWrite(std::function<void()> hold) {
    auto const held = std::make_shared<bool>(false);
    hub.SetWriteHook([this, held, hold = std::move(hold)](MeetingParticipant const& writer,
                                                          std::string const& key) {
      if (*held || writer != hub[0].me || key != kMeetingValueLatestGenerationKey) return;
      *held = true;
      auto const made_before = madeByP0sPasses();
      auto const since = hub.clock.MonotonicTime();
      hub[0].app.HoldEchoes(kMeetingValueLatestGenerationKey);
      hold();
      if (std::chrono::nanoseconds(hub.clock.MonotonicTime() - since) <
          std::chrono::seconds(OutboundMeetingValue::kDefaultTimeoutSeconds)) {
        EXPECT_EQ(madeByP0sPasses(), made_before) << "p0's pass went on past its held write";
      }
      hub[0].app.ReleaseEchoes(kMeetingValueLatestGenerationKey);
    });
  }
  // The hook goes before the state it reads: the hub writes on at its end.
  struct WriteHookRemoved {
    MeetingHub& hub;
    ~WriteHookRemoved() { hub.SetWriteHook(nullptr); }
  };
  // How many keys p0's passes have returned once their "mkg" was written.
  std::size_t madeByP0sPasses() {
    return countLogged(0, "returning full rekey key") + countLogged(0, "returning ratchet key");
  }
  std::vector<ErrorDesc> rekeyFailuresTold(std::size_t i) {
    std::vector<ErrorDesc> told;
    for (ErrorDesc const& e : hub[i].HostErrors()) {
      if (e.get_error_msg().find("Rekey") != std::string::npos) told.push_back(e);
    }
    return told;
  }

  MeetingHub hub;
  // Whether the meeting ratchets; a fixture on the legacy scheme clears it
  // before SetUp.
  bool ratchet = true;

 private:
  std::atomic<bool> p0_at_the_list_{false};
  std::promise<void> lead_moved_;
  std::atomic<bool> p1_pass_waits_{false};
  std::promise<void> p1_pass_may_go_on_;
};

}  // namespace jexobase::testing
