// A new meeting key generation reaching the list runner: the leader uses it
// at once and its list moves on to it; a follower holds it back until the
// leader's list announces it, shortening the switch delay by the time it
// waited. Then the media crypto schedules it, every registered media
// session gets its meeting-crypto message and the host hears of it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "client/meeting.pb.h"
#include "client/meeting_crypto.pb.h"
#include "core/protocol_constants.h"
#include "meeting/lpl_runner_env.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LplRunnerEnv;
using ::testing::Pair;
using testing::RecordingMediaCrypto;
using ::testing::SizeIs;

using Scheduled = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
// (session, generation, delay in ms) of one meeting-crypto message.
using SessionMessage = std::tuple<std::uint64_t, std::uint32_t, std::uint64_t>;

void Rotate(LplRunnerEnv& env, std::uint32_t generation, std::int64_t delay_ms) {
  env.runner->OnKeyRotation(env.worker_ctx, generation, std::chrono::milliseconds(delay_ms));
}

// The meeting-crypto messages the host was asked to hand to its sessions,
// each checked to carry the generation's key and the meeting's ids.
std::vector<SessionMessage> SessionMessages(LplRunnerEnv& env) {
  env.Pump();
  std::vector<SessionMessage> messages;
  for (const auto& call : env.app.log().Calls("SendMCMCryptoSessionMessage")) {
    const auto& sent = call.As<std::pair<std::uint64_t, std::string>>();
    client::MeetingCryptoMessage message;
    EXPECT_TRUE(message.ParseFromString(sent.second));
    const auto& mk = message.e2ee_mk();
    EXPECT_EQ(mk.key(), RecordingMediaCrypto::KeyOf(mk.generation()));
    EXPECT_EQ(mk.meeting_id(), env.desc.meeting_id);
    EXPECT_EQ(mk.meeting_uuid(), env.desc.meeting_uuid);
    messages.emplace_back(sent.first, mk.generation(), mk.delay_ms());
  }
  return messages;
}

// What the host was told through OnKeyRotation: (generation, delay).
Scheduled HostRotations(LplRunnerEnv& env) {
  env.Pump();
  Scheduled rotations;
  for (const auto& call : env.app.log().Calls("OnKeyRotation")) {
    rotations.push_back(call.As<std::pair<std::uint32_t, std::uint64_t>>());
  }
  return rotations;
}

std::size_t ReadyCalls(LplRunnerEnv& env) {
  env.Pump();
  return env.app.log().Calls("OnMeetingKeyReady").size();
}

bool FollowSomeLeader(LplRunnerEnv& env) {
  const DeviceKey key = DeviceKey::KeyGen();
  const MeetingParticipant leader{MeetingUserID{9}, 3, "hw-leader", ParticipantProfile{}};
  return env.Follow(LplRunnerEnv::EntryOf(leader, "user-2", key), key);
}

class LplKeyRotationTest : public ::testing::Test {
 protected:
  LplKeyRotationTest() { env.Start(); }

  void Rotate(std::uint32_t generation, std::int64_t delay_ms) {
    jexobase::Rotate(env, generation, delay_ms);
  }
  void Announce(std::uint32_t mk_seqno) { env.runner->AnnounceMkSeqno(env.worker_ctx, mk_seqno); }

  LplRunnerEnv env;
};

TEST_F(LplKeyRotationTest, TheLeaderSchedulesTellsEverySessionAndTheHostAtOnce) {
  ASSERT_TRUE(env.BecomeLeader());
  env.runner->InitiateMCMCryptoSession(env.worker_ctx, 5);
  env.runner->InitiateMCMCryptoSession(env.worker_ctx, 6);
  Rotate(256, 2000);
  Rotate(257, 0);

  EXPECT_THAT(env.media_crypto->scheduled(), ElementsAre(Pair(256u, 2000u), Pair(257u, 0u)));
  auto messages = SessionMessages(env);
  std::sort(messages.begin(), messages.end());
  EXPECT_THAT(messages, ElementsAre(SessionMessage{5, 256, 2000}, SessionMessage{5, 257, 0},
                                    SessionMessage{6, 256, 2000}, SessionMessage{6, 257, 0}));
  EXPECT_THAT(HostRotations(env), ElementsAre(Pair(256u, 2000u), Pair(257u, 0u)));
  EXPECT_EQ(ReadyCalls(env), 1u);
  EXPECT_EQ(env.runner->GetMkSeqno(), 257u);
  EXPECT_THAT(env.Logged("OnKeyRotation"), Contains("setting generation: 0x00000101"));
  // The list has not announced 257 yet: no rekey for a roster change.
  EXPECT_FALSE(env.runner->ShouldRekeyOnRosterChange(env.worker_ctx));
}

