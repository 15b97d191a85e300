// The list runner's membership: who is admitted to the next list, the
// removal queue that waits for the meeting key to move on, profile updates
// and the membership queries.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/internal_error.h"
#include "meeting/lpl_runner_env.h"
#include "support/internal_error_matchers.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LplRunnerEnv;
using ::testing::SizeIs;
using testing_util::ThrowsInternalError;

// Checks the list runner's membership rules by editing its published and next lists under the
// runner's lock, calling the runner and reading back what changed. Most cases put bo and a master
// key number, mk_seqno, straight into the published list. They then add, remove or update a
// participant and look at a copy of the next list, the removal queue, the log or the thrown error.
// Moving mk_seqno by hand stands for a new meeting key, which is what lets a queued departure go
// through.
class LplMembershipTest : public ::testing::Test {
 protected:
  LplMembershipTest() { env.Start(); }

  // Changes the runner's lists under its lock.
  template <typename Edit>
  void Change(Edit change) {
    // Locked hands back what its callback returns, as Next relies on; the 0 here is only a filler
    // value. The callback may edit the next list but gets its pointer as const, so it cannot
    // create or replace that list.
    env.runner->Locked([&](lpl::State& state, const std::shared_ptr<lpl::State>& next) {
      change(state, next);
      return 0;
    });
  }

  // Returns null while the runner has no next list. Otherwise the copy is made under the lock, so
  // a test can read it afterwards, but changes the runner makes later do not show in it.
  std::shared_ptr<lpl::State> Next() {
    return env.runner->Locked([](lpl::State&, const std::shared_ptr<lpl::State>& next) {
      return next ? std::make_shared<lpl::State>(*next) : nullptr;
    });
  }

  // Uses the worker context because the runner refuses membership changes from the main one.
  void Add(const ParticipantInfoUser& user) {
    env.runner->AddKeyedParticipant(env.worker_ctx, user);
  }

  // bo, keyed, departs for `reason`, and then `later` other users the same
  // way, as the leader's published and next lists record them.
  void DepartsBeforeOthers(ParticipantLeftReason reason, std::uint32_t later) {
    // bo's departure has to be carried out first. It makes the next list that the loop below
    // writes to, and it makes bo the oldest entry, the one a bounded list would drop first.
    Change([&](lpl::State& state, const std::shared_ptr<lpl::State>&) {
      state.addKeyedParticipant(bo, nullptr);
      state.mk_seqno = 5;
    });
    // Heard at key 5 and queued at key 6, so RemoveParticipant carries the departure out itself
    // and no drain is needed.
    env.runner->HearDeparture(bo.get_participant());
    Change([](lpl::State& state, const std::shared_ptr<lpl::State>&) { state.mk_seqno = 6; });
    env.runner->RemoveParticipant(env.worker_ctx, bo, reason);
    Change([&](lpl::State& state, const std::shared_ptr<lpl::State>& next) {
      for (std::uint32_t i = 0; i < later; ++i) {
        // Ids start at 1000 to stay clear of the small ones the tests use, and each leaver has its
        // own user id and key, so no two entries merge.
        next->removeParticipant(
            LplRunnerEnv::EntryOf(Device(1000 + i, "hw-" + std::to_string(i)),
                                  "user-" + std::to_string(i), DeviceKey::KeyGen()),
            reason, nullptr);
      }
      // Publishes the result by copying it over the current list. The next list stays in place, so
      // Next() still shows the same departures.
      state = *next;
    });
  }

  static MeetingParticipant Device(std::uint64_t unique_id, const std::string& hardware_id) {
    // The meeting user id keeps just the low byte of unique_id: 11 stays 11, while 1000 becomes
    // 232 and 1035 becomes 11 again. Devices that share this byte still differ in unique_id.
    return MeetingParticipant{MeetingUserID{4, static_cast<std::uint8_t>(unique_id)}, unique_id,
                              hardware_id, ParticipantProfile{"bo", 0}};
  }

