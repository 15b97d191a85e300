// The left-list syncer over a real runner, timed dispatch and rekey
// controller under a manual clock, with the board read from the fake host
// at its Heartbeat: which keyed participants it finds without a key pack,
// how often it forces a rekey, and its two chains of checks.

#include "meeting/left_list_syncer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/bulletin_board_item.h"
#include "core/protocol_constants.h"
#include "meeting/lpl_runner_env.h"
#include "meeting/lpl_state.h"
#include "meeting/rekey_controller.h"
#include "runtime/timed_dispatch.h"
#include "runtime/worker_thread.h"
#include "support/counting_rekeyer.h"
#include "support/logged_messages.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kForced[] = "forcing rekey because we would remove left users";
constexpr char kForcedForUnboxed[] =
    "forcing rekey because a keyed user the last pass could not box is on the board again";

MeetingParticipant Participant(std::uint8_t n, std::string const& name = "") {
  return MeetingParticipant(MeetingUserID{n, 0x33}, 100 + n, "hw-" + std::to_string(n),
                            ParticipantProfile{name.empty() ? "p" + std::to_string(n) : name, 0});
}

ParticipantInfoUser Entry(MeetingParticipant const& participant) {
  return ParticipantInfoUser(UserID("uid-" + participant.hardware_id), participant, "", "",
                             JBDeviceID{}, IdentityVisibility{}, IdentityInfo{});
}

class LeftListSyncerTest : public ::testing::Test {
 protected:
  LeftListSyncerTest() { worker_.Start("meeting_worker"); }
  ~LeftListSyncerTest() override {
    dispatch_.Shutdown();
    worker_.Stop();
    rekey_ctl_.Shutdown(env_.worker_ctx);
  }

  LeftListSyncer& MakeSyncer() {
    syncer_ = std::make_unique<LeftListSyncer>(&env_.user.gctx, &env_.app, env_.desc, env_.me,
                                               dispatch_, runner_, rekey_ctl_);
    return *syncer_;
  }

  // The published keyed list holds these participants, in this order.
  void SetKeyed(std::vector<MeetingParticipant> const& participants) {
    runner_.Locked([&](lpl::State& state, auto const&) {
      state.keyed = lpl::ParticipantCollection();
      for (auto const& p : participants) state.addKeyedParticipant(Entry(p), nullptr);
      return 0;
    });
  }

  void PostKeyPack(MeetingParticipant const& author) {
    env_.app.PostToBoard(BulletinBoardItem(author, kBulletinBoardCategoryParticipantKeyPack,
                                           std::vector<std::uint8_t>{1, 0x0a}));
  }

  std::size_t Logged(std::string const& message) const {
    auto const lines = testing::LoggedMessages(env_.user.logger, "LS", "run");
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), message));
  }
  std::size_t Checks() const { return Logged("- run"); }

  // Pumps the host until `checks` checks have ended.
  bool PumpUntilChecks(std::size_t checks) {
    return env_.pump.PumpUntil([&] { return Checks() >= checks; });
  }

  // Lets the next check of each chain fall due and waits until it has ended.
  // The clock moves only once the dispatch waits for that check: a move made
  // while it still turns the check's due time into its wait would put the
  // wait a whole interval later.
  bool NextInterval(std::size_t checks_then) {
    auto const interval = LeftListSyncer::left_list_syncer_interval;
    return env_.user.clock.AdvanceOnceWaiting(interval, interval, std::chrono::seconds(60)) &&
           PumpUntilChecks(checks_then);
  }

  std::vector<MeetingParticipant> ToRemoveNow() {
    std::vector<BulletinBoardItem> items;
    std::vector<MeetingParticipant> to_remove;
    syncer_->GetUsersToRekeyAndRemove(env_.main_ctx, items, to_remove);
    return to_remove;
  }

  testing::LplRunnerEnv env_;
  testing::TestRunner& runner_ = env_.Start();
  WorkerThread worker_{&env_.user.logger, &env_.user.manager, Context::JB_MEETING, 1};
  TimedDispatch dispatch_{worker_, &env_.user.clock, &env_.user.logger};
  testing::CountingRekeyer rekeyer_{env_.user.clock};
  RekeyController rekey_ctl_{env_.worker_ctx, &env_.user.gctx, rekeyer_, runner_};
  std::unique_ptr<LeftListSyncer> syncer_;
};