TEST_F(LplKeyRotationTest, TheLeaderIgnoresAGenerationItsListHasReached) {
  ASSERT_TRUE(env.BecomeLeader());
  Rotate(512, 0);
  Rotate(512, 0);
  Rotate(256, 0);
  EXPECT_THAT(env.media_crypto->scheduled(), ElementsAre(Pair(512u, 0u)));
  EXPECT_EQ(env.runner->GetMkSeqno(), 512u);
  EXPECT_EQ(env.CountLogged("OnKeyRotation",
                            "(check in-use) ignoring old generation, currently in use: 512"),
            2u);
  EXPECT_EQ(env.CountLogged("OnKeyRotation", "(leader) ignoring old generation"), 2u);
}

TEST_F(LplKeyRotationTest, AFollowerSwitchesOnceTheListAnnouncesTheGenerationWithTheDelayLeft) {
  ASSERT_TRUE(FollowSomeLeader(env));
  env.runner->InitiateMCMCryptoSession(env.worker_ctx, 5);
  Announce(4);
  Rotate(5, 1000);
  Rotate(6, 3000);
  EXPECT_THAT(env.media_crypto->scheduled(), IsEmpty());
  EXPECT_THAT(SessionMessages(env), IsEmpty());
  EXPECT_THAT(HostRotations(env), IsEmpty());
  EXPECT_THAT(env.Logged("OnKeyRotation"),
              Contains("queueing Jexo app key rotation callback: state: 4 gen: 5 size: 1"));
  EXPECT_EQ(env.runner->GetMkSeqno(), 4u);

  ASSERT_TRUE(env.AdvanceSeconds(2));
  Announce(6);
  // The list names 6 alone: 5, below it, reaches nobody, and 6 keeps the
  // delay it has left.
  EXPECT_THAT(env.media_crypto->scheduled(), ElementsAre(Pair(6u, 1000u)));
  EXPECT_THAT(SessionMessages(env), ElementsAre(SessionMessage{5, 6, 1000}));
  EXPECT_THAT(HostRotations(env), ElementsAre(Pair(6u, 1000u)));
  EXPECT_EQ(ReadyCalls(env), 1u);
  const auto released = env.Logged("notifyKeyGenerationFromHeartbeatLocked");
  EXPECT_THAT(released, Contains("hb_gen: 6 size: 2"));
  EXPECT_THAT(released, Contains("dropping gen 5, below the listed one"));
  EXPECT_THAT(released,
              Contains("sending notification: gen: 6 delay: 1000ms elapsed: 2000ms diff: 1000ms"));
  // The follower's list only moves with the leader's.
  EXPECT_FALSE(env.runner->ShouldRekeyOnRosterChange(env.worker_ctx));

  // Released once: a later announcement finds nothing held back.
  Announce(7);
  EXPECT_THAT(env.media_crypto->scheduled(), SizeIs(1));
}