  // Must be declared before bo, whose initializer uses it, since members are built in declaration
  // order. It is kept as a member so that tests can make further entries under the same key.
  DeviceKey bo_key = DeviceKey::KeyGen();
  ParticipantInfoUser bo = LplRunnerEnv::EntryOf(Device(11, "hw-bo"), "user-bo", bo_key);
  // Same user id as bo, but another attendance, hardware id and device key.
  ParticipantInfoUser bo_phone =
      LplRunnerEnv::EntryOf(Device(12, "hw-bo-phone"), "user-bo", DeviceKey::KeyGen());
  LplRunnerEnv env;
};

TEST_F(LplMembershipTest, AKickedUserIsRefusedFromEveryDevice) {
  for (bool kicked_in_next : {false, true}) {
    SCOPED_TRACE(kicked_in_next ? "kick still pending" : "kick published");
    // Each round gets its own runner, so the kick published in the first cannot cause the refusal
    // expected in the second.
    LplRunnerEnv fresh;
    fresh.Start();
    fresh.runner->Locked([&](lpl::State& state, const std::shared_ptr<lpl::State>&) {
      if (!kicked_in_next) state.kickParticipant(bo, nullptr);
      return 0;
    });
    if (kicked_in_next) {
      // The kick still waits in the next list.
      fresh.runner->Locked([](lpl::State& state, const std::shared_ptr<lpl::State>&) {
        // The removal is queued at key 1 and drained at key 2. Without the step to 2 the drain
        // would skip it and the next list would hold no kick.
        state.mk_seqno = 1;
        return 0;
      });
      fresh.runner->RemoveParticipant(fresh.worker_ctx, bo, ParticipantLeftReason_Removed);
      fresh.runner->Locked([](lpl::State& state, const std::shared_ptr<lpl::State>&) {
        state.mk_seqno = 2;
        return 0;
      });
      fresh.runner->DrainRemovalQueue(fresh.worker_ctx);
    }
    // Only bo was kicked. bo_phone shares nothing but the user id that could tie it to the kick,
    // so its refusal shows that the match is by user.
    for (const auto& device : {bo, bo_phone}) {
      EXPECT_THAT(
          [&] { fresh.runner->AddKeyedParticipant(fresh.worker_ctx, device); },
          ThrowsInternalError<InternalError>(7004, 0, "Kicked user rejected from meeting."));
    }
    // The listener hears of each refused device once, in the order they tried.
    EXPECT_THAT(fresh.listener.rejected(),
                ElementsAre(bo.get_participant(), bo_phone.get_participant()));
    EXPECT_THAT(fresh.runner->GetKeyedParticipants(), IsEmpty());
  }
}

TEST_F(LplMembershipTest, ALockedMeetingAdmitsKnownParticipantsOnly) {
  Change([&](lpl::State& state, const std::shared_ptr<lpl::State>&) {
    state.addKeyedParticipant(bo, nullptr);
    state.is_locked = true;
  });
  Add(bo);
  // The count is 0 although bo is keyed in the published list, so the next list does not start out
  // as a full copy of it. Reading through Next() also relies on Add having made a next list even
  // when it keys nobody.
  EXPECT_EQ(Next()->participant_size(), 0u) << "a participant already keyed changes nothing";

  // The newcomer has its own unique id, hardware id and user id and shares bo's device key, so the
  // key is what gets it past the lock. The stranger differs in the key as well.
  const auto newcomer = LplRunnerEnv::EntryOf(Device(20, "hw-new"), "user-new", bo_key);
  const auto stranger =
      LplRunnerEnv::EntryOf(Device(21, "hw-stranger"), "user-stranger", DeviceKey::KeyGen());
  // The same device under a new attendance number is known.
  Add(newcomer);
  EXPECT_TRUE(Next()->isKeyed(newcomer));
  // Tried twice to show that a refusal is not remembered in a way that silences the next one: both
  // attempts throw and both are posted.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_THAT([&] { Add(stranger); },
                ThrowsInternalError<InternalError>(
                    7004, 0, "Meeting locked policy violated, new participant rejected."));
  }
  env.Pump();
  const auto posts = env.app.DirectPosts();
  // Exactly two posts also means that admitting bo and the newcomer posted nothing.
  ASSERT_THAT(posts, SizeIs(2)) << "one lock rejection per attempt";
  EXPECT_EQ(posts[0].item.category, "mlr");
  EXPECT_EQ(posts[0].target, stranger.get_participant());
  EXPECT_FALSE(Next()->isKeyed(stranger));
}