// Taken as gone once every read for a whole interval left them out.
TEST_F(LeftListSyncerTest, FindsTheKeyedParticipantsWithoutAKeyPackInListOrder) {
  MakeSyncer();
  SetKeyed({Participant(1), Participant(2), Participant(3), Participant(4)});
  PostKeyPack(Participant(2));
  // A renamed participant is the same participant.
  PostKeyPack(Participant(3, "renamed"));
  PostKeyPack(Participant(9));
  env_.app.PostToBoard(
      BulletinBoardItem(Participant(4), "ist", std::vector<std::uint8_t>{1, 0x0a}));

  std::vector<BulletinBoardItem> items{BulletinBoardItem(Participant(7), "old", {})};
  std::vector<MeetingParticipant> to_remove{Participant(8)};
  syncer_->GetUsersToRekeyAndRemove(env_.main_ctx, items, to_remove);

  EXPECT_THAT(to_remove, ElementsAre(Participant(8)));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].author, Participant(2));
  EXPECT_EQ(items[0].category, kBulletinBoardCategoryParticipantKeyPack);
  EXPECT_EQ(items[0].payload, std::vector<std::uint8_t>{0x0a});

  env_.user.clock.Advance(LeftListSyncer::left_list_syncer_interval);
  EXPECT_THAT(ToRemoveNow(), ElementsAre(Participant(1), Participant(4)));
}

// p2's key pack goes from the reads at 0 s. What the host tells of it, and
// when the reads show it again, decide when it is taken as gone; until
// then its item as last read stands in for it.
struct LeftOutRow {
  std::string name;
  bool departure_heard;
  // Seconds after 0 s at which a read shows p2's key pack again.
  std::optional<int> back_at;
  // Seconds after 0 s of the first read that takes p2 as gone.
  int gone_at;
};

std::ostream& operator<<(std::ostream& out, LeftOutRow const& row) { return out << row.name; }

class LeftListSyncerLeftOutTest : public LeftListSyncerTest,
                                  public ::testing::WithParamInterface<LeftOutRow> {};

