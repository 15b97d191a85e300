// A meeting over the hub in which one participant's host writes what a
// hostile participant can: a latest generation the leader never made,
// mappings that name no key pack. The others are genuine and must carry on.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/participant_left_reason.h"
#include "api/participant_roles.h"
#include "core/protocol_constants.h"
#include "meeting/late_joiner_fixture.h"
#include "meeting/mkc.h"
#include "support/shown_participant_info.h"
#include "support/system_meeting_forgeries.h"

namespace jexobase {
namespace {

using testing::ForgeKeyPackMapping;
using testing::ForgeLatestGeneration;

class HostileValuesFixture : public testing::LateJoinerFixture {
 protected:
  explicit HostileValuesFixture(bool ratchet) : LateJoinerFixture(ratchet) {}

  // The meeting's time runs `seconds` on while the hosts turn.
  void RunFor(std::chrono::seconds seconds) {
    std::int64_t const until = hub.clock.UTCnow() + std::chrono::nanoseconds(seconds).count();
    ASSERT_TRUE(hub.PumpWithClockUntil([&] { return hub.clock.UTCnow() >= until; }));
  }
};

// p2 joins, is keyed, writes a latest generation at the end of the range,
// and leaves: the leader still makes a key p2 lacks, and both who stay move
// to it.
class MeetingForgedMkgTest : public ::testing::TestWithParam<bool>, public HostileValuesFixture {
 protected:
  MeetingForgedMkgTest() : HostileValuesFixture(GetParam()) {}
  void SetUp() override { StartWithTwo(); }
};

TEST_P(MeetingForgedMkgTest, TheLeaverIsRekeyedAwayWhateverMkgSays) {
  bool const ratchet = GetParam();
  JoinLate();
  ASSERT_TRUE(hub.PumpUntil(
      [&] { return ratchet ? Holds(2, First() + 1) : Holds(2, First()) || Holds(2, First() + 1); },
      std::chrono::seconds(60)));
  std::uint32_t const held = hub[0].Adapter().GetLatestMeetingKeyGeneration().get_result();
  std::uint32_t const after_leave = ratchet ? (held & ~0xffu) + 256 : held + 1;

  hub[2].app.SetMeetingValue(kMeetingValueLatestGenerationKey,
                             ForgeLatestGeneration(ratchet ? 0xffffff01 : 0xffffffff));
  ASSERT_NO_FATAL_FAILURE(LeaveAndExpectRekeyTo(after_leave));
  EXPECT_FALSE(GaveUp(1));
}

INSTANTIATE_TEST_SUITE_P(RatchetOnAndOff, MeetingForgedMkgTest, ::testing::Bool());

// A latest generation far ahead of the key in use, written by a participant
// who is not the leader: the follower keeps the key it holds and keeps
// following the leader's heartbeats.
class MeetingForgedMkgFollowerTest : public ::testing::Test, public HostileValuesFixture {
 protected:
  MeetingForgedMkgFollowerTest() : HostileValuesFixture(true) {}
  void SetUp() override { StartWithTwo(); }
};

TEST_F(MeetingForgedMkgFollowerTest, TheFollowerKeepsFollowingTheLeader) {
  hub[2].app.SetMeetingValue(kMeetingValueLatestGenerationKey, ForgeLatestGeneration(0x7fff0001));
  ASSERT_NO_FATAL_FAILURE(RunFor(std::chrono::seconds(110)));
  EXPECT_EQ(CountLogged(1, "in-use check"), 0u);
  EXPECT_FALSE(GaveUp(1));
  EXPECT_FALSE(Holds(1, 0x7fff0001));

  // The list still moves on: a joiner is keyed at the next step.
  JoinLate();
  ASSERT_TRUE(hub.PumpWithClockUntil([&] { return Holds(2, First() + 1); }));
  EXPECT_EQ(hub[2].Adapter().GetMeetingKey(First() + 1).get_result().key,
            hub[1].Adapter().GetMeetingKey(First() + 1).get_result().key);
}

// p2 leaves once keyed; as the leader writes "mkg" of the key that rekeys
// it away, p1's host writes "mkg" of a step of the key p2 still holds, one
// past every step the leader announced. The leader announces no step of
// that key on a stranger's word: p2 could derive it.
TEST_F(MeetingForgedMkgFollowerTest, TheLeaderAnnouncesNoStepOfTheLeaversKeyAsItRekeys) {
  JoinLate();
  ASSERT_TRUE(hub.PumpUntil([&] { return Holds(2, First() + 1); }, std::chrono::seconds(60)));
  std::uint32_t const forged = First() + 40;
  std::size_t const told_before = hub[0].app.log().Count("OnKeyRotation");
  bool forged_written = false;
  struct WriteHookRemoved {
    testing::MeetingHub& hub;
    ~WriteHookRemoved() { hub.SetWriteHook(nullptr); }
  } const remove_hook{hub};
  hub.SetWriteHook([&](MeetingParticipant const& writer, std::string const& key) {
    if (forged_written || !(writer == hub[0].me) || key != kMeetingValueLatestGenerationKey) return;
    forged_written = true;
    hub[1].app.SetMeetingValue(kMeetingValueLatestGenerationKey, ForgeLatestGeneration(forged));
    hub.Settle();
  });
  ASSERT_NO_FATAL_FAILURE(LeaveAndExpectRekeyTo(First() + 256));
  ASSERT_TRUE(forged_written);
  auto const calls = hub[0].app.log().Calls("OnKeyRotation");
  for (std::size_t k = told_before; k < calls.size(); ++k) {
    auto const told = calls[k].As<std::pair<std::uint32_t, std::uint64_t>>();
    EXPECT_NE(told.first, forged)
        << "the leader was told to rotate to the forged step";
  }
}

// p2 posts mappings that name key packs nobody wrote: the leader waits for
// the first, in the meeting's time, and reads the others once, without
// waiting.
class MeetingBogusMappingTest : public ::testing::Test, public HostileValuesFixture {
 protected:
  MeetingBogusMappingTest() : HostileValuesFixture(true) {}
  void SetUp() override { StartWithTwo(); }
};

TEST_F(MeetingBogusMappingTest, OneAuthorCostsTheLeaderOneWaitAtMost) {
  constexpr std::size_t kMappings = 3;
  for (std::size_t i = 0; i < kMappings; ++i) {
    hub[2].app.PostToBoard(ForgeKeyPackMapping(hub[2].me, static_cast<std::uint8_t>(0xa0 + i)));
  }
  std::string const refused =
      "Ignoring " + hub[2].me.printf_short() + " for " + kBulletinBoardCategoryParticipantKeyPack;
  ASSERT_TRUE(hub.PumpWithClockUntil([&] { return CountLogged(0, refused) >= kMappings; }));
  EXPECT_EQ(CountLogged(0, "failed to get meeting values"), 1u);
}

TEST_F(MeetingBogusMappingTest, EachRekeyPassRefusesAnAuthorOnce) {
  constexpr std::size_t kMappings = 3;
  std::size_t const passes_before = CountLogged(0, "rekeying generation");
  for (std::size_t i = 0; i < kMappings; ++i) {
    hub[2].app.PostToBoard(ForgeKeyPackMapping(hub[2].me, static_cast<std::uint8_t>(0xb0 + i)));
  }
  // The periodic passes come round as the meeting's time runs.
  ASSERT_TRUE(hub.PumpWithClockUntil(
      [&] { return CountLogged(0, "rekeying generation") >= passes_before + 2; }));
  std::size_t const passes = CountLogged(0, "rekeying generation") - passes_before;
  std::size_t const refused =
      CountLogged(0, "Removing " + hub[2].me.printf_short() + " because rekey failed");
  EXPECT_GE(refused, 1u);
  EXPECT_LE(refused, passes);
}

// The host's thread calls into p1's meeting between turns while p1's list
// reads from the host, and is never left waiting for that read.
class MeetingHostReadTest : public ::testing::Test, public HostileValuesFixture {
 protected:
  MeetingHostReadTest() : HostileValuesFixture(true) {}