TEST_F(LplMembershipTest, AdmissionKeysInTheNextListAndRecordsTheUser) {
  Add(bo);
  // The second admission must leave the single entry as it is, not add another.
  Add(bo);
  const auto next = Next();
  ASSERT_NE(next, nullptr);
  EXPECT_THAT(std::vector<ParticipantInfoUser>(next->keyed.begin(), next->keyed.end()), SizeIs(1));
  EXPECT_THAT(env.runner->GetKeyedParticipants(), IsEmpty()) << "published only by a broadcast";
  // The user id can be looked up as soon as the participant is admitted, before any list with it
  // is published.
  EXPECT_EQ(env.runner->UIDForParticipant(env.worker_ctx, bo.get_participant()), UserID("user-bo"));
}

TEST_F(LplMembershipTest, ADepartureWaitsUntilTheKeyHasMovedOn) {
  Change([&](lpl::State& state, const std::shared_ptr<lpl::State>&) {
    state.addKeyedParticipant(bo, nullptr);
    state.mk_seqno = 5;
  });
  // Queued while the key number is 5, so the drain that follows, still at 5, has to leave it
  // waiting.
  env.runner->RemoveParticipant(env.worker_ctx, bo, ParticipantLeftReason_Left);
  env.runner->DrainRemovalQueue(env.worker_ctx);
  EXPECT_TRUE(env.runner->IsQueuedForRemoval(env.worker_ctx, bo.get_participant()));
  // A skipped removal must not create a next list, as there is no change to record.
  EXPECT_EQ(Next(), nullptr);
  EXPECT_THAT(env.Logged("drainRemovalQueueLocked"),
              ::testing::Contains(HasSubstr("skipping remove: user: ")));

  // The queue's times come from the runner's clock.
  ASSERT_TRUE(env.AdvanceSeconds(4));
  // Key 6 is past the 5 noted at queueing, so the same drain now moves bo to the left list. The
  // clock was advanced 4 seconds in between, which gives the 4000ms in the log.
  Change([](lpl::State& state, const std::shared_ptr<lpl::State>&) { state.mk_seqno = 6; });
  env.runner->DrainRemovalQueue(env.worker_ctx);
  EXPECT_FALSE(env.runner->IsQueuedForRemoval(env.worker_ctx, bo.get_participant()));
  EXPECT_TRUE(Next()->isLeft(bo));
  EXPECT_THAT(env.Logged("drainRemovalQueueLocked"),
              ::testing::Contains(HasSubstr(" delayed: 4000ms")));
}

struct DrainCase {
  const char* name;
  ParticipantLeftReason reason;
  bool already_done;  // kicked (reason 0) or left (reason 1) in the published list
  // Whether the next list is expected to mark bo as kicked; false when the published list already
  // does.
  bool kicked;
  // The same expectation for the left mark.
  bool left;
};

