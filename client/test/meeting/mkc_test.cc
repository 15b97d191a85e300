#include "meeting/mkc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/hex.h"
#include "core/insecure_rand.h"
#include "core/internal_error.h"
#include "core/jexo_app_meeting_shutdown_exception.h"
#include "core/protocol_constants.h"
#include "facade/jexo_app_adapter.h"
#include "meeting/acking_meeting_value_setter.h"
#include "raradiver/v1/raradiver.pb.h"
#include "runtime/message_version.h"
#include "runtime/timed_dispatch.h"
#include "runtime/worker_thread.h"
#include "support/echo_to_setter.h"
#include "support/fake_meeting_app.h"
#include "support/heartbeat_pump.h"
#include "support/held_meeting_object.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "support/mock_raradiver_client.h"
#include "support/test_user_context.h"

namespace jexobase {
namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing_util::ThrowsInternalError;
using Challenge = MeetingKeyChallenger::Challenge;

constexpr auto kCheckInterval = std::chrono::seconds(30);

MeetingParticipant participant(std::vector<uint8_t> id, std::uint64_t unique_id) {
  MeetingParticipant p;
  p.meeting_user_id = MeetingUserID(std::move(id));
  p.unique_id = unique_id;
  p.hardware_id = "hardware-" + std::to_string(unique_id);
  return p;
}

// The generator state whose next draw of InsecureRand(60) is `jitter`.
uint32_t stateDrawing(uint32_t jitter) {
  constexpr std::uint64_t kModulus = 2147483647;
  // 48271^-1 mod (2^31 - 1), so that state * 48271 is jitter - 1.
  constexpr std::uint64_t kInverse = 1899818559;
  return static_cast<uint32_t>((jitter - 1) * kInverse % kModulus);
}

// The meeting's host. Its board can be made to fail, and a board read can
// fix the jitter that the renewal check draws right after it: only then is
// the draw certain to be the check's own, since other threads draw for their
// log traces.
class ChallengeHost : public testing::FakeMeetingApp {
 public:
  explicit ChallengeHost(testing::ManualClock& clock) : clock_(clock) {}

  std::vector<BulletinBoardItem> GetFromBoard(BulletinBoardFilter const& filter) override {
    if (fail_board_reads) throw std::runtime_error("board offline");
    std::vector<BulletinBoardItem> items = FakeMeetingApp::GetFromBoard(filter);
    uint32_t const jitter = next_jitter.exchange(0);
    if (jitter != 0) {
      // The timer thread draws for its next pass right after dispatching the
      // check; wait until it is asleep again.
      while (clock_.waiters() == 0) std::this_thread::yield();
      std::lock_guard<std::mutex> const lock(g_ctx_rand_mut);
      g_ctx_rand = stateDrawing(jitter);
    }
    return items;
  }

  std::atomic<bool> fail_board_reads{false};
  std::atomic<uint32_t> next_jitter{0};

 private:
  testing::ManualClock& clock_;
};

// One participant's challenger on a started meeting worker, with the
// meeting's timed dispatch on the manual clock and a confirmed-write setter
// that the host's echoes reach. The test plays the host's main thread.
class MeetingKeyChallengerTest : public ::testing::Test {
 protected:
  MeetingKeyChallengerTest() {
    user_.gctx.setJa(&ja_);
    user_.gctx.setJBClient(key_server_);
    ON_CALL(*key_server_, PostEvent(_, _))
        .WillByDefault([this](auto const&, raradiver::v1::PostEventRequest const& request) {
          std::lock_guard<std::mutex> const lock(events_mutex_);
          events_.push_back(request);
          return raradiver::v1::PostEventResponse();
        });
    user_.InstallTelemetry();
    host_.AddListener(&setter_echo_);
    worker_.Start("meeting_worker");
  }
  ~MeetingKeyChallengerTest() override {
    dispatch_.Shutdown();
    setter_.Shutdown();
    worker_.Stop();
    // The telemetry thread may still be posting into events_, which goes
    // before the user context that owns the thread.
    user_.DrainTelemetry();
    host_.RemoveListener(&setter_echo_);
  }

  void postInitial() {
    pump_.RunWhilePumping([this] { mkc_.PostInitial(user_.ctx); });
  }
  // Moves the clock by `d` and runs the renewal check that falls due.
  void runCheck(std::chrono::seconds d) {
    std::size_t const before = logged("postWithReschedule").size();
    user_.clock.Advance(d);
    ASSERT_TRUE(pump_.PumpUntil([&] { return logged("postWithReschedule").size() > before; }));
    // The check ends on the single worker before anything pushed after it.
    pump_.RunWhilePumping([this] { worker_.PushTask(user_.ctx, [](auto const&) {}).wait(); });
  }
  void renew() { runCheck(std::chrono::seconds(180)); }