  // A turn in which p1's meeting, which has the key, gives it at once.
  void TurnCallingP1(std::chrono::seconds step) { EXPECT_TRUE(TurnCalling(1, step)); }
};

// p1 is a co-host whose list disagrees with the server's lock, so each of
// its list's passes asks the host for roles.
TEST_F(MeetingHostReadTest, HostThreadCallsNeverWaitForTheListsRoleRead) {
  ParticipantRoles cohost;
  cohost.SetCohost();
  hub.SetRoles(1, cohost);
  ASSERT_NO_FATAL_FAILURE(StartWithTwo());
  hub[1].Adapter().SyncLockServerState(true);
  for (int round = 0; round < 5; ++round) TurnCallingP1(std::chrono::seconds(1));
  EXPECT_EQ(CountLogged(1, "timed out"), 0u);
}

// The store drops p2's key pack once the leader has listed p2: p1's chain
// update can have it neither in one batch nor alone, and polls for it both
// ways, in the meeting's time, before it gives the update up.
TEST_F(MeetingHostReadTest, HostThreadCallsNeverWaitForTheListsKeyPackReads) {
  ASSERT_NO_FATAL_FAILURE(StartWithTwo());
  JoinLate();
  // Only the leader's and p2's hosts turn until the leader lists p2, so p1
  // has not read the link that does.
  auto const listed = [&] {
    auto const keyed = testing::KeyedShownTo(hub[0].app);
    return std::find(keyed.begin(), keyed.end(), hub[2].me.printf()) != keyed.end();
  };
  for (int round = 0; round < 1000 && !listed(); ++round) {
    hub[0].Heartbeat();
    hub[2].Heartbeat();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (round % 10 == 9) hub.clock.Advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(listed());
  hub.DeleteValue(hub.KeyPackValueKey(2));
  // A read p1 asked while its host did not turn ran out on the meeting's
  // time; from here on its host turns every second.
  const std::size_t timed_out = CountLogged(1, "GetMeetingValues timed out");

  for (int round = 0; round < 600 && !Logged(1, "failed to add keyed member"); ++round) {
    TurnCallingP1(std::chrono::seconds(1));
  }
  EXPECT_TRUE(Logged(1, "failed to prepopulate pkp hashes"));
  EXPECT_TRUE(Logged(1, "failed to add keyed member"));
  EXPECT_EQ(CountLogged(1, "GetMeetingValues timed out"), timed_out);
}

// The leader's host fails one read it makes for a key: "mkg", the
// newcomer's challenge or its key pack, as it keys a newcomer, or a
// follower's challenge, as its pass keys everyone away from a leaver; or it
// fails the newcomer's key pack twice running, as it keys the newcomer and
// again in the full pass that follows. The failure is the leader's own, not
// the others': the newcomer, or p1 once p2 left, is keyed well before the
// periodic full key, the leader moves to no key it boxed for nobody, and
// nobody hears of a rejection.
enum class Read {
  kMkg,
  kNewcomersChallenge,
  kNewcomersKeyPack,
  kThePassKeyPack,
  kThePassChallenge
};

struct FailedRead {
  const char* name;
  bool ratchet;
  Read read;
};

class MeetingFailedHostReadTest : public ::testing::TestWithParam<FailedRead>,
                                  public HostileValuesFixture {
 protected:
  MeetingFailedHostReadTest() : HostileValuesFixture(GetParam().ratchet) {}
  void SetUp() override { StartWithTwo(); }

  // The keys p0 told its host it moves to, from the `from`th on.
  std::vector<std::uint32_t> movedTo(std::size_t from) {
    std::vector<std::uint32_t> generations;
    auto const rotations = hub[0].app.log().Calls("OnKeyRotation");
    for (std::size_t i = from; i < rotations.size(); ++i) {
      generations.push_back(rotations[i].As<std::pair<std::uint32_t, std::uint64_t>>().first);
    }
    return generations;
  }
};

TEST_P(MeetingFailedHostReadTest,
       EveryKeyTheLeaderMovesToReachesTheOthersWithinABoundAndNobodyIsRejected) {
  Read const read = GetParam().read;
  std::vector<std::size_t> keyed_ones{1, 2};
  if (read == Read::kThePassChallenge) {
    JoinLate();
    ASSERT_TRUE(hub.PumpWithClockUntil([&] { return Holds(1, Latest(0)) && Holds(2, Latest(0)); }));
    ASSERT_TRUE(hub.Settle());
    keyed_ones = {1};
  }
  bool const key_pack = read == Read::kNewcomersKeyPack || read == Read::kThePassKeyPack;
  if (key_pack) {
    // Only p2's host turns until its key pack is stored: the key the
    // leader reads it under is known only then. The leader is not told of
    // the pack, so it reads it.
    hub[0].app.LoseKeyPackEchoes();
    JoinLate();
    for (int round = 0; round < 1000 && !hub.KeyPackPosted(2); ++round) {
      hub[2].Heartbeat();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(hub.KeyPackPosted(2));
  }
  std::string const key = read == Read::kMkg ? kMeetingValueLatestGenerationKey
                          : read == Read::kNewcomersChallenge
                              ? MeetingKeyChallenger::mvkey(hub[2].me)
                          : key_pack ? hub.KeyPackValueKey(2)
                                     : MeetingKeyChallenger::mvkey(hub[1].me);
  // Once p2 left, only a full key after the one p2 holds keys p1.
  std::uint32_t const after = read != Read::kThePassChallenge ? 0
                              : GetParam().ratchet            ? (Latest(0) & ~0xffu) + 256
                                                              : Latest(0) + 1;
  std::size_t const rotations = hub[0].app.log().Count("OnKeyRotation");
  auto const busy = [] { throw std::runtime_error("the host's store is busy"); };
  if (read == Read::kThePassKeyPack) {
    hub[0].app.BeforeNextRead(key, [&] {
      hub[0].app.BeforeNextRead(key, busy);
      busy();
    });
  } else {
    hub[0].app.BeforeNextRead(key, busy);
  }
  if (read == Read::kThePassChallenge) {
    hub[2].Adapter().Leave();
    for (std::size_t i : {0u, 1u}) {
      hub[i].Adapter().OnParticipantLeave(hub[2].me, ParticipantLeftReason_Left);
    }
  } else if (!key_pack) {
    JoinLate();
  }
  auto const keyed = [&] {
    std::uint32_t const newest = Latest(0);
    if (newest == 0 || newest < after) return false;
    for (std::size_t i : keyed_ones) {
      if (!Holds(i, newest)) return false;
    }
    return true;
  };
  // Far short of the periodic full key, which would key the others anyway.
  EXPECT_TRUE(hub.PumpWithClockUntil(keyed, std::chrono::seconds(40)));
  if (read == Read::kThePassChallenge) {
    EXPECT_TRUE(Logged(0, "failed to get meeting challenges"));
  }
  if (key_pack) {
    EXPECT_TRUE(Logged(0, "the host failed to read key packs"));
  }
  // p1 was keyed before the read failed, so it holds each key p0 moved to
  // since; a newcomer holds none before its own.
  for (std::uint32_t const generation : movedTo(rotations)) {
    EXPECT_TRUE(Holds(1, generation)) << "p0 moved to " << generation << ", never boxed to p1";
  }
  EXPECT_FALSE(ToldHost(2, "Unable to join, rejected by host."));
  EXPECT_FALSE(ToldHost(1, "Unable to join, rejected by host."));
}

INSTANTIATE_TEST_SUITE_P(
    Reads, MeetingFailedHostReadTest,
    ::testing::Values(FailedRead{"RatchetMkg", true, Read::kMkg},
                      FailedRead{"RatchetChallenge", true, Read::kNewcomersChallenge},
                      FailedRead{"RatchetKeyPack", true, Read::kNewcomersKeyPack},
                      FailedRead{"RatchetThePassKeyPack", true, Read::kThePassKeyPack},
                      FailedRead{"RatchetThePassChallenge", true, Read::kThePassChallenge},
                      FailedRead{"LegacyMkg", false, Read::kMkg},
                      FailedRead{"LegacyChallenge", false, Read::kNewcomersChallenge},
                      FailedRead{"LegacyKeyPack", false, Read::kNewcomersKeyPack},
                      FailedRead{"LegacyThePassKeyPack", false, Read::kThePassKeyPack},
                      FailedRead{"LegacyThePassChallenge", false, Read::kThePassChallenge}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