class LplDrainTest : public LplMembershipTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(LplDrainTest, AnExecutedDepartureFollowsItsReason) {
  const DrainCase& c = GetParam();
  Change([&](lpl::State& state, const std::shared_ptr<lpl::State>&) {
    state.addKeyedParticipant(bo, nullptr);
    if (c.already_done) state.removeParticipant(bo, c.reason, nullptr);
  });
  // Queued at the initial key number 0, so setting it to 1 is enough for the drain to act.
  env.runner->RemoveParticipant(env.worker_ctx, bo, c.reason);
  Change([](lpl::State& state, const std::shared_ptr<lpl::State>&) { state.mk_seqno = 1; });
  env.runner->DrainRemovalQueue(env.worker_ctx);
  EXPECT_FALSE(env.runner->IsQueuedForRemoval(env.worker_ctx, bo.get_participant()));
  const auto next = Next();
  // The next list may be null when the departure changed nothing, and that counts as no mark. In
  // AlreadyLeft, for instance, bo leaves the queue but neither flag may appear in the next list.
  EXPECT_EQ(next && next->isKicked(bo), c.kicked);
  EXPECT_EQ(next && next->isLeft(bo), c.left);
}

// The value 2 is neither the kick nor the leave reason: such a departure still leaves the queue
// but marks nothing.
INSTANTIATE_TEST_SUITE_P(
    Reasons, LplDrainTest,
    ::testing::Values(DrainCase{"Kicked", ParticipantLeftReason_Removed, false, true, false},
                      DrainCase{"Left", ParticipantLeftReason_Left, false, false, true},
                      DrainCase{"AlreadyKicked", ParticipantLeftReason_Removed, true, false, false},
                      DrainCase{"AlreadyLeft", ParticipantLeftReason_Left, true, false, false},
                      DrainCase{"OtherReason", static_cast<ParticipantLeftReason>(2), false, false,
                                false}),
    [](const ::testing::TestParamInfo<DrainCase>& info) { return std::string(info.param.name); });

// The host's report of a departure is heard on the thread that reports it,
// before the worker queues it: from then on the list admits the
// participant to nothing, and a key made since counts as the key that
// removes it, so the queued departure takes effect at once.
class LplHeardDepartureTest : public LplMembershipTest,
                              public ::testing::WithParamInterface<ParticipantLeftReason> {};

TEST_P(LplHeardDepartureTest, IsRefusedAtOnceAndNeedsNoLaterKey) {
  const bool kick = GetParam() == ParticipantLeftReason_Removed;
  Change([&](lpl::State& state, const std::shared_ptr<lpl::State>&) {
    state.addKeyedParticipant(bo, nullptr);
    state.mk_seqno = 5;
  });
  // Must come before the key moves to 6. The departure is then dated at key 5, so 6 already counts
  // as the later key although RemoveParticipant is called after it.
  env.runner->HearDeparture(bo.get_participant());
  EXPECT_THAT([&] { env.runner->CheckAdmission(env.worker_ctx, bo); },
              ThrowsInternalError<InternalError>(7004, 0, "Participant is leaving, not keyed."));
  EXPECT_THAT([&] { Add(bo); },
              ThrowsInternalError<InternalError>(7004, 0, "Participant is leaving, not keyed."));

  Change([](lpl::State& state, const std::shared_ptr<lpl::State>&) { state.mk_seqno = 6; });
  env.runner->RemoveParticipant(env.worker_ctx, bo, GetParam());
  // No drain was called, so RemoveParticipant itself must have carried the departure out.
  EXPECT_FALSE(env.runner->IsQueuedForRemoval(env.worker_ctx, bo.get_participant()));
  const auto next = Next();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->isKicked(bo), kick);
  EXPECT_EQ(next->isLeft(bo), !kick);
  // A leaver's lasting refusal depends on the pack it comes back with, which
  // LplLeftPackBeyondTheBoundTest covers.
  if (kick) {
    EXPECT_TRUE(env.runner->RefusedForGood(bo));
  }
}

INSTANTIATE_TEST_SUITE_P(Reasons, LplHeardDepartureTest,
                         ::testing::Values(ParticipantLeftReason_Removed,
                                           ParticipantLeftReason_Left),
                         [](const auto& info) {
                           return std::string(
                               info.param == ParticipantLeftReason_Removed ? "Kick" : "Leave");
                         });

