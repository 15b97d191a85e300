// A new leader reads the stored "hb" once more as it takes its
// predecessor's list over, for the departures the predecessor's newest list
// records. A read that cannot complete (the host answers past the time-out
// of any read, or fails it) is no list stored: the new lead keys nobody
// the store may record gone until a read completes, and keys again once
// the host answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "api/meeting_option_type.h"
#include "client/meeting.pb.h"
#include "core/error_desc.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "runtime/message_version.h"
#include "support/hub_logs_on_failure.h"
#include "support/logged_messages.h"
#include "support/long_run_rounds.h"
#include "support/meeting_hub.h"
#include "support/patience.h"
#include "support/shown_participant_info.h"
#include "support/system_meeting_forgeries.h"
#include "support/thread_count.h"
#include "support/thread_states.h"

namespace jexobase {
namespace {

constexpr std::chrono::seconds kKeyedWithin{60};
// Long enough for the new lead to make its first key and box it, and to
// read the store again on a later wake-up.
constexpr std::chrono::seconds kSettledWithin{15};
// Past the time-out of any read of the host's.
constexpr std::chrono::seconds kPastAnyRead{21};

enum class TakeOverRead { kAnsweredPastTheTimeOut, kFailed };

struct UnreadTakeOver {
  const char* name;
  TakeOverRead read;
  // How many of the take-over's reads in a row do not complete.
  int unread = 1;
  friend std::ostream& operator<<(std::ostream& os, UnreadTakeOver const& row) {
    return os << row.name;
  }
};

class MeetingTakeOverReadFixture {
 protected:
  void enter(std::size_t i, std::size_t leader) {
    hub[i].Adapter().Join(hub[i].me);
    hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, true);
    hub[i].Adapter().SetLeader(hub[leader].me);
  }
  bool within(std::chrono::seconds bound, std::function<bool()> const& done) {
    return hub.PumpWithClockUntil(done, bound);
  }
  client::LPLHeartbeat storedHeartbeat() {
    auto const bytes = checkAndStripVersion(*hub.host.Value(kMeetingValueHeartbeatKey));
    return protoParseFromString<client::LPLHeartbeat>(std::string(bytes.begin(), bytes.end()));
  }
  bool storedHeartbeatIsOf(std::size_t i) {
    return hub.host.Value(kMeetingValueHeartbeatKey) &&
           storedHeartbeat().leader_key_pack_hash() == hub.KeyPackHash(i);
  }
  std::uint32_t encrypting(std::size_t i) {
    return hub[i].Adapter().GetE2EEMeetingCrypto()->GetEncryptGeneration();
  }
  // Every participant is shown all keyed and encrypts with participant i's
  // key, and the store holds a heartbeat of i's that lists that key.
  bool listedForAll(std::size_t i) {
    std::uint32_t const generation = encrypting(i);
    return storedHeartbeatIsOf(i) && storedHeartbeat().data().key_sequence() == generation &&
           hub.ShownKeyed({0, 1, 2}, {0, 1, 2}) && encrypting((i + 1) % 3) == generation &&
           encrypting((i + 2) % 3) == generation;
  }
  // listedForAll(i), and then a later heartbeat of i's stored. A follower
  // refuses a list naming a key it has not taken from its box yet, and may
  // have refused every list of i's lead so far; this one was written once
  // all encrypted with the key it lists. Once its echo is handed on and the
  // hub settles, every follower has verified a list of i's lead, and a
  // take-over from i knows its predecessor's clock and reads the store for
  // the departures its lists may record.
  bool listedOnceAllKeyed(std::size_t i) {
    if (!within(kKeyedWithin, [&] { return listedForAll(i); })) return false;
    std::uint32_t const counter = storedHeartbeat().data().counter();
    return within(kKeyedWithin, [&] {
      return storedHeartbeatIsOf(i) && storedHeartbeat().data().counter() > counter;
    });
  }
  bool holds(std::size_t i, std::uint32_t generation) {
    return hub[i].Adapter().GetMeetingKey(generation).is_result();
  }
  bool kicked(std::size_t by, std::size_t whom) {
    auto const shown = testing::KickedShownTo(hub[by].app);
    return std::find(shown.begin(), shown.end(), hub[whom].me.printf()) != shown.end();
  }
  // p0's own list after `newest`, keying p0 and p1 and kicking p2, dated
  // `at` on p0's clock.
  testing::ForgedList p0KicksP2(client::LPLHeartbeat const& newest, std::int64_t at) {
    client::LPLState state;
    state.set_version(newest.data().version() + 1);
    for (std::size_t i : {0u, 1u}) {
      client::LPLMember* member = state.add_keyed();
      member->set_key_pack_hash(hub.KeyPackHash(i));
      member->mutable_profile()->set_user_name(hub[i].me.profile.user_name);
    }
    *state.add_kicked() = testing::PastMemberOf(hub[2].me, "user-" + hub[2].me.profile.user_name);
    state.mutable_annex_1()->set_kicked_total(1);
    return testing::ForgeListSignedBy(hub.desc, hub[0].device_key,
                                      *hub.host.Value(hub.KeyPackValueKey(0)), state,
                                      newest.data().tail().hash_text(), newest.data().counter() + 1,
                                      *hub.host.Value(kMeetingValueHeartbeatKey), at);
  }

