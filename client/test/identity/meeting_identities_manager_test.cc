/*
 * Drives a meeting identities manager with participant snapshots and checks what it reports for
 * each participant, how often it asks and how it stops. A test posts tokens, starts the manager,
 * sends snapshots and pumps the host until the expected reports or log lines appear. Checks of
 * exact counts therefore follow a wait for something that shows the work was done. The hold in the
 * environment freezes a pass midway, which makes batching, leaving and queueing repeatable. Two
 * tests call from several threads at once.
 */
#include "identity/meeting_identities_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/hex.h"
#include "identity/meeting_identities_env.h"
#include "support/clock_waiting_work.h"
#include "support/long_run_rounds.h"
#include "support/thread_count.h"
#include "support/wait_for_cancel.h"

namespace jexobase {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::MeetingIdentitiesEnv;
using testing_util::Eventually;

constexpr auto NO_IDENTITY = ParticipantVerificationStatus::NO_IDENTITY;
constexpr auto FAILED = ParticipantVerificationStatus::FAILED_VERIFICATION;
constexpr auto VERIFIED = ParticipantVerificationStatus::VERIFIED;

class MeetingIdentitiesManagerTest : public ::testing::Test {
 protected:
  // Whether every entry has been reported at least `times` times.
  bool allReported(const std::vector<std::uint8_t>& ns, std::size_t times = 1) const {
    // At least, not exactly: tests that care about duplicates check the exact count afterwards. An
    // empty list is true at once.
    return std::all_of(ns.begin(), ns.end(), [&](std::uint8_t n) {
      return env.sender.SentFor(MeetingIdentitiesEnv::Participant(n)).size() >= times;
    });
  }
  std::size_t reportsFor(std::uint8_t n) const {
    return env.sender.SentFor(MeetingIdentitiesEnv::Participant(n)).size();
  }
  // Both ends are included. The counter is an int because a uint8_t would wrap from 255 to 0 and
  // never pass a last of 255.
  static std::vector<std::uint8_t> numbers(std::uint8_t first, std::uint8_t last) {
    std::vector<std::uint8_t> ns;
    for (int n = first; n <= last; ++n) ns.push_back(static_cast<std::uint8_t>(n));
    return ns;
  }
  // The entries of these participants, each of whom shares its attestation.
  std::vector<ParticipantInfoUser> sharing(const std::vector<std::uint8_t>& ns) {
    std::vector<ParticipantInfoUser> keyed;
    for (auto n : ns) {
      // The token is on the board before the snapshot goes out, so the manager's read finds it.
      env.PostIst(n, MeetingIdentitiesEnv::Sharing(true));
      keyed.push_back(MeetingIdentitiesEnv::Entry(n));
    }
    return keyed;
  }
  // Starts the manager with these participants keyed, sharing, and their
  // verifications held; returns once five jobs wait at the hold.
  std::vector<ParticipantInfoUser> startWithHeldJobs(const std::vector<std::uint8_t>& ns) {
    auto keyed = sharing(ns);
    // The hold is set before the manager starts, so no check can slip through ahead of it.
    env.HoldVerification();
    env.Start();
    env.Send(MeetingIdentitiesEnv::Keyed(keyed));
    // Needs at least five participants in ns that reach the check, or the count is never met. An
    // EXPECT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(env.PumpUntil([&] { return env.held() == 5; }));
    return keyed;
  }
  // How often the worker loop's tracer logged its end.
  std::size_t workerEnds() const {
    auto lines = env.LogLines();
    // A line has to hold both the function's name and the end marker, so the tracer's other lines
    // do not count.
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](auto& line) {
      return line.find("::workerLoop:") != std::string::npos &&
             line.find(": - ") != std::string::npos;
    }));
  }
  std::size_t logCount(const std::string& text) const {
    auto lines = env.LogLines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](auto& line) {
      return line.find(text) != std::string::npos;
    }));
  }

  // Built anew for each test, so reports, logs and recorded calls start empty.
  MeetingIdentitiesEnv env;
};