TEST_P(LeftListSyncerLeftOutTest, AParticipantLeftOutIsTakenAsGoneOnlyAsTheRowSays) {
  LeftOutRow const& row = GetParam();
  MakeSyncer();
  SetKeyed({Participant(1), Participant(2)});
  PostKeyPack(Participant(1));
  PostKeyPack(Participant(2));
  EXPECT_THAT(ToRemoveNow(), IsEmpty());
  env_.app.LetGoPostsOf(Participant(2));
  if (row.departure_heard) runner_.HearDeparture(Participant(2));

  for (int at = 0; at <= 25; at += 5) {
    if (row.back_at && at == *row.back_at) {
      env_.app.ShowPostsOfAgain(Participant(2));
      EXPECT_THAT(ToRemoveNow(), IsEmpty()) << "at " << at << " s";
      env_.app.LetGoPostsOf(Participant(2));
    } else {
      std::vector<BulletinBoardItem> items;
      std::vector<MeetingParticipant> to_remove;
      syncer_->GetUsersToRekeyAndRemove(env_.main_ctx, items, to_remove);
      bool const gone = at >= row.gone_at;
      EXPECT_EQ(to_remove, gone ? std::vector<MeetingParticipant>{Participant(2)}
                                : std::vector<MeetingParticipant>{})
          << "at " << at << " s";
      auto const of_p2 = std::count_if(items.begin(), items.end(), [](auto const& item) {
        return item.author == Participant(2);
      });
      EXPECT_EQ(of_p2, gone ? 0 : 1) << "p2's item as last read, at " << at << " s";
    }
    env_.user.clock.Advance(std::chrono::seconds(5));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reads, LeftListSyncerLeftOutTest,
    ::testing::Values(LeftOutRow{"UnreportedIsGoneAnIntervalOn", false, std::nullopt, 10},
                      LeftOutRow{"ReportedIsGoneAtOnce", true, std::nullopt, 0},
                      LeftOutRow{"ShownAgainStartsTheIntervalAnew", false, 5, 20}),
    [](auto const& info) { return info.param.name; });

// p2, keyed, is off the board at 0 s and back before the first check, at
// 10 s: only a rekey pass whose read held nothing of it, no stand-in
// either, boxed it nothing, and only then does the check force a pass.
struct UnboxedRow {
  std::string name;
  // A read held p2's key pack before it went off the board.
  bool read_before;
  // The read that misses it is a pass's, not a check's.
  bool pass_misses_it;
  // A pass reads the board again once p2 is back, before the check.
  bool pass_once_back;
  bool forced;
};

std::ostream& operator<<(std::ostream& out, UnboxedRow const& row) { return out << row.name; }

class LeftListSyncerUnboxedTest : public LeftListSyncerTest,
                                  public ::testing::WithParamInterface<UnboxedRow> {
 protected:
  // A pass reads the board: how many items it boxes p2 from.
  std::ptrdiff_t passReads() {
    std::vector<BulletinBoardItem> items;
    std::vector<MeetingParticipant> to_remove;
    syncer_->ReadForPass(env_.main_ctx, items, to_remove);
    EXPECT_THAT(to_remove, IsEmpty());
    return std::count_if(items.begin(), items.end(),
                         [](auto const& item) { return item.author == Participant(2); });
  }
};

TEST_P(LeftListSyncerUnboxedTest, ACheckForcesAPassOnlyForOneAPassBoxedNothing) {
  UnboxedRow const& row = GetParam();
  rekey_ctl_.Setup(env_.worker_ctx);
  MakeSyncer();
  SetKeyed({Participant(1), Participant(2)});
  PostKeyPack(Participant(1));
  PostKeyPack(Participant(2));
  if (row.read_before) {
    EXPECT_THAT(ToRemoveNow(), IsEmpty());
  }
  env_.app.LetGoPostsOf(Participant(2));
  if (row.pass_misses_it) {
    EXPECT_EQ(passReads(), row.read_before ? 1 : 0);
  } else {
    EXPECT_THAT(ToRemoveNow(), IsEmpty());
  }
  env_.app.ShowPostsOfAgain(Participant(2));
  if (row.pass_once_back) {
    EXPECT_EQ(passReads(), 1);
  }

  ASSERT_TRUE(NextInterval(1));
  EXPECT_EQ(Logged(kForcedForUnboxed), row.forced ? 1u : 0u);
  EXPECT_EQ(Logged(kForced), 0u);
  if (!row.forced) return;
  // The pass forced boxes p2 its items as the check read them, though its
  // own read misses them: nothing more is owed.
  EXPECT_TRUE(rekeyer_.WaitForPasses(1));
  env_.app.LetGoPostsOf(Participant(2));
  EXPECT_EQ(passReads(), 1);
  env_.app.ShowPostsOfAgain(Participant(2));
  ASSERT_TRUE(NextInterval(2));
  EXPECT_EQ(Logged(kForcedForUnboxed), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, LeftListSyncerUnboxedTest,
    ::testing::Values(UnboxedRow{"APassThatHeldNothingOfIt", false, true, false, true},
                      UnboxedRow{"ACheckThatHeldNothingOfIt", false, false, false, false},
                      UnboxedRow{"APassItsLastReadItemsStoodInFor", true, true, false, false},
                      UnboxedRow{"APassThatHeldItOnceBack", false, true, true, false}),
    [](auto const& info) { return info.param.name; });

TEST_F(LeftListSyncerTest, AnEmptyListHasNobodyToRemove) {
  MakeSyncer();
  PostKeyPack(Participant(1));
  EXPECT_THAT(ToRemoveNow(), IsEmpty());
  ASSERT_TRUE(NextInterval(1));
  EXPECT_EQ(Logged(kForced), 0u);
}

TEST_F(LeftListSyncerTest, ForcesOneRekeyPerCheckWhileAParticipantLacksItsKeyPack) {
  rekey_ctl_.Setup(env_.worker_ctx);
  MakeSyncer();
  SetKeyed({Participant(1), Participant(2)});
  PostKeyPack(Participant(1));

  // The first check that misses it, a read alone, forces nothing.
  ASSERT_TRUE(NextInterval(1));
  EXPECT_EQ(Logged(kForced), 0u);
  ASSERT_TRUE(NextInterval(2));
  EXPECT_EQ(Logged(kForced), 1u);
  EXPECT_TRUE(rekeyer_.WaitForPasses(1));
  ASSERT_TRUE(NextInterval(3));
  EXPECT_EQ(Logged(kForced), 2u);

  SetKeyed({Participant(1)});
  ASSERT_TRUE(NextInterval(4));
  EXPECT_EQ(Logged(kForced), 2u);
}

TEST_F(LeftListSyncerTest, TheFirstReadyBoardStartsOneImmediateChainOfChecks) {
  LeftListSyncer& syncer = MakeSyncer();
  SetKeyed({Participant(1)});
  syncer.OnBulletinBoardPKPsReady();
  syncer.OnBulletinBoardPKPsReady();
  ASSERT_TRUE(PumpUntilChecks(1));
  // Time for a second immediate check to show up if one was scheduled.
  env_.pump.PumpUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(Checks(), 1u);

  // From now on the constructor's chain and this one both check each
  // interval.
  ASSERT_TRUE(NextInterval(3));
  syncer.OnBulletinBoardPKPsReady();
  ASSERT_TRUE(NextInterval(5));
  env_.pump.PumpUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(Checks(), 5u);
}

// The board read the meeting's leave gave up ends the checks: no error line,
// no rekey forced, and no later check, even once the read would be served.
TEST_F(LeftListSyncerTest, ABoardReadTheLeaveGaveUpEndsTheChecksWithNoFailure) {
  MakeSyncer();
  SetKeyed({Participant(1)});
  env_.user.manager.ShutdownMeeting(env_.desc, env_.me);
  ASSERT_TRUE(NextInterval(1));
  auto const lines = testing::LoggedLevelsAndMessages(env_.user.logger, "LS", "run");
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                           [](std::string const& line) { return line.rfind("E ", 0) == 0; }));
  EXPECT_EQ(Logged(kForced), 0u);

  env_.user.manager.JoinMeeting(env_.desc, env_.me);
  env_.user.clock.Advance(LeftListSyncer::left_list_syncer_interval);
  env_.pump.PumpUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(Checks(), 1u);
}

}  // namespace
}  // namespace jexobase