  // In a read hook: the meeting's time moves on by `late` before the host
  // answers. The library's read has looked at its deadline first (it asks
  // the host before it starts to wait), and every wait the move passes has
  // looked at it after.
  void answerAfter(std::chrono::seconds late) {
    ASSERT_TRUE(testing::MoveOnOnceSettled(hub.clock, late,
                                           std::chrono::steady_clock::now() + testing::kPatience));
  }
  // Participant i's next `unread` reads of "hb" do not complete, as
  // `read` says; `first` runs before the first of them.
  void leaveUnread(std::size_t i, TakeOverRead read, int unread, std::function<void()> first) {
    unread_left_ = unread;
    first_ = std::move(first);
    unread_hook_ = [this, i, read] {
      if (first_) std::exchange(first_, {})();
      if (--unread_left_ > 0) hub[i].app.BeforeNextRead(kMeetingValueHeartbeatKey, unread_hook_);
      if (read == TakeOverRead::kFailed) throw std::runtime_error("host read failed");
      answerAfter(kPastAnyRead);
    };
    hub[i].app.BeforeNextRead(kMeetingValueHeartbeatKey, unread_hook_);
  }
  // Disarms what leaveUnread left armed on participant i, so that no read
  // of a later step meets it (and moves the meeting's time on for every
  // participant); whether every read it armed was taken.
  bool disarmUnread(std::size_t i) {
    hub[i].app.BeforeNextRead(kMeetingValueHeartbeatKey, {});
    return unread_left_ <= 0;
  }
  // How many of participant i's library lines say a read of "hb" did not
  // complete.
  std::size_t unreadLogged(std::size_t i) {
    return testing::LoggedMessages(hub[i].user.logger, "LPL", "readStoredHeartbeatValue").size();
  }

  // Participant i's host answers each read of "hb" `late` of the meeting's
  // time late from now on, until answerOnTime().
  void answerLate(std::size_t i, std::chrono::seconds late) {
    answering_late_ = true;
    late_hook_ = [this, i, late] {
      if (!answering_late_) return;
      hub[i].app.BeforeNextRead(kMeetingValueHeartbeatKey, late_hook_);
      answerAfter(late);
    };
    hub[i].app.BeforeNextRead(kMeetingValueHeartbeatKey, late_hook_);
  }
  void answerOnTime() { answering_late_ = false; }
  bool gaveUp(std::size_t i) {
    auto const errors = hub[i].HostErrors();
    return std::any_of(errors.begin(), errors.end(),
                       [](ErrorDesc const& e) { return e.get_error_code() == 7002; });
  }
  // How often participant i has read "hb" from the store.
  std::size_t readsOfHeartbeat(std::size_t i) {
    auto const keys = hub[i].app.ReadKeys();
    return static_cast<std::size_t>(
        std::count(keys.begin(), keys.end(), kMeetingValueHeartbeatKey));
  }

  // Declared before the hub: a hook armed on a seat may run until the hub
  // goes.
  std::atomic<bool> answering_late_{false};
  std::function<void()> late_hook_;
  // What the armed reads still leave unread, and do before the first.
  int unread_left_ = 0;
  std::function<void()> first_;
  std::function<void()> unread_hook_;
  testing::MeetingHub hub{3};
  testing::HubLogsOnFailure logs_on_failure{hub};
};

class MeetingTakeOverReadLimitsTest : public ::testing::TestWithParam<UnreadTakeOver>,
                                      public MeetingTakeOverReadFixture {};

// p0 leads p0 to p2; the host hands the lead to p1, and as p1's take-over
// reads the store p0 stores a list of its lead that kicks p2. That read
// does not complete; the next one does. p2 holds no key of p1's lead, and
// p1 publishes and lists p2 kicked.
TEST_P(MeetingTakeOverReadLimitsTest, ANewLeaderKeysNobodyItsUnreadStoreMayRecordGone) {
  for (std::size_t i = 0; i < 3; ++i) enter(i, 0);
  ASSERT_TRUE(listedOnceAllKeyed(0));
  for (std::size_t i : {0u, 2u}) hub[i].Adapter().SetLeader(hub[1].me);
  ASSERT_TRUE(hub.Settle());
  std::int64_t const named = hub.clock.MonotonicTime();
  hub[1].Adapter().SetLeader(hub[1].me);
  leaveUnread(1, GetParam().read, GetParam().unread, [&] {
    auto const list = p0KicksP2(storedHeartbeat(), named);
    hub[0].app.SetMeetingValue(list.link_key, list.link_value);
    hub[0].app.SetMeetingValue(kMeetingValueHeartbeatKey, list.heartbeat);
  });
  ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(1); }));
  within(kSettledWithin, [] { return false; });
  EXPECT_FALSE(holds(2, encrypting(1))) << "p1 encrypts with " << encrypting(1);
  EXPECT_TRUE(kicked(1, 2));
  // Keying goes on once the host answers: p0 holds p1's key, and p1 read
  // again only as often as the host left it unanswered.
  EXPECT_TRUE(holds(0, encrypting(1))) << "p1 encrypts with " << encrypting(1);
  EXPECT_TRUE(disarmUnread(1)) << "p1 read the store fewer times than left unread";
  EXPECT_EQ(unreadLogged(1), static_cast<std::size_t>(GetParam().unread));
}