// Each row is one participant in a single snapshot, so one pass of the test covers the whole table
// and one participant's failure must not spoil another's result.
TEST_F(MeetingIdentitiesManagerTest, ReportsEachOutcomeWithItsStatus) {
  struct Case {
    const char* name;
    bool shown;
    bool has_token;
    bool shares_attestation;
    ParticipantVerificationStatus status;
    const char* reason_part;  // "" for an empty reason
  };
  const std::vector<Case> cases = {
      {"hidden", false, true, true, NO_IDENTITY, ""},
      {"no token", true, false, false, NO_IDENTITY, ""},
      {"no attestation shared", true, true, false, NO_IDENTITY, ""},
      {"verified", true, true, true, VERIFIED, ""},
      {"no attestation held", true, true, true, FAILED,
       "need_idp is true but KeyServer didn't return an attestation"},
      {"empty IdP domain", true, true, true, FAILED, "participant's IDP domain is invalid"},
      {"invalid ADN", true, true, true, FAILED, "participant's ADN is invalid"},
      {"does not verify", true, true, true, FAILED, "the attestation failed a check"},
  };
  std::vector<ParticipantInfoUser> keyed;
  std::vector<std::uint8_t> ns;
  // Counts from 1 because 0 is the user's own entry; row n - 1 belongs to participant n.
  for (std::uint8_t n = 1; n <= cases.size(); ++n) {
    const Case& c = cases[n - 1];
    const std::string uid = "uid-" + std::to_string(n);
    keyed.push_back(MeetingIdentitiesEnv::Entry(n, c.shown));
    ns.push_back(n);
    if (c.has_token) env.PostIst(n, MeetingIdentitiesEnv::Sharing(c.shares_attestation));
    const std::string name = c.name;
    // An empty response: the read succeeds but carries no attestation.
    if (name == "no attestation held") env.answers[uid] = {};
    if (name == "empty IdP domain" || name == "invalid ADN") {
      raradiver::v1::GetIDPAttestationResponse res;
      // The length is given because the last byte is zero; without it the string would end after
      // three bytes.
      res.mutable_signed_attestation()->set_serialized("\x12\x02\x0a\x00", 4);
      // Just one of the two domains is bad in each row, so the reason has to name that one.
      res.mutable_info()->set_idp_domain(name == "invalid ADN" ? "idp.example.com" : "");
      res.mutable_info()->set_adn(name == "invalid ADN" ? "not a domain!" : "example.com");
      env.answers[uid] = res;
    }
    if (name == "does not verify") env.failing.push_back(uid);
  }
  env.Start();
  env.Send(MeetingIdentitiesEnv::Keyed(keyed));
  ASSERT_TRUE(env.PumpUntil([&] { return allReported(ns); }));

  for (std::uint8_t n = 1; n <= cases.size(); ++n) {
    const Case& c = cases[n - 1];
    SCOPED_TRACE(c.name);
    auto sent = env.sender.SentFor(MeetingIdentitiesEnv::Participant(n));
    // Waiting for at least one report leaves room for extras, so the exact count is checked here.
    ASSERT_EQ(sent.size(), 1u);
    const auto& identity = sent[0].identity;
    EXPECT_EQ(identity.get_verification_status(), c.status);
    // The contact history says NO_IDENTITY in each row, even for the verified participant; the
    // verification status is separate from it.
    EXPECT_EQ(identity.get_contact_history().history_status, ContactHistoryStatus::NO_IDENTITY);
    EXPECT_EQ(identity.get_has_idp_attestation(), c.status == VERIFIED);
    if (std::string(c.reason_part).empty()) {
      EXPECT_EQ(sent[0].reason, "");
    } else {
      EXPECT_THAT(sent[0].reason, HasSubstr(c.reason_part));
    }
  }
  // Participant 4 is the "verified" row. The third value, example.com, is the ADN from the key
  // server's answer, while the name, the issuer and "okta" come from the IdP check.
  const auto verified = env.sender.SentFor(MeetingIdentitiesEnv::Participant(4))[0].identity;
  EXPECT_EQ(verified.get_identity_attestation_data(),
            VerifiedIdentityAttestationData("Name uid-4", "uid-4@example.com", "example.com",
                                            "https://idp.example.com", "okta"));
  // Stricter than the table's check: nothing may follow this text.
  EXPECT_THAT(env.sender.SentFor(MeetingIdentitiesEnv::Participant(5))[0].reason,
              EndsWith("need_idp is true but KeyServer didn't return an attestation"));

  // The hidden participant's board was never read; everyone else's once.
  EXPECT_EQ(env.meeting.log().Count("GetFromBoard"), cases.size() - 1);
  // The tag travels to the key server, never into a log.
  const std::string tag_hex = hexEncodeUnchecked(MeetingIdentitiesEnv::Tag());
  // The tag is looked for in raw and in hex form, since a log line could carry either.
  for (const auto& line : env.LogLines()) {
    EXPECT_EQ(line.find(tag_hex), std::string::npos) << line;
    EXPECT_EQ(line.find(MeetingIdentitiesEnv::Tag()), std::string::npos) << line;
  }
}