TEST_F(LplMembershipTest, ADepartureByKeyQueuesTheListedEntry) {
  Change([&](lpl::State& state, const std::shared_ptr<lpl::State>&) {
    state.addKeyedParticipant(bo, nullptr);
    // bo is removed before the lookup, so its map key has to be found for a departed entry too.
    state.removeParticipant(bo, nullptr);
  });
  env.runner->RemoveParticipantByMapKey(env.worker_ctx, bo.ToMapKey(), ParticipantLeftReason_Left);
  EXPECT_TRUE(env.runner->IsQueuedForRemoval(env.worker_ctx, bo.get_participant()));

  // bo_phone is in no list. An unknown key is logged and ignored: nothing is queued and nothing is
  // thrown.
  env.runner->RemoveParticipantByMapKey(env.worker_ctx, bo_phone.ToMapKey(),
                                        ParticipantLeftReason_Left);
  EXPECT_FALSE(env.runner->IsQueuedForRemoval(env.worker_ctx, bo_phone.get_participant()));
  EXPECT_THAT(env.Logged("removeParticipant"), ::testing::Contains(HasSubstr("unknown map_key: ")));
}

// bo leaves with its key pack, and later leavers push its entry off the
// left list's bound. Carried again, the pack bo left with is still no new
// join, however many left after it; bo rejoining, with a pack of its own,
// is.
struct LaterLeavers {
  const char* name;
  // Counted against lpl::State::kDefaultCapacity: below it bo stays listed, at it bo is pushed
  // off.
  std::uint32_t later_leavers;
  bool rejoins;
};

class LplLeftPackBeyondTheBoundTest : public LplMembershipTest,
                                      public ::testing::WithParamInterface<LaterLeavers> {};

TEST_P(LplLeftPackBeyondTheBoundTest, IsNoNewJoinOnceItsEntryLeftTheList) {
  const LaterLeavers& row = GetParam();
  DepartsBeforeOthers(ParticipantLeftReason_Left, row.later_leavers);
  // Confirms the setup before the real check. With 3 later leavers bo is still listed; with
  // kDefaultCapacity of them there is one entry too many, and bo, the oldest, is gone.
  ASSERT_EQ(Next()->isLeft(bo), row.later_leavers < lpl::State::kDefaultCapacity);

  // The rejoining entry has attendance 13 but the same hardware id, user id and device key as
  // before, so none of those three may be what the refusal matches.
  const ParticipantInfoUser comes =
      row.rejoins ? LplRunnerEnv::EntryOf(Device(13, "hw-bo"), "user-bo", bo_key) : bo;
  if (row.rejoins) {
    EXPECT_FALSE(env.runner->RefusedForGood(comes));
    return;
  }
  EXPECT_TRUE(env.runner->RefusedForGood(comes));
  EXPECT_THAT([&] { env.runner->CheckAdmission(env.worker_ctx, comes); },
              ThrowsInternalError<InternalError>(
                  7004, 0, "Participant left with this key pack, not keyed again."));
}

