// A phone that stays signed in for days: round after round under one Init,
// a call is started and ended, a call is taken up with its partner's early
// pack and ended, and a call is declined after its pack came. After N and
// then 4N rounds no pack is queued and the threads are where the first
// round left them. So with a second host thread starting and ending calls
// of its own beside the host's.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "core/frame_object_check.h"
#include "phone/queued_key_packs.h"
#include "phone/runner.h"
#include "support/before_host_call.h"
#include "support/long_run_rounds.h"
#include "support/manual_clock.h"
#include "support/phone_call_relay.h"
#include "support/phone_key_pack_signer.h"
#include "support/phone_key_server.h"
#include "support/phone_test_host.h"
#include "support/thread_count.h"

namespace jexobase {
namespace {

class RunnerCallRoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.runner().SetClock(&clock);
    ASSERT_TRUE(host.InitAndSignIn());
  }

  void round(std::size_t r) {
    const std::string prefix = "round-" + std::to_string(r) + "-";
    // Started, its pack posted, ended.
    host.phone().StartCall(kPartner, "partner-hw", prefix + "placed", true);
    ASSERT_TRUE(host.PumpUntil([&] { return host.SentCount(prefix + "placed") > 0; }));
    host.phone().EndCall(prefix + "placed");
    // Answered after its partner's pack came.
    host.phone().OnRecvUserMessage(prefix + "answered", testing::EarlyKeyPackMessage());
    host.phone().StartCall(kPartner, "partner-hw", prefix + "answered", false);
    host.phone().EndCall(prefix + "answered");
    // Declined.
    host.phone().OnRecvUserMessage(prefix + "declined", testing::EarlyKeyPackMessage());
    host.phone().EndCall(prefix + "declined");
    host.Step();
  }

  // A second host thread places a call and ends it at once, its pack's
  // post still out, while the host's own thread runs its round.
  void roundBesideASecondHostThread(std::size_t r) {
    const std::string session = "round-" + std::to_string(r) + "-other";
    std::thread other([&] {
      host.phone().StartCall(kPartner, "partner-hw", session, true);
      host.phone().EndCall(session);
    });
    round(r);
    other.join();
    host.Step();
  }

  // The rounds, each beside a second host thread's call when `beside`.
  void runRounds(bool beside) {
    const auto each = [&](std::size_t r) {
      if (beside) {
        roundBesideASecondHostThread(r);
      } else {
        round(r);
      }
    };
    constexpr std::size_t kN = 3;
    ASSERT_NO_FATAL_FAILURE(each(0));
    const std::size_t threads = testing::ThreadCount();
    const std::size_t descriptors = testing::OpenDescriptorCount();
    testing::RunNThen4NRounds(
        kN, each,
        [&](std::size_t done) {
          EXPECT_EQ(host.runner().QueuedKeyPackCount(), 0U);
          EXPECT_EQ(host.runner().CallCount(), 0U) << "calls still on";
          EXPECT_LE(host.runner().EndedSessionCount(), phone::QueuedKeyPacks::kCapacity);
          EXPECT_EQ(host.LogCount("handling queued PKP"), done);
          EXPECT_EQ(testing::ThreadCountOnceAtMost(threads), threads);
          EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);
        });
  }

  const UserID kPartner{"partner"};
  testing::ManualClock clock;
  testing::PhoneKeyServer key_server;
  testing::PhoneTestHost host{key_server.server, UserID("abc"), "phone-device-7"};
};

TEST_F(RunnerCallRoundsTest, NAnd4NRoundsUnderOneInitLeaveNoPackAndNoThread) {
  runRounds(false);
}

TEST_F(RunnerCallRoundsTest, NAnd4NRoundsBesideASecondHostThreadLeaveNoCallAndNoThread) {
  runRounds(true);
}

}  // namespace
}  // namespace jexobase