TEST_F(MeetingIdentitiesManagerTest, AsksTheKeyServerForTheParticipantsAttestation) {
  env.PostIst(1, MeetingIdentitiesEnv::Sharing(true, true));
  env.Start();
  env.Send(MeetingIdentitiesEnv::Keyed({MeetingIdentitiesEnv::Entry(1)}));
  ASSERT_TRUE(env.PumpUntil([&] { return allReported({1}); }));

  const auto requests = env.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& seen = requests[0];
  EXPECT_EQ(seen.uid().uid(), "uid-1");
  // The entry's 68 hex characters arrive as 34 bytes, two characters to a byte.
  EXPECT_EQ(seen.device_key().key(), std::string(34, '\xaa'));
  EXPECT_EQ(seen.meeting_user_id().id(), std::string("\x01\xab\xcd\xef", 4));
  // The visibility posted with the token must reach the server unchanged, e-mail flag included;
  // the messages are compared by their serialized bytes.
  EXPECT_EQ(seen.id_visibility().SerializeAsString(),
            MeetingIdentitiesEnv::Sharing(true, true).SerializeAsString());
  EXPECT_EQ(seen.meeting_token().type(), raradiver::v1::SigchainToken::MEETING_TOKEN);
  // The tag is sent as hex text, not as its raw six bytes.
  EXPECT_EQ(seen.meeting_token().token(), hexEncodeUnchecked(MeetingIdentitiesEnv::Tag()));
}

// Participant 1 has a token and participant 2 has none. A token seen before is not looked up
// again, while the lack of one is reported for each snapshot.
TEST_F(MeetingIdentitiesManagerTest, ReportsAnUnchangedTokenOnceAndAMissingOneEveryTime) {
  env.PostIst(1, MeetingIdentitiesEnv::Sharing(true));
  env.Start();
  const auto snapshot =
      MeetingIdentitiesEnv::Keyed({MeetingIdentitiesEnv::Entry(1), MeetingIdentitiesEnv::Entry(2)});
  env.Send(snapshot);
  ASSERT_TRUE(env.PumpUntil([&] { return allReported({1, 2}); }));
  env.Send(snapshot);
  // The second report for participant 2 proves the second snapshot was handled. The wait for the
  // log line after it makes sure participant 1 was considered as well, so its count of 1 is not
  // merely early.
  ASSERT_TRUE(env.PumpUntil([&] { return reportsFor(2) == 2; }));
  ASSERT_TRUE(env.PumpUntil(
      [&] { return env.LogHas("Already seen IST with these values, not queuing user load."); }));
  EXPECT_EQ(reportsFor(1), 1u);
  EXPECT_EQ(env.verified().size(), 1u);
}

// Twelve participants, 0 to 11, need two passes: the first starts with 12 requests and hands out
// ten, so the second starts with 2.
TEST_F(MeetingIdentitiesManagerTest, HandsOutTenRequestsAPassWithTheOwnFirst) {
  const auto ns = numbers(0, 11);
  startWithHeldJobs(ns);
  // Five jobs at once; the own participant (0) went out first.
  auto first = env.verified();
  // Searches all five instead of looking at the first: the jobs run side by side, so their order
  // of arrival is not fixed, but the own entry has to be among them.
  EXPECT_NE(std::find(first.begin(), first.end(), "uid-0"), first.end());
  env.Release();
  ASSERT_TRUE(env.PumpUntil([&] { return allReported(ns); }));

  EXPECT_TRUE(env.LogHas("+ local: 0 remote: 12"));
  EXPECT_TRUE(env.LogHas("+ local: 0 remote: 2"));
  auto changes = env.self_callback.changes();
  // Twelve participants were reported, yet the self callback hears of the own entry alone.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].identity.get_verification_status(), VERIFIED);
  EXPECT_FALSE(changes[0].error.has_value());
  EXPECT_EQ(changes[0].visibility.SerializeAsString(),
            MeetingIdentitiesEnv::Sharing(true).SerializeAsString());
  EXPECT_EQ(changes[0].identity, env.sender.SentFor(env.self)[0].identity);
}