INSTANTIATE_TEST_SUITE_P(Bound, LplLeftPackBeyondTheBoundTest,
                         ::testing::Values(LaterLeavers{"StillListed", 3, false},
                                           LaterLeavers{"PushedOffTheList",
                                                        lpl::State::kDefaultCapacity, false},
                                           LaterLeavers{"PushedOffTheListAndRejoining",
                                                        lpl::State::kDefaultCapacity, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// bo is kicked, and many are kicked after it. A kick is kept by user id,
// and the list never lets it go: bo coming back on a new attendance, with a
// pack of its own, is refused however many were kicked after it.
class LplKickBeyondTheBoundTest : public LplMembershipTest,
                                  public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(LplKickBeyondTheBoundTest, StillRefusesTheKickedUser) {
  DepartsBeforeOthers(ParticipantLeftReason_Removed, GetParam());
  // Unlike the left list, the kick must still be here after kDefaultCapacity further kicks.
  ASSERT_TRUE(Next()->isKicked(bo));

  // A new attendance and a new device key, so the entry's earlier pack cannot be the reason for
  // the refusal.
  EXPECT_TRUE(env.runner->RefusedForGood(
      LplRunnerEnv::EntryOf(Device(13, "hw-bo"), "user-bo", DeviceKey::KeyGen())));
}

INSTANTIATE_TEST_SUITE_P(Bound, LplKickBeyondTheBoundTest,
                         ::testing::Values(3, lpl::State::kDefaultCapacity), [](const auto& info) {
                           // Test names must be unique within a suite, so this relies on
                           // kDefaultCapacity being greater than 3.
                           return info.param < lpl::State::kDefaultCapacity ? "FewKicksAfter"
                                                                            : "ManyKicksAfter";
                         });

TEST_F(LplMembershipTest, ProfileUpdatesReachTheNextList) {
  // bo is put among those who left and the local participant among the keyed, so both places are
  // covered by the updates.
  Change([&](lpl::State& state, const std::shared_ptr<lpl::State>&) {
    state.addKeyedParticipant(bo, nullptr);
    state.removeParticipant(bo, nullptr);
    state.addKeyedParticipant(env.MeEntry(), nullptr);
  });
  auto renamed = bo;
  // Only the profile changes. The ids and the hardware id are kept so that the entry is still
  // found under bo's map key.
  renamed.set_participant(MeetingParticipant{bo.get_participant().meeting_user_id,
                                             bo.get_participant().unique_id, bo.get_device_id(),
                                             ParticipantProfile{"Bo", 1}});
  env.runner->OnParticipantProfileUpdate(env.worker_ctx, renamed);
  auto me = env.MeEntry();
  me.set_participant(MeetingParticipant{env.me.meeting_user_id, env.me.unique_id,
                                        env.me.hardware_id, ParticipantProfile{"Me!", 0}});
  env.runner->OnParticipantProfileUpdate(env.worker_ctx, me);

  const auto next = Next();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->left.find(bo.ToMapKey())->get_participant().profile.user_name, "Bo");
  EXPECT_EQ(next->keyed.find(me.ToMapKey())->get_participant().profile.user_name, "Me!");
  // bo_phone was never listed, so there is no entry to update and the call throws instead of
  // adding one.
  EXPECT_THAT([&] { env.runner->OnParticipantProfileUpdate(env.worker_ctx, bo_phone); },
              ThrowsInternalError<InternalError>(
                  2, 0, "OnParticipantProfileUpdate: participant not found"));
}

TEST_F(LplMembershipTest, QueriesAnswerFromThePublishedList) {
  EXPECT_THAT(env.runner->GetKeyedParticipants(), IsEmpty());
  EXPECT_EQ(env.runner->GetMkSeqno(), 0u);
  Change([&](lpl::State& state, const std::shared_ptr<lpl::State>&) {
    state.addKeyedParticipant(bo, nullptr);
    // 0x201 is 513, which does not fit in one byte; a number cut to its low byte would come back
    // as 1.
    state.mk_seqno = 0x201;
  });
  const auto keyed = env.runner->GetKeyedParticipants();
  ASSERT_THAT(keyed, SizeIs(1));
  EXPECT_EQ(keyed[0].get_participant(), bo.get_participant());
  EXPECT_EQ(env.runner->GetMkSeqno(), 0x201u);
}

TEST_F(LplMembershipTest, MembershipChangesRequireAWorkerThread) {
  const auto worker_only =
      ThrowsInternalError<InternalError>(1, 65, HasSubstr("must be called from a worker thread"));
  EXPECT_THAT([&] { env.runner->AddKeyedParticipant(env.main_ctx, bo); }, worker_only);
  EXPECT_THAT([&] { env.runner->RemoveParticipant(env.main_ctx, bo, ParticipantLeftReason_Left); },
              worker_only);
  // bo is in no list here, so without the thread check this call would fail with participant not
  // found. The expected error shows that the thread is checked first.
  EXPECT_THAT([&] { env.runner->OnParticipantProfileUpdate(env.main_ctx, bo); }, worker_only);
}

}  // namespace
}  // namespace jexobase