// A box of the leader's replaced a seed held: the key in use, when it is
// of that seed, reaches the media crypto, every session and the host again
// at once; a key not released yet is read when it is, and one older than
// the key in use is not sent again.
TEST_F(LplKeyRotationTest, AFollowerSendsTheKeyInUseAgainWhenItsSeedIsReplaced) {
  struct Row {
    const char* name;
    bool leads;
    std::uint32_t replaced;
    bool sent_again;
  };
  for (const Row& row :
       {Row{"TheKeyInUse", false, 5, true}, Row{"AnOlderKey", false, 4, false},
        Row{"AKeyNotReleasedYet", false, 6, false}, Row{"OnTheLeader", true, 5, false}}) {
    SCOPED_TRACE(row.name);
    LplRunnerEnv fresh;
    fresh.Start();
    ASSERT_TRUE(row.leads ? fresh.BecomeLeader() : FollowSomeLeader(fresh));
    fresh.runner->InitiateMCMCryptoSession(fresh.worker_ctx, 5);
    for (std::uint32_t g : {4u, 5u, 6u}) jexobase::Rotate(fresh, g, 0);
    fresh.runner->AnnounceMkSeqno(fresh.worker_ctx, 5);
    const std::size_t before = HostRotations(fresh).size();
    fresh.runner->OnKeyReplaced(fresh.worker_ctx, row.replaced);
    const Scheduled rotations = HostRotations(fresh);
    ASSERT_EQ(rotations.size(), before + (row.sent_again ? 1 : 0));
    if (!row.sent_again) continue;
    EXPECT_EQ(rotations.back(), std::make_pair(5u, std::uint64_t{0}));
    EXPECT_EQ(SessionMessages(fresh).back(), (SessionMessage{5, 5, 0}));
    EXPECT_EQ(fresh.media_crypto->scheduled().back(), std::make_pair(5u, std::uint64_t{0}));
  }
}

// Each generation queued costs the host a rotation only when a list names
// it: those below the listed one are dropped, those above it wait.
TEST_F(LplKeyRotationTest, AListReleasesTheGenerationItNamesAndDropsThoseBelow) {
  ASSERT_TRUE(FollowSomeLeader(env));
  Rotate(7, 0);
  Rotate(5, 0);
  Rotate(6, 0);
  // Older than the generation in use, yet held back all the same.
  EXPECT_EQ(env.CountLogged("OnKeyRotation",
                            "(check in-use) ignoring old generation, currently "
                            "in use: 7"),
            2u);
  EXPECT_THAT(env.Logged("OnKeyRotation"),
              Contains("queueing Jexo app key rotation callback: state: 0 gen: 6 size: 3"));

  Announce(6);
  EXPECT_THAT(env.media_crypto->scheduled(), ElementsAre(Pair(6u, 0u)));
  EXPECT_THAT(env.Logged("notifyKeyGenerationFromHeartbeatLocked"),
              Contains("not notifying gen: 7"));

  Announce(7);
  EXPECT_THAT(env.media_crypto->scheduled(), ElementsAre(Pair(6u, 0u), Pair(7u, 0u)));
  EXPECT_THAT(HostRotations(env), ElementsAre(Pair(6u, 0u), Pair(7u, 0u)));
}

TEST_F(LplKeyRotationTest, AGenerationTheListAlreadyAnnouncedIsReleasedAtOnce) {
  ASSERT_TRUE(FollowSomeLeader(env));
  Announce(8);
  Rotate(8, 500);
  EXPECT_THAT(env.media_crypto->scheduled(), ElementsAre(Pair(8u, 500u)));
  EXPECT_THAT(HostRotations(env), ElementsAre(Pair(8u, 500u)));
}

// A follower holding a generation the list has not announced reads the
// store at each wake-up, looking for the announcement a lost notice kept
// from it; a stored heartbeat it refuses there counts no failure (the due
// pass judges the store as before), and one that holds nothing back reads
// nothing between due passes.
TEST_F(LplKeyRotationTest, AFollowerHoldingAKeyLooksAtTheStoreEachWakeUpAndCountsNoRefusalThere) {
  ASSERT_TRUE(FollowSomeLeader(env));
  client::LPLHeartbeat forged;
  forged.set_signature(std::string(64, '\x01'));
  forged.set_leader_key_pack_hash(std::string(32, '\x02'));
  forged.mutable_data()->set_counter(100);
  forged.mutable_data()->set_version(1);
  forged.mutable_data()->set_key_sequence(5);
  std::vector<std::uint8_t> stored{1};
  const std::string bytes = forged.SerializeAsString();
  stored.insert(stored.end(), bytes.begin(), bytes.end());
  env.app.PutValue(kMeetingValueHeartbeatKey, stored);
  const auto fails = [&] {
    return env.runner->Locked([](const lpl::State& state, const auto&) { return state.hb_fails; });
  };
  const auto refused = [&] {
    return env.CountLogged("lookForAnnouncementLocked", "stored heartbeat not taken");
  };

  Announce(4);
  ASSERT_TRUE(env.AdvanceSeconds(8));
  EXPECT_EQ(refused(), 0u) << "a follower holding nothing back looked";

  Rotate(5, 0);
  const std::int32_t fails_before = fails();
  ASSERT_TRUE(env.AdvanceSeconds(8));
  // The host answers the reads on its main thread.
  EXPECT_TRUE(env.pump.PumpUntil([&] { return refused() >= 3; }));
  // Four wake-ups, at most one of them a due pass.
  EXPECT_LE(fails() - fails_before, 1);
  EXPECT_THAT(env.media_crypto->scheduled(), IsEmpty());
}