TEST_F(MeetingIdentitiesManagerTest, TheOwnFailureReachesTheSelfCallbackWithItsError) {
  env.PostIst(0, MeetingIdentitiesEnv::Sharing(true));
  env.failing.push_back("uid-0");
  env.Start();
  env.Send(MeetingIdentitiesEnv::Keyed({MeetingIdentitiesEnv::Entry(0)}));
  // The sender's record is read as soon as the callback has been seen, so the manager has to tell
  // the sender first.
  ASSERT_TRUE(env.PumpUntil([&] { return env.self_callback.changes().size() == 1; }));
  const auto change = env.self_callback.changes()[0];
  ASSERT_TRUE(change.error.has_value());
  // The error handed to the callback and the reason sent to the UI must be the same text.
  EXPECT_EQ(change.error->printf(), env.sender.SentFor(env.self)[0].reason);
  EXPECT_EQ(change.identity.get_verification_status(), FAILED);
}

// The own entry has no token here, so its outcome is NO_IDENTITY; with a null callback it must
// still reach the sender.
TEST_F(MeetingIdentitiesManagerTest, WithoutSelfCallbackOnlyTheSenderHearsOfTheOwnEntry) {
  env.Start(false);
  env.Send(MeetingIdentitiesEnv::Keyed({MeetingIdentitiesEnv::Entry(0)}));
  ASSERT_TRUE(env.PumpUntil([&] { return allReported({0}); }));
  EXPECT_TRUE(env.self_callback.changes().empty());
}

// Of eleven requests, ten are handed out in the first pass and the eleventh waits. That one is
// dropped when its participant leaves, and the cached results of the other ten are forgotten.
TEST_F(MeetingIdentitiesManagerTest, ALeaverIsDroppedWhileWaitingAndLookedUpAfreshOnReturn) {
  const auto ns = numbers(1, 11);
  const auto keyed = startWithHeldJobs(ns);
  // All leave while the second five jobs run and one request waits. The
  // worker holds its lock until it has handed out the batch.
  ParticipantInfo left;
  left.left = keyed;
  // Sent from a thread of its own because the call blocks on the worker's lock. On the test's
  // thread, Let would never be reached and the worker could not go on.
  std::thread leaving([&] { env.Send(left); });
  // Passes the first five checks, so the other five are handed out and stop at the hold.
  env.Let(5);
  leaving.join();
  env.Release();
  // Ten reports and no eleventh: the waiting request went with its participant.
  ASSERT_TRUE(env.PumpUntil([&] { return env.sender.count() == 10; }));
  // Makes sure the leaving has been handled before everyone is keyed again; otherwise cached
  // tokens could suppress the new lookups.
  ASSERT_TRUE(env.PumpUntil([&] { return logCount("Filtering participants from 0 keyed") == 1; }));

  env.Send(MeetingIdentitiesEnv::Keyed(keyed));
  // All eleven are looked up again, so the total is 10 + 11 = 21.
  ASSERT_TRUE(env.PumpUntil([&] { return allReported(ns, 1) && env.sender.count() == 21; }));
  // Exactly one participant has a single report, the one whose first request was dropped; the
  // others have two.
  std::size_t reported_once = 0;
  for (auto n : ns) reported_once += reportsFor(n) == 1 ? 1 : 0;
  EXPECT_EQ(reported_once, 1u);
  EXPECT_EQ(env.verified().size(), 21u);
}