  // The own challenges written, oldest first.
  std::vector<Challenge> written() const {
    std::vector<Challenge> out;
    for (auto const& call : host_.log().Calls("SetMeetingValue")) {
      if (call.ids.at(0) != MeetingKeyChallenger::mvkey(me_)) continue;
      Challenge value = call.As<std::vector<uint8_t>>();
      EXPECT_EQ(value.at(0), 1);
      out.emplace_back(value.begin() + 1, value.end());
    }
    return out;
  }
  // The renewal checks' summary lines.
  std::vector<std::string> checks() const {
    std::vector<std::string> out;
    for (std::string& line : loggedAfter("postWithReschedule", "D ")) {
      if (line.rfind("elapsed: ", 0) == 0) out.push_back(std::move(line));
    }
    return out;
  }
  // What `function` logged after `prefix`, for the lines that start with it.
  std::vector<std::string> loggedAfter(std::string const& function,
                                       std::string const& prefix) const {
    std::vector<std::string> out;
    for (auto const& line : logged(function)) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }
  std::vector<std::string> logged(std::string const& function) const {
    return testing::LoggedLevelsAndMessages(user_.logger, "MeetingKeyChallenger", function);
  }
  // Stops the telemetry, so that every event queued has been posted.
  std::vector<raradiver::v1::MKChallengeFailureEvent> challengeFailureEvents() {
    user_.DrainTelemetry();
    std::lock_guard<std::mutex> const lock(events_mutex_);
    std::vector<raradiver::v1::MKChallengeFailureEvent> out;
    for (auto const& request : events_) {
      EXPECT_TRUE(request.has_mk_challenge_failure());
      out.push_back(request.mk_challenge_failure());
    }
    return out;
  }
  void expectOwnChallengeFailures(std::size_t n) {
    auto const events = challengeFailureEvents();
    EXPECT_EQ(events.size(), n);
    for (auto const& event : events) {
      EXPECT_EQ(event.meeting_userid().id(), me_.meeting_user_id.toString());
      EXPECT_EQ(event.meeting_uuid().uuid(), desc_.meeting_uuid);
    }
  }
  // A seed box, one of its own for each `n`.
  static std::vector<std::uint8_t> box(int n) {
    return {0x01, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
  }
  void postPKPs(int n) {
    for (int i = 0; i < n; ++i) {
      host_.PostToBoard(BulletinBoardItem(participant({0x50, static_cast<uint8_t>(i)}, 100 + i),
                                          kBulletinBoardCategoryParticipantKeyPack, {1, 0x01}));
    }
  }

  std::shared_ptr<Context> const main_ = Context::NewMainThreadContext(Context::JB_MEETING);
  testing::TestUserContext user_;
  std::shared_ptr<::testing::NiceMock<testing::MockRaradiverClient>> const key_server_ =
      std::make_shared<::testing::NiceMock<testing::MockRaradiverClient>>();
  std::mutex events_mutex_;
  std::vector<raradiver::v1::PostEventRequest> events_;
  ChallengeHost host_{user_.clock};
  testing::HeldMeetingObject held_host_{user_.manager, host_};
  JexoAppAdapter ja_{nullptr, nullptr, &user_.manager};
  MeetingDesc const desc_{"meeting-1", "0123456789abcdef"};
  MeetingParticipant const me_ = participant({0x11, 0xab}, 7);
  WorkerThread worker_{&user_.logger, &user_.manager, Context::JB_MEETING, 1};
  TimedDispatch dispatch_{worker_, &user_.clock, &user_.logger};
  AckingMeetingValueSetter setter_{&host_, &ja_, &user_.clock, &user_.logger};
  testing::EchoToSetter setter_echo_{setter_, main_, desc_};
  MeetingKeyChallenger mkc_{&user_.gctx, &host_, desc_, me_, dispatch_, setter_};
  testing::HeartbeatPump pump_{[this] {
    ja_.Pump(main_);
    user_.manager.ExecuteQueue(main_, false);
  }};
};

TEST(MeetingKeyChallengerKeyTest, KeyIsThePrefixTheHexUserIdAndTheDecimalUniqueId) {
  EXPECT_EQ(MeetingKeyChallenger::mvkey(participant({0x0a, 0xff}, 42)), "lpl_mkc_0aff_42");
  EXPECT_EQ(MeetingKeyChallenger::mvkey(participant({}, 0)), "lpl_mkc__0");
  EXPECT_EQ(MeetingKeyChallenger::mvkey(participant({0x00, 0x01}, 18446744073709551615u)),
            "lpl_mkc_0001_18446744073709551615");
}

// Judging a challenge is silent outside: only a box refused as the leader
// delivered it is a telemetry event.
TEST_F(MeetingKeyChallengerTest, BeforeAnyPostEveryChallengeIsRejected) {
  EXPECT_FALSE(mkc_.HasPostedInitial());
  EXPECT_THAT([&] { mkc_.IsChallengeAccepted(user_.ctx, Challenge(16, 0x00)); },
              ThrowsInternalError<InternalError>(1, 184, "meeting key challenge rejected"));
  EXPECT_THAT([&] { mkc_.IsChallengeAccepted(user_.ctx, {}); },
              ThrowsInternalError<InternalError>(1, 184, "meeting key challenge rejected"));
  EXPECT_THAT(logged("IsChallengeAccepted"),
              AllOf(Contains("E failed to find challenge, dumping previous"),
                    Not(Contains(StartsWith("I previous: ")))));
  // Judging reports nothing: only the refused box the meeting hears of is
  // a failure, reported once; with no challenge yet, nothing is posted.
  pump_.RunWhilePumping([&] { mkc_.OnRefusedBox(user_.ctx, box(0)); });
  EXPECT_TRUE(written().empty());
  expectOwnChallengeFailures(1);
}

TEST_F(MeetingKeyChallengerTest, ThreePostsKeepTheLastTwo) {
  postInitial();
  renew();
  renew();
  std::vector<Challenge> const posted = written();
  ASSERT_EQ(posted.size(), 3u);
  for (Challenge const& c : posted) EXPECT_EQ(c.size(), 16u);
  EXPECT_NE(posted[1], posted[2]);
  EXPECT_TRUE(mkc_.HasPostedInitial());

  mkc_.IsChallengeAccepted(user_.ctx, posted[1]);
  mkc_.IsChallengeAccepted(user_.ctx, posted[2]);
  EXPECT_THAT([&] { mkc_.IsChallengeAccepted(user_.ctx, posted[0]); },
              ThrowsInternalError<InternalError>(1, 184, "meeting key challenge rejected"));
  expectOwnChallengeFailures(0);

  EXPECT_THAT(loggedAfter("IsChallengeAccepted", "I previous: "),
              ElementsAre(hexEncodeUnchecked(posted[2]), hexEncodeUnchecked(posted[1])));
  EXPECT_THAT(loggedAfter("IsChallengeAccepted", "D challenge accepted: "),
              ElementsAre(hexEncodeUnchecked(posted[1]), hexEncodeUnchecked(posted[2])));
  EXPECT_THAT(loggedAfter("post", "D posted: "),
              ElementsAre(hexEncodeUnchecked(posted[0]), hexEncodeUnchecked(posted[1]),
                          hexEncodeUnchecked(posted[2])));
}

// A store that keeps rewriting the challenge, or boxes that keep coming
// without it, cost a few fresh posts at once and then one per span, however
// often they come; one asked for while the budget is spent is posted once it
// refills, so the last rewrite is always answered.
TEST_F(MeetingKeyChallengerTest, FreshChallengesAreAFewAtOnceThenOnePerSpan) {
  postInitial();
  Challenge const foreign(16, 0x5a);
  int boxes = 0;
  auto const provoke = [&](int times) {
    pump_.RunWhilePumping([&] {
      for (int i = 0; i < times; ++i) {
        if (i % 2 == 0) {
          mkc_.OnStoredChallenge(user_.ctx, foreign);
        } else {
          mkc_.OnRefusedBox(user_.ctx, box(boxes++));
        }
      }
    });
  };
  provoke(20);
  EXPECT_EQ(written().size(), 1u + 3u);
  // The store's copy of a challenge this device posted asks for nothing.
  pump_.RunWhilePumping([&] { mkc_.OnStoredChallenge(user_.ctx, written().back()); });
  for (int span = 1; span <= 6; ++span) {
    user_.clock.Advance(std::chrono::seconds(10));
    ASSERT_TRUE(pump_.PumpUntil([&] { return written().size() == 4u + span; }))
        << "span " << span << ": " << written().size() << " posts";
    provoke(20);
  }
  pump_.RunWhilePumping([this] { worker_.PushTask(user_.ctx, [](auto const&) {}).wait(); });
  EXPECT_EQ(written().size(), 4u + 6u);
}

// A box's first refusal asks for a fresh challenge however long after the
// box was first seen, as one taken in and used later may be refused once
// the challenge it carried was renewed; later refusals ask within the window
// of its first sighting, a few at once and then one per span, and never
// after it; only its first refusal reports the failure.
struct Refusal {
  char const* name;
  // Seconds from the box's first sighting to each refusal of it.
  std::vector<int> refused_after;
  // Whether it was first seen opened, or at its first refusal.
  bool opened_first;
  std::size_t fresh;
  std::size_t failures;
};

class MeetingKeyChallengerRefusalTest : public MeetingKeyChallengerTest,
                                        public ::testing::WithParamInterface<Refusal> {};

TEST_P(MeetingKeyChallengerRefusalTest, ARefusedBoxAsksWithinTheWindowOfItsFirstSight) {
  Refusal const& row = GetParam();
  postInitial();
  if (row.opened_first) mkc_.OnOpenedBox(box(1), 1);
  int at = 0;
  for (int after : row.refused_after) {
    user_.clock.Advance(std::chrono::seconds(after - at));
    at = after;
    pump_.RunWhilePumping([&] { mkc_.OnRefusedBox(user_.ctx, box(1)); });
  }
  pump_.RunWhilePumping([this] { worker_.PushTask(user_.ctx, [](auto const&) {}).wait(); });
  EXPECT_EQ(written().size(), 1u + row.fresh);
  expectOwnChallengeFailures(row.failures);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MeetingKeyChallengerRefusalTest,
    ::testing::Values(Refusal{"OpenedThenRefusedWithinTheWindow", {29}, true, 1, 1},
                      Refusal{"OpenedThenRefusedAfterTheWindow", {31}, true, 1, 1},
                      Refusal{"OpenedThenRefusedAfterTheWindowAgain", {31, 40, 90}, true, 1, 1},
                      Refusal{"FirstSeenRefused", {0}, false, 1, 1},
                      Refusal{"RefusedAgainWithinTheWindow", {0, 20}, false, 2, 1},
                      Refusal{"RefusedAgainAndAgain", {0, 1, 2, 29}, false, 4, 1},
                      Refusal{"RefusedAgainAfterTheWindow", {0, 40, 80}, true, 1, 1}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(MeetingKeyChallengerTest, PostInitialTwicePostsOnce) {
  postInitial();
  postInitial();
  EXPECT_EQ(written().size(), 1u);
  EXPECT_THAT(logged("PostInitial"), Contains("I already posted initial, bailing"));
}

TEST_F(MeetingKeyChallengerTest, AFailedFirstPostReachesTheCallerAndSchedulesNothing) {
  ja_.ShutdownMeeting(main_, desc_, me_);
  EXPECT_THROW(postInitial(), JexoAppMeetingShutdownException);
  EXPECT_FALSE(mkc_.HasPostedInitial());
  // The write was refused by the meeting's own shutdown: no error is logged.
  EXPECT_THAT(loggedAfter("post", "E "), IsEmpty());
  EXPECT_THAT(loggedAfter("post", "I "),
              ElementsAre(StartsWith("failed to set challenge: "),
                          "bubbling up error since no challenge has been posted"));
  user_.clock.Advance(std::chrono::seconds(600));
  pump_.Pump(3);
  EXPECT_THAT(checks(), IsEmpty());

  // A later call tries again.
  ja_.JoinMeeting(main_, desc_, me_);
  postInitial();
  EXPECT_EQ(written().size(), 1u);
  EXPECT_TRUE(mkc_.HasPostedInitial());
  runCheck(kCheckInterval);
  EXPECT_EQ(checks().size(), 1u);
}

TEST_F(MeetingKeyChallengerTest, ALaterFailedPostIsStillSavedAndRenewalGoesOn) {
  postInitial();
  renew();
  std::vector<Challenge> const posted = written();
  ASSERT_EQ(posted.size(), 2u);

  ja_.ShutdownMeeting(main_, desc_, me_);
  renew();
  std::vector<std::string> const saved = loggedAfter("post", "D failed (but saved): ");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_THAT(loggedAfter("post", "I "), ElementsAre(StartsWith("failed to set challenge: ")));
  std::string const saved_hex = saved[0];
  EXPECT_EQ(written().size(), 2u);

  // The unwritten challenge took the place of the oldest.
  mkc_.IsChallengeAccepted(user_.ctx, hexDecode(saved_hex));
  mkc_.IsChallengeAccepted(user_.ctx, posted[1]);
  EXPECT_THROW(mkc_.IsChallengeAccepted(user_.ctx, posted[0]), InternalError);

  ja_.JoinMeeting(main_, desc_, me_);
  renew();
  EXPECT_EQ(written().size(), 3u);
}

TEST_F(MeetingKeyChallengerTest, AFailedBoardReadSkipsOneCheckOnly) {
  postInitial();
  host_.fail_board_reads = true;
  renew();
  EXPECT_THAT(logged("postWithReschedule"), Contains("E failed to read key packs: board offline"));
  EXPECT_EQ(written().size(), 1u);

  host_.fail_board_reads = false;
  runCheck(kCheckInterval);
  EXPECT_EQ(written().size(), 2u);
}

struct RenewalCase {
  int elapsed_seconds;
  char const* summary;
  std::size_t writes;
};
void PrintTo(RenewalCase const& c, std::ostream* os) { *os << "elapsed " << c.elapsed_seconds; }

class MeetingKeyChallengerRenewalTest : public MeetingKeyChallengerTest,
                                        public ::testing::WithParamInterface<RenewalCase> {};

TEST_P(MeetingKeyChallengerRenewalTest, RenewsOnceOlderThanJitterPlusMeetingSizeShare) {
  postPKPs(6);
  postInitial();
  host_.next_jitter = 20;
  runCheck(std::chrono::seconds(GetParam().elapsed_seconds));
  EXPECT_THAT(checks(), ElementsAre(GetParam().summary));
  EXPECT_EQ(written().size(), GetParam().writes);
  EXPECT_THAT(logged("postWithReschedule"),
              Contains(GetParam().writes == 1 ? "D not posting" : "D posting, elapsed > total"));
  // The chain goes on either way.
  runCheck(kCheckInterval);
  EXPECT_EQ(checks().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    JitterTwentySixKeyPacks, MeetingKeyChallengerRenewalTest,
    ::testing::Values(
        RenewalCase{130, "elapsed: 130 total: 132s num_participants: 6 jitter: 20s part_delay: 12s",
                    1},
        RenewalCase{140, "elapsed: 140 total: 132s num_participants: 6 jitter: 20s part_delay: 12s",
                    2}));

TEST_F(MeetingKeyChallengerTest, ChallengesOfAuthorsWithoutOneAreEmpty) {
  MeetingParticipant const with = participant({0x22}, 2);
  MeetingParticipant const without = participant({0x33}, 3);
  Challenge const challenge(16, 0x5a);
  host_.SetMeetingValue(MeetingKeyChallenger::mvkey(with), prependLatestVersion(challenge));

  std::vector<BulletinBoardItem> const items = {
      BulletinBoardItem(with, kBulletinBoardCategoryParticipantKeyPack, {0x01}),
      BulletinBoardItem(without, kBulletinBoardCategoryParticipantKeyPack, {0x02}),
      BulletinBoardItem(with, kBulletinBoardCategoryParticipantKeyPack, {0x03}),
  };
  MeetingKeyChallenger::Challenges all;
  MeetingKeyChallenger::Challenges one;
  pump_.RunWhilePumping([&] {
    all = mkc_.GetMeetingChallenges(user_.ctx, items);
    one = mkc_.GetMeetingChallenges(user_.ctx, without);
  });
  EXPECT_EQ(all, (MeetingKeyChallenger::Challenges{{with.ToMapKey(), challenge},
                                                   {without.ToMapKey(), Challenge()}}));
  EXPECT_EQ(one, (MeetingKeyChallenger::Challenges{{without.ToMapKey(), Challenge()}}));
  EXPECT_THAT(logged("GetMeetingChallenges"), Contains("D found 2 challenges"));
}

TEST_F(MeetingKeyChallengerTest, FailedChallengeReadsAreLoggedAndRethrown) {
  auto const any_thread = Context::NewAnyThreadContext(Context::JB_MEETING);
  EXPECT_THROW(mkc_.GetMeetingChallenges(any_thread, std::vector<BulletinBoardItem>{}),
               InternalError);
  EXPECT_THROW(mkc_.GetMeetingChallenges(any_thread, me_), InternalError);
  std::vector<std::string> const lines = logged("GetMeetingChallenges");
  EXPECT_THAT(lines, Contains(StartsWith("E failed to get meeting challenges: ")));
  EXPECT_THAT(lines, Contains(StartsWith("E failed to get meeting challenge for participant: ")));
}

}  // namespace
}  // namespace jexobase