namespace jexobase {
namespace {

// Where a round's host makes its calls.
enum class CallsFrom { kThisThread, kAnotherHostThread, kALibraryThread };

void From(CallsFrom where, const std::function<void()>& act) {
  switch (where) {
    case CallsFrom::kThisThread:
      act();
      return;
    case CallsFrom::kAnotherHostThread:
      testing::OnAnotherThread(act);
      return;
    case CallsFrom::kALibraryThread:
      testing::OnALibraryThread(act);
      return;
  }
}

// Two phones signed in for days: round after round a call between them is
// started, keyed and ended, its calls made in turn on the host's thread, on
// a second host thread and from a web request's handler on one of the
// library's threads. After N and then 4N rounds no call is on, no pack
// waits, the ended sessions stay within their bound and go once their
// lifetime is over, and the threads, descriptors and contexts are where
// the first round left them.
class RunnerKeyedCallRoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(caller.InitAndSignIn());
    ASSERT_TRUE(callee.InitAndSignIn());
  }

  void round(std::size_t r) {
    const std::string session = "keyed-" + std::to_string(r);
    const auto where = static_cast<CallsFrom>(r % 3);
    testing::PhoneCallRelay relay{caller, callee, session};
    From(where, [&] {
      caller.phone().StartCall(callee.uid(), callee.hardware_id(), session, true);
      callee.phone().StartCall(caller.uid(), caller.hardware_id(), session, false);
    });
    ASSERT_TRUE(relay.PumpUntil(
        [&] { return !caller.Keys(session).empty() && !callee.Keys(session).empty(); }))
        << session;
    From(where, [&] {
      caller.phone().EndCall(session);
      callee.phone().EndCall(session);
    });
    for (int turn = 0; turn < 3; ++turn) relay.Step();
    EXPECT_EQ(caller.Keys(session).size(), 1U) << session;
    EXPECT_EQ(callee.Keys(session).size(), 1U) << session;
    EXPECT_TRUE(caller.CallErrors(session).empty()) << session;
    EXPECT_TRUE(callee.CallErrors(session).empty()) << session;
  }

  void expectNothingLeft(std::size_t threads, std::size_t descriptors, std::size_t contexts) {
    for (testing::PhoneTestHost* host : {&caller, &callee}) {
      EXPECT_EQ(host->runner().CallCount(), 0U);
      EXPECT_EQ(host->runner().QueuedKeyPackCount(), 0U);
      EXPECT_LE(host->runner().EndedSessionCount(), phone::QueuedKeyPacks::kCapacity);
    }
    EXPECT_LE(testing::ThreadCountOnceAtMost(threads), threads);
    EXPECT_LE(testing::OpenDescriptorCount(), descriptors);
    EXPECT_LE(testing::CountOnceAtMost(FrameObjectRecordCount, contexts), contexts);
  }

  testing::PhoneKeyServer key_server;
  testing::PhoneTestHost caller{key_server.server, UserID("alice"), "alice-phone"};
  testing::PhoneTestHost callee{key_server.server, UserID("bob"), "bob-phone"};
};

TEST_F(RunnerKeyedCallRoundsTest, NAnd4NKeyedCallsFromEveryThreadLeaveNothingBehind) {
  constexpr std::size_t kN = 6;
  ASSERT_NO_FATAL_FAILURE(round(0));
  const std::size_t threads = testing::ThreadCount();
  const std::size_t descriptors = testing::OpenDescriptorCount();
  const std::size_t contexts = FrameObjectRecordCount();
  testing::RunNThen4NRounds(
      kN, [&](std::size_t r) { round(r); },
      [&](std::size_t) { expectNothingLeft(threads, descriptors, contexts); });

  for (testing::PhoneTestHost* host : {&caller, &callee}) {
    host->clock().Advance(phone::QueuedKeyPacks::kLifetime + std::chrono::seconds(1));
    host->Step();
    EXPECT_EQ(host->runner().EndedSessionCount(), 0U);
  }
}

}  // namespace
}  // namespace jexobase