// Both queued snapshots are taken in one pass. The arrival is applied before the departure, so
// participant 2 is gone by the time requests are handed out; the other order would leave it in and
// have it verified.
TEST_F(MeetingIdentitiesManagerTest, SnapshotsQueuedDuringAPassAreHandledInOrderInTheNext) {
  const auto keyed = sharing(numbers(1, 2));
  env.HoldVerification();
  env.Start();
  env.Send(MeetingIdentitiesEnv::Keyed({keyed[0]}));
  ASSERT_TRUE(env.PumpUntil([&] { return env.held() == 1; }));
  // Participant 2 arrives and leaves while the pass waits for its job.
  env.Send(MeetingIdentitiesEnv::Keyed({keyed[1]}));
  ParticipantInfo left;
  left.left = {keyed[1]};
  env.Send(left);
  env.Release();
  ASSERT_TRUE(env.PumpUntil([&] { return env.LogHas("pi requests=2"); }));
  ASSERT_TRUE(env.PumpUntil([&] { return allReported({1}); }));
  // Ends the worker before the final counts, so no late report for participant 2 can follow. The
  // pump keeps running because Shutdown may wait for work that needs the host.
  env.pump.RunWhilePumping([&] { env.manager->Shutdown(env.user.ctx); });
  EXPECT_EQ(reportsFor(2), 0u);
  EXPECT_EQ(env.verified(), std::vector<std::string>{"uid-1"});
}

TEST_F(MeetingIdentitiesManagerTest, ShutdownTwiceDoesItsWorkOnceAndSilencesTheManager) {
  env.Start();
  env.manager->Shutdown(env.user.ctx);
  env.manager->Shutdown(env.user.ctx);
  env.Send(MeetingIdentitiesEnv::Keyed({MeetingIdentitiesEnv::Entry(1)}));
  // Gives a late report the chance to appear; without pumping, a count of 0 would prove little.
  env.pump.Pump(20);
  EXPECT_EQ(env.sender.count(), 0u);
  EXPECT_EQ(workerEnds(), 1u);
}

// The manager is destroyed without a Shutdown call while a check waits for its cancellation, so
// the destructor has to cancel it or the reset would not return.
TEST_F(MeetingIdentitiesManagerTest, DestroyingARunningManagerShutsItDown) {
  env.PostIst(1, MeetingIdentitiesEnv::Sharing(true));
  env.hanging.push_back("uid-1");
  env.Start();
  env.Send(MeetingIdentitiesEnv::Keyed({MeetingIdentitiesEnv::Entry(1)}));
  ASSERT_TRUE(env.PumpUntil([&] { return env.verified().size() == 1; }));
  env.manager.reset();
  // A check that was cut off by the shutdown is not reported as a failure.
  EXPECT_EQ(env.sender.count(), 0u);
  EXPECT_EQ(workerEnds(), 1u);
}

TEST_F(MeetingIdentitiesManagerTest, AfterACutOffPassLaterParticipantsAreStillVerified) {
  env.PostIst(1, MeetingIdentitiesEnv::Sharing(true));
  env.PostIst(2, MeetingIdentitiesEnv::Sharing(true));
  env.hanging.push_back("uid-1");
  env.Start();
  env.Send(MeetingIdentitiesEnv::Keyed({MeetingIdentitiesEnv::Entry(1)}));
  ASSERT_TRUE(env.PumpUntil([&] { return env.verified().size() == 1; }));
  // The dispatch is waiting for its job on the clock.
  ASSERT_TRUE(Eventually([&] { return env.user.clock.waiters() >= 1; }));
  // The clock moves only after the dispatch has started to wait on it. Moved sooner, the five
  // minutes would pass before the deadline was set and the pass would not be cut off.
  env.user.clock.Advance(std::chrono::minutes(5));
  ASSERT_TRUE(env.PumpUntil([&] { return env.LogHas("unable to run execute worker loop: "); }));
  // A pass that is cut off reports nothing, not even a failure, so participant 1 is still open.
  EXPECT_EQ(env.sender.count(), 0u);

  env.hanging.clear();
  // Participant 1 comes with the same token as before. It has to be asked again, as the cut-off
  // pass must not leave the token marked as seen.
  env.Send(MeetingIdentitiesEnv::Keyed(
      {MeetingIdentitiesEnv::Entry(1), MeetingIdentitiesEnv::Entry(2)}));
  ASSERT_TRUE(env.PumpUntil([&] { return allReported({1, 2}); }));
  EXPECT_EQ(env.sender.SentFor(MeetingIdentitiesEnv::Participant(1))[0]
                .identity.get_verification_status(),
            VERIFIED);
  EXPECT_EQ(env.sender.SentFor(MeetingIdentitiesEnv::Participant(2))[0]
                .identity.get_verification_status(),
            VERIFIED);
}