INSTANTIATE_TEST_SUITE_P(Reads, MeetingTakeOverReadLimitsTest,
                         ::testing::Values(UnreadTakeOver{"AnsweredPastTheTimeOut",
                                                          TakeOverRead::kAnsweredPastTheTimeOut},
                                           UnreadTakeOver{"Failed", TakeOverRead::kFailed},
                                           UnreadTakeOver{"AnsweredPastTheTimeOutThrice",
                                                          TakeOverRead::kAnsweredPastTheTimeOut, 3},
                                           UnreadTakeOver{"FailedThrice", TakeOverRead::kFailed,
                                                          3}),
                         [](auto const& info) { return std::string(info.param.name); });

class MeetingTakeOverReadLimitsFixtureTest : public ::testing::Test,
                                             public MeetingTakeOverReadFixture {};

// N and then 4N leader changes, each new leader's take-over read of the
// store answered past the time-out once: every take-over reads again once,
// is keyed by all, and reads the store no more often than the first; the
// threads, descriptors and meetings held come back to what the first left.
TEST_F(MeetingTakeOverReadLimitsFixtureTest, LeaderChangesWithUnreadTakeOversLeaveNothingBehind) {
  for (std::size_t i = 0; i < 3; ++i) enter(i, 0);
  ASSERT_TRUE(listedOnceAllKeyed(0));
  std::size_t threads = 0;
  std::size_t descriptors = 0;
  std::size_t meetings = 0;
  std::size_t reads_first = 0;
  testing::RunNThen4NRounds(
      2,
      [&](std::size_t r) {
        std::size_t const lead = r % 3;
        std::size_t const unread_before = unreadLogged(lead);
        std::size_t const reads_before = readsOfHeartbeat(lead);
        for (std::size_t i = 0; i < 3; ++i) {
          if (i != lead) hub[i].Adapter().SetLeader(hub[lead].me);
        }
        ASSERT_TRUE(hub.Settle());
        leaveUnread(lead, TakeOverRead::kAnsweredPastTheTimeOut, 1, {});
        hub[lead].Adapter().SetLeader(hub[lead].me);
        ASSERT_TRUE(within(kKeyedWithin, [&] { return listedForAll(lead); })) << "round " << r;
        EXPECT_TRUE(disarmUnread(lead))
            << "round " << r << ": the take-over did not read the store";
        EXPECT_EQ(unreadLogged(lead) - unread_before, 1u) << "round " << r;
        std::size_t const reads = readsOfHeartbeat(lead) - reads_before;
        if (r == 1) {
          threads = testing::ThreadCount();
          descriptors = testing::OpenDescriptorCount();
          meetings = Meeting::LiveCount();
          reads_first = reads;
        }
        EXPECT_LE(reads, reads_first + 2) << "round " << r;
        ASSERT_TRUE(listedOnceAllKeyed(lead)) << "round " << r;
      },
      [&](std::size_t) {
        EXPECT_LE(testing::ThreadCountOnceAtMost(threads), threads);
        EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);
        EXPECT_LE(Meeting::LiveCount(), meetings);
      });
}

// p0 leads p0 to p2. p1's host holds back every change of "hb" and answers
// each of p1's reads of it two seconds late, well within the time-out of
// any read: the store holds p0's heartbeats all along, and p1, reading
// them on its quiet passes, never gives up.
TEST_F(MeetingTakeOverReadLimitsFixtureTest, AFollowerWhoseHostAnswersEveryReadLateNeverGivesUp) {
  for (std::size_t i = 0; i < 3; ++i) enter(i, 0);
  ASSERT_TRUE(hub.PumpWithClockUntil([&] { return hub.ShownKeyed({0, 1, 2}, {0, 1, 2}); }));
  hub[1].app.HoldEchoes(kMeetingValueHeartbeatKey);
  answerLate(1, std::chrono::seconds(2));
  within(std::chrono::seconds(150), [] { return false; });
  answerOnTime();
  EXPECT_FALSE(gaveUp(1));
}

}  // namespace
}  // namespace jexobase