// A follower of a ratcheting meeting on 0x200, whose leader steps the key
// twice in quick succession: each step the list names is released with the
// delay its rotation came with, whether the follower queued the first step
// or derives it from the list (its notice lost), and whatever a seat names
// meanwhile below the list ("mkg"): a step below the listed one changes
// nothing, neither the key in use nor the steps queued above it.
struct QueuedSteps {
  const char* name;
  // Rotations before the first list, then those after it, each (generation,
  // delay in ms); a delay of 0 stands for a step derived or forged.
  std::vector<std::pair<std::uint32_t, std::int64_t>> before_the_list;
  std::vector<std::pair<std::uint32_t, std::int64_t>> after_the_list;
  friend std::ostream& operator<<(std::ostream& os, const QueuedSteps& row) {
    return os << row.name;
  }
};

class LplKeyRotationQueuedStepsTest : public ::testing::TestWithParam<QueuedSteps> {
 protected:
  LplKeyRotationQueuedStepsTest() {
    env.flags.ratchet.setForTest(true);
    env.Start();
  }

  // From the follower on 0x200 on: the row's rotations and lists, and what
  // the host was told of them.
  Scheduled StepsFromTheKey() {
    const std::size_t before = HostRotations(env).size();
    for (const auto& [generation, delay] : GetParam().before_the_list) {
      Rotate(env, generation, delay);
    }
    env.runner->AnnounceMkSeqno(env.worker_ctx, 0x203);
    for (const auto& [generation, delay] : GetParam().after_the_list) {
      Rotate(env, generation, delay);
    }
    // The leader writes its list again at its next pass.
    env.runner->AnnounceMkSeqno(env.worker_ctx, 0x203);
    env.runner->AnnounceMkSeqno(env.worker_ctx, 0x204);
    Scheduled rotations = HostRotations(env);
    rotations.erase(rotations.begin(), rotations.begin() + static_cast<std::ptrdiff_t>(before));
    return rotations;
  }

  LplRunnerEnv env;
};

TEST_P(LplKeyRotationQueuedStepsTest, EachListedStepIsReleasedWithItsOwnDelay) {
  ASSERT_TRUE(FollowSomeLeader(env));
  Rotate(env, 0x200, 0);
  env.runner->AnnounceMkSeqno(env.worker_ctx, 0x200);
  EXPECT_THAT(StepsFromTheKey(), ElementsAre(Pair(0x203u, 0u), Pair(0x204u, 500u)));
  EXPECT_THAT(HostRotations(env).front(), Pair(0x200u, 0u));
}