// A verification that failed (the key server busy, the check refused) is no
// lasting verdict on a token: the next snapshot with the same token asks
// again, and once the key server answers the participant is verified.
TEST_F(MeetingIdentitiesManagerTest, AFailedVerificationIsAskedAgainByTheNextSnapshot) {
  struct Case {
    const char* name;
    // Points to the environment's list that causes the failure, so both rows run through the same
    // steps.
    std::vector<std::string> MeetingIdentitiesEnv::*failure;
  };
  const std::vector<Case> cases = {
      {"the key server busy", &MeetingIdentitiesEnv::unanswered},
      {"the verification refused", &MeetingIdentitiesEnv::failing},
  };
  // One manager serves both rows; each row uses a participant of its own, so what was cached for
  // the first cannot affect the second.
  env.Start();
  for (std::uint8_t n = 1; n <= cases.size(); ++n) {
    const Case& c = cases[n - 1];
    SCOPED_TRACE(c.name);
    const std::string uid = "uid-" + std::to_string(n);
    env.PostIst(n, MeetingIdentitiesEnv::Sharing(true));
    const auto snapshot = MeetingIdentitiesEnv::Keyed({MeetingIdentitiesEnv::Entry(n)});
    (env.*c.failure).push_back(uid);
    env.Send(snapshot);
    ASSERT_TRUE(env.PumpUntil([&] { return reportsFor(n) == 1; }));
    EXPECT_EQ(env.sender.SentFor(MeetingIdentitiesEnv::Participant(n))[0]
                  .identity.get_verification_status(),
              FAILED);

    (env.*c.failure).clear();
    env.Send(snapshot);
    const std::string dropped = "Already seen IST with these values, not queuing user load.";
    // Either outcome ends the wait: a second report, or the log line saying the snapshot was
    // dropped. The count after it then tells which one it was, without running into the time
    // limit.
    EXPECT_TRUE(env.PumpUntil([&] { return reportsFor(n) == 2 || logCount(dropped) >= n; }));
    const auto sent = env.sender.SentFor(MeetingIdentitiesEnv::Participant(n));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].identity.get_verification_status(), VERIFIED);
  }
}

// The same snapshot over and over, one participant's verification failing
// for good and another's verified: each snapshot asks the key server again
// for the failing one alone, and the dispatch's job threads, the
// descriptors and the cost of a snapshot (board reads, key-server reads,
// verifications, reports) are where the first snapshot left them, however
// long the meeting runs.
TEST_F(MeetingIdentitiesManagerTest, ALongRunOfFailingVerificationsCostsTheSameEachSnapshot) {
  env.PostIst(1, MeetingIdentitiesEnv::Sharing(true));
  env.PostIst(2, MeetingIdentitiesEnv::Sharing(true));
  env.failing.push_back("uid-1");
  env.Start();
  const auto snapshot =
      MeetingIdentitiesEnv::Keyed({MeetingIdentitiesEnv::Entry(1), MeetingIdentitiesEnv::Entry(2)});
  const auto send = [&](std::size_t round) {
    env.Send(snapshot);
    // Participant 1 gains one report in each round, while participant 2 stays at its first. A
    // failed ASSERT leaves just this lambda, not the test.
    ASSERT_TRUE(env.PumpUntil([&] { return reportsFor(1) == round + 1 && reportsFor(2) == 1; }));
  };
  // The first round creates whatever threads and descriptors the manager keeps, so the baseline is
  // taken after it.
  send(0);
  const std::size_t threads = testing::ThreadCount();
  const std::size_t descriptors = testing::OpenDescriptorCount();
  testing::RunNThen4NRounds(8, send, [&](std::size_t rounds) {
    EXPECT_LE(testing::ThreadCountOnceAtMost(threads), threads);
    EXPECT_LE(testing::OpenDescriptorCount(), descriptors);
    // Both participants' boards are read for each snapshot, as the token has to be seen before it
    // can be recognised. The key server is asked once per round for participant 1 and once in all
    // for participant 2: after 8 rounds that makes 16 board reads, 9 requests and 9 checks.
    EXPECT_EQ(env.meeting.log().Count("GetFromBoard"), 2 * rounds);
    EXPECT_EQ(env.requests().size(), rounds + 1);
    EXPECT_EQ(env.verified().size(), rounds + 1);
    EXPECT_EQ(reportsFor(1), rounds);
    EXPECT_EQ(reportsFor(2), 1u);
  });
}