// The same steps reaching a former leader that made keys up to 0x300 in its
// lead, once it followed its successor back to the successor's own 0x200:
// the successor's steps sit below the keys made here, where only a list of
// the successor's releases them, and a seat's steps there are as bounded.
TEST_P(LplKeyRotationQueuedStepsTest,
       AFormerLeaderReleasesEachOfItsSuccessorsStepsWithItsOwnDelay) {
  ASSERT_TRUE(env.BecomeLeader());
  for (const std::uint32_t own : {0x100u, 0x200u, 0x300u}) Rotate(env, own, 0);
  ASSERT_TRUE(FollowSomeLeader(env));
  Rotate(env, 0x200, 0);
  ASSERT_TRUE(env.runner->OnLeadersSeed(env.worker_ctx, 0x200, false));
  env.runner->AnnounceMkSeqno(env.worker_ctx, 0x200);
  ASSERT_THAT(HostRotations(env).back(), Pair(0x200u, 0u));
  EXPECT_THAT(StepsFromTheKey(), ElementsAre(Pair(0x203u, 0u), Pair(0x204u, 500u)));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LplKeyRotationQueuedStepsTest,
    ::testing::Values(
        QueuedSteps{"BothQueued", {{0x203, 0}, {0x204, 500}}, {}},
        QueuedSteps{"TheFirstDerivedFromTheList", {{0x204, 500}}, {{0x203, 0}}},
        QueuedSteps{"ASeatsStepBelowTheList", {{0x204, 500}}, {{0x202, 0}, {0x203, 0}}},
        QueuedSteps{"ASeatsStepsBelowTheListAndOfTheKeyBefore",
                    {{0x204, 500}},
                    {{0x201, 0}, {0x1F0, 0}, {0x202, 0}, {0x203, 0}}},
        QueuedSteps{"ASeatsStepsAboveWithinTheWindow",
                    {{0x204, 500}, {0x210, 0}, {0x220, 0}},
                    {{0x203, 0}}},
        QueuedSteps{"ASeatsStepsAboveFillingTheWindowAfterTheLeaders",
                    {{0x204, 500}, {0x205, 0}, {0x206, 0}, {0x207, 0}, {0x208, 0}},
                    {{0x203, 0}}},
        QueuedSteps{"ASeatsStepsFarAboveFillingTheWindowAfterTheLeaders",
                    {{0x204, 500}, {0x230, 0}, {0x240, 0}, {0x250, 0}, {0x260, 0}},
                    {{0x203, 0}}},
        QueuedSteps{"ASeatsStepsFillingTheWindowBeforeAndAfterTheLeaders",
                    {{0x230, 0}, {0x240, 0}, {0x204, 500}, {0x250, 0}, {0x260, 0}, {0x270, 0}},
                    {{0x203, 0}}},
        QueuedSteps{"ASeatsStepsFillingTheWindowBelowAndAboveTheLeaders",
                    {{0x204, 500}, {0x201, 0}, {0x202, 0}, {0x205, 0}, {0x206, 0}},
                    {{0x203, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A key the media crypto could not have yet (a ratchet step announced before
// the seed that derives it arrived) is no key in use: the rotation that comes
// with the key still switches the media to it.
TEST(LplKeyRotationMissingKeyTest, TheRotationThatBringsTheKeyStillSwitches) {
  enum class Role { kLeader, kFollowerAnnouncedBefore, kFollowerAnnouncedBetween };
  struct Case {
    const char* name;
    Role role;
  };
  const Case cases[] = {
      {"leader", Role::kLeader},
      {"follower, list announced it before", Role::kFollowerAnnouncedBefore},
      {"follower, list announced it in between", Role::kFollowerAnnouncedBetween},
  };
  constexpr std::uint32_t kGeneration = 257;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LplRunnerEnv env;
    env.Start();
    if (c.role == Role::kLeader) {
      ASSERT_TRUE(env.BecomeLeader());
    } else {
      ASSERT_TRUE(FollowSomeLeader(env));
    }
    if (c.role == Role::kFollowerAnnouncedBefore) {
      env.runner->AnnounceMkSeqno(env.worker_ctx, kGeneration);
    }
    env.runner->InitiateMCMCryptoSession(env.worker_ctx, 5);
    env.media_crypto->SetKeyMissing(kGeneration);
    Rotate(env, kGeneration, 0);
    if (c.role == Role::kFollowerAnnouncedBetween) {
      env.runner->AnnounceMkSeqno(env.worker_ctx, kGeneration);
    }
    EXPECT_THAT(SessionMessages(env), IsEmpty());
    EXPECT_THAT(HostRotations(env), IsEmpty());
    EXPECT_EQ(ReadyCalls(env), 0u);
    EXPECT_THAT(
        env.Logged("notifyKeyRotation"),
        Contains("failed to notify Jexo app about key rotation: no key for the generation"));
    if (c.role == Role::kLeader) {
      // Nor does the leader's list announce a key it could not use.
      EXPECT_EQ(env.runner->GetMkSeqno(), 0u);
    }

    env.media_crypto->SetKeyMissing(std::nullopt);
    Rotate(env, kGeneration, 0);
    EXPECT_THAT(SessionMessages(env), ElementsAre(SessionMessage{5, kGeneration, 0}));
    EXPECT_THAT(HostRotations(env), ElementsAre(Pair(kGeneration, 0u)));
    EXPECT_EQ(ReadyCalls(env), 1u);
    EXPECT_EQ(env.runner->GetMkSeqno(), kGeneration);
  }
}

TEST_F(LplKeyRotationTest, ANegativeDelayReachesNobody) {
  ASSERT_TRUE(env.BecomeLeader());
  env.runner->InitiateMCMCryptoSession(env.worker_ctx, 5);
  Rotate(256, -1);
  EXPECT_THAT(env.media_crypto->scheduled(), IsEmpty());
  EXPECT_THAT(SessionMessages(env), IsEmpty());
  EXPECT_THAT(HostRotations(env), IsEmpty());
  EXPECT_EQ(ReadyCalls(env), 0u);
  EXPECT_THAT(env.Logged("notifyKeyRotation"),
              Contains(HasSubstr("failed to notify Jexo app about key rotation: ")));
  EXPECT_EQ(env.runner->GetMkSeqno(), 0u);
}

TEST_F(LplKeyRotationTest, ASessionRegisteredLateGetsEveryKeyInOrder) {
  ASSERT_TRUE(env.BecomeLeader());
  Rotate(1, 0);
  Rotate(2, 0);
  Rotate(3, 0);
  env.runner->InitiateMCMCryptoSession(env.worker_ctx, 9);
  EXPECT_THAT(SessionMessages(env), ElementsAre(SessionMessage{9, 1, 0}, SessionMessage{9, 2, 0},
                                                SessionMessage{9, 3, 0}));
  env.runner->EndMCMCryptoSession(env.worker_ctx, 9);
  Rotate(4, 0);
  EXPECT_THAT(SessionMessages(env), SizeIs(3));
}

TEST_F(LplKeyRotationTest, TheLeadersRotationExecutesDeparturesQueuedBeforeIt) {
  ASSERT_TRUE(env.BecomeLeader());
  const DeviceKey key = DeviceKey::KeyGen();
  const auto bo = LplRunnerEnv::EntryOf(
      MeetingParticipant{MeetingUserID{4}, 11, "hw-bo", ParticipantProfile{}}, "user-bo", key);
  env.runner->Locked([&](lpl::State& state, const std::shared_ptr<lpl::State>&) {
    state.addKeyedParticipant(bo, nullptr);
    return 0;
  });
  env.runner->RemoveParticipant(env.worker_ctx, bo, ParticipantLeftReason_Left);
  Rotate(256, 0);
  EXPECT_FALSE(env.runner->IsQueuedForRemoval(env.worker_ctx, bo.get_participant()));
  EXPECT_TRUE(env.runner->Locked([&](lpl::State&, const std::shared_ptr<lpl::State>& next) {
    return next && next->isLeft(bo);
  }));
}

// This device follows a new leader, `leader_id`.
bool FollowLeader(LplRunnerEnv& env, std::uint8_t leader_id) {
  const DeviceKey key = DeviceKey::KeyGen();
  const MeetingParticipant leader{MeetingUserID{leader_id}, 3, "hw-leader", ParticipantProfile{}};
  return env.Follow(LplRunnerEnv::EntryOf(leader, "user-" + std::to_string(leader_id), key), key);
}

// A follower's move back, by a box alone, to the key the lead that ended
// took over from: sound only while nobody departed since that key was
// listed. The lead before (A) listed a departure whose key it never made;
// its successor (B) went on from a list before it, listed it again and
// made a key of its own; as the lead moves on to C, a seat replays a box
// of A's key, which the departed holds.
TEST(LplKeyRotationMoveBackTest, ABoxOfTheKeyTheLeadTookOverFromMovesNobodyBackPastADeparture) {
  // What a list applied here names: its key and its departures.
  struct Listed {
    std::uint32_t key;
    std::uint32_t departures;
  };
  struct Case {
    const char* name;
    std::vector<Listed> by_the_lead_before;
    std::vector<Listed> by_the_successor;
    bool moves_back;
  };
  const Case cases[] = {
      {"nobody departed", {{0x100, 0}}, {{0x100, 0}, {0x200, 0}}, true},
      {"the successor lists the departure again later",
       {{0x100, 0}, {0x100, 1}},
       {{0x100, 0}, {0x100, 1}, {0x200, 1}},
       false},
      {"the successor's first list names the departure again",
       {{0x100, 0}, {0x100, 1}},
       {{0x100, 1}, {0x200, 1}},
       false},
      {"the successor lists the departure alone", {{0x100, 0}}, {{0x100, 1}, {0x200, 1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LplRunnerEnv env;
    env.Start();
    const auto apply = [&](const std::vector<Listed>& lists) {
      for (const Listed& listed : lists) {
        env.runner->Locked([&](lpl::State& state, const std::shared_ptr<lpl::State>&) {
          state.left_count = listed.departures;
          return 0;
        });
        env.runner->AnnounceMkSeqno(env.worker_ctx, listed.key);
      }
    };
    // The key of the lead before A, which this device joined on.
    env.runner->Locked([](lpl::State& state, const std::shared_ptr<lpl::State>&) {
      state.mk_seqno = 0x100;
      return 0;
    });
    ASSERT_TRUE(FollowLeader(env, 9));
    apply(c.by_the_lead_before);
    ASSERT_TRUE(FollowLeader(env, 10));
    apply(c.by_the_successor);
    ASSERT_TRUE(FollowLeader(env, 11));
    EXPECT_EQ(env.runner->OnLeadersSeed(env.worker_ctx, 0x100, true), c.moves_back);
  }
}

// The same move back where this device led before the successor: it made
// a key, boxed it to everybody, and heard of a departure before the key was
// in use, so its next list names the departure with no new key; the
// successor's host lost that list, so it lists the departure again and
// makes its own key. A box of the key this device made holds the departed.
TEST(LplKeyRotationMoveBackTest, ABoxOfTheKeyThisDeviceMadeMovesNobodyBackPastADeparture) {
  struct Case {
    const char* name;
    bool departs;
    bool moves_back;
  };
  const Case cases[] = {
      {"nobody departed", false, true},
      {"a departure listed after the key", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LplRunnerEnv env;
    env.Start(env.KeyPacks());
    ASSERT_TRUE(env.BecomeLeader());
    const DeviceKey key = DeviceKey::KeyGen();
    const ParticipantInfoUser bo = env.KeyedEntryOf(
        MeetingParticipant{MeetingUserID{4}, 11, "hw-bo", ParticipantProfile{}}, "user-bo", key);
    env.runner->AddKeyedParticipant(env.worker_ctx, bo);
    if (c.departs) env.runner->HearDeparture(bo.get_participant());
    Rotate(env, 0x200, 0);
    ASSERT_TRUE(env.AdvanceSeconds(4));
    if (c.departs) {
      env.runner->RemoveParticipant(env.worker_ctx, bo, ParticipantLeftReason_Left);
      ASSERT_TRUE(env.AdvanceSeconds(4));
    }
    // Each list went out as its heartbeat; the last named the departure.
    ASSERT_THAT(env.Logged("onHeartbeatException"), IsEmpty());
    ASSERT_EQ(env.CountLogged("broadcast", "broadcasting heartbeat"), c.departs ? 3u : 2u);
    ASSERT_EQ(env.runner->Locked([](const lpl::State& state, const std::shared_ptr<lpl::State>&) {
      return state.left_count;
    }),
              c.departs ? 1u : 0u);
    ASSERT_TRUE(FollowLeader(env, 10));
    // The successor's lists: the departure again, then its own key, which
    // the media crypto follows.
    env.runner->AnnounceMkSeqno(env.worker_ctx, 0x200);
    Rotate(env, 0x300, 0);
    env.runner->AnnounceMkSeqno(env.worker_ctx, 0x300);
    ASSERT_TRUE(FollowLeader(env, 11));
    EXPECT_EQ(env.runner->OnLeadersSeed(env.worker_ctx, 0x200, true), c.moves_back);
  }
}

}  // namespace
}  // namespace jexobase