// Snapshots and shut-downs from several threads while jobs report from theirs.
class MeetingIdentitiesManagerThreadsTest : public MeetingIdentitiesManagerTest {};

// Twenty snapshots of the same eight participants arrive from four threads. However they
// interleave, each participant is to be reported once.
TEST_F(MeetingIdentitiesManagerThreadsTest, SnapshotsFromManyThreadsAreAllHandled) {
  std::vector<ParticipantInfoUser> keyed;
  for (std::uint8_t n = 0; n < 8; ++n) {
    // The even ones share their attestation, the odd ones post a token that does not.
    env.PostIst(n, MeetingIdentitiesEnv::Sharing(n % 2 == 0));
    keyed.push_back(MeetingIdentitiesEnv::Entry(n));
  }
  env.Start();
  // A pass holds the lock across its board reads, so the host keeps beating
  // while the snapshots go in.
  env.pump.RunWhilePumping([&] {
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&] {
        for (int i = 0; i < 5; ++i) env.Send(MeetingIdentitiesEnv::Keyed(keyed));
      });
    }
    // The joins have to happen inside the pumped block, since a sender can be waiting for a pass
    // that needs the host.
    for (auto& s : senders) s.join();
  });
  auto all_reported = [&] {
    // Participant 0 is included: the own entry is reported to the sender like the rest.
    for (std::uint8_t n = 0; n < 8; ++n) {
      if (env.sender.SentFor(MeetingIdentitiesEnv::Participant(n)).empty()) return false;
    }
    return true;
  };
  ASSERT_TRUE(env.PumpUntil(all_reported));
  // Snapshots may still be queued: their board reads need the host.
  env.pump.RunWhilePumping([&] { env.manager->Shutdown(env.user.ctx); });
  // Cached after the first look, verified (even) or not shared (odd) once.
  for (std::uint8_t n = 0; n < 8; ++n) {
    // Checked after Shutdown, when no further report can arrive. A token that shares nothing is
    // cached as well, unlike a missing token, which is reported again each time.
    EXPECT_EQ(env.sender.SentFor(MeetingIdentitiesEnv::Participant(n)).size(), 1u);
  }
  // Participants 0, 2, 4 and 6; the odd ones never get as far as the check.
  EXPECT_EQ(env.verified().size(), 4u);
}

// Seven participants against five jobs at a time, so the shutdown meets five running checks and
// two requests that have not started.
TEST_F(MeetingIdentitiesManagerThreadsTest, ShutdownDuringRunningJobsCancelsThem) {
  const auto ns = numbers(1, 7);
  const auto keyed = sharing(ns);
  for (auto n : ns) env.hanging.push_back("uid-" + std::to_string(n));
  env.Start();
  env.Send(MeetingIdentitiesEnv::Keyed(keyed));
  // All five checks have begun and end only when their contexts are cancelled, so the joins below
  // return only if Shutdown cancels them.
  ASSERT_TRUE(env.PumpUntil([&] { return env.verified().size() == 5; }));
  std::thread stopper([&] { env.manager->Shutdown(env.user.ctx); });
  // A second caller overlaps the first, and both calls have to return.
  std::thread again([&] { env.manager->Shutdown(env.user.ctx); });
  stopper.join();
  again.join();
  // Neither the cancelled checks nor the two requests still waiting may produce a report.
  EXPECT_EQ(env.sender.count(), 0u);
}

// The board reads' pump moves the user's clock: work it runs that waits on
// that clock fails the row and is ended, rather than hanging it.
TEST_F(MeetingIdentitiesManagerTest, WorkWaitingOnTheUsersClockFailsTheRowAndEnds) {
  testing::ExpectPumpEndsWorkWaitingOn(env.pump, env.user.clock);
}

}  // namespace
}  // namespace jexobase
