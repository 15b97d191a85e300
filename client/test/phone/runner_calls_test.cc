#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "phone/phone.pb.h"
#include "phone/queued_key_packs.h"
#include "phone/runner.h"
#include "support/manual_clock.h"
#include "support/phone_key_pack_signer.h"
#include "support/phone_key_server.h"
#include "support/phone_test_host.h"

namespace jexobase::phone {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using testing::ManualClock;
using testing::PhoneKeyServer;
using testing::PhoneTestHost;
using ::testing::StartsWith;
using Bytes = std::vector<std::uint8_t>;

const std::string kSession = "call-1";
const UserID kPartner{"partner"};
const std::string kPartnerHardwareID = "partner-hw";

Bytes bytesOf(const ::phone::SendUserMessagePayload& payload) {
  const std::string text = payload.SerializeAsString();
  return {text.begin(), text.end()};
}

// One signed-in phone host whose calls have no partner on the line: the
// tests drive the call table from one side.
class RunnerCallsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.InitAndSignIn()); }

  void StartCall(const std::string& session_id = kSession) {
    host.phone().StartCall(kPartner, kPartnerHardwareID, session_id, true);
  }
  bool PumpUntilSent(const std::string& session_id) {
    return host.PumpUntil([&] { return host.SentCount(session_id) > 0; });
  }
  // The one error the host got for the session, at once.
  ErrorDesc OnlyError(const std::string& session_id = kSession) const {
    const std::vector<ErrorDesc> errors = host.CallErrors(session_id);
    EXPECT_EQ(errors.size(), 1U);
    return errors.empty() ? ErrorDesc() : errors[0];
  }

  // What a fixture may hand the runner as its clock: it outlives the host.
  ManualClock clock;
  PhoneKeyServer key_server;
  PhoneTestHost host{key_server.server, UserID("abc"), "phone-device-7"};
};

struct NoCallCase {
  const char* name;
  Bytes message;
  int code;
  std::string error;
};

void PrintTo(const NoCallCase& c, std::ostream* os) { *os << c.name; }

class RunnerNoCallMessageTest : public RunnerCallsTest,
                                public ::testing::WithParamInterface<NoCallCase> {};

// What is not a key pack needs a call; the host hears of it inside
// OnRecvUserMessage.
TEST_P(RunnerNoCallMessageTest, ReportsAtOnce) {
  host.phone().OnRecvUserMessage(kSession, GetParam().message);
  const ErrorDesc error = OnlyError();
  EXPECT_EQ(error.get_error_code(), GetParam().code);
  EXPECT_EQ(error.get_error_msg(), GetParam().error);
  EXPECT_EQ(host.LogCount("queuing PKP received before call started"), 0U);
}

const std::string kNoActiveCall = "internal error during OnRecvUserMessage: no active call";

INSTANTIATE_TEST_SUITE_P(
    Messages, RunnerNoCallMessageTest,
    ::testing::Values(NoCallCase{"Ack", bytesOf(testing::AckPayload(true)), 1, kNoActiveCall},
                      NoCallCase{"Nack", bytesOf(testing::AckPayload(false)), 1, kNoActiveCall},
                      NoCallCase{"EmptyPayload", {}, 1, kNoActiveCall},
                      // Field 1 announces five bytes and carries one.
                      NoCallCase{"Truncated",
                                 {0x0a, 0x05, 0x01},
                                 6001,
                                 "internal error during OnRecvUserMessage: parsing message error: "
                                 "phone.SendUserMessagePayload"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerCallsTest, MalformedMessageForAnActiveCallIsReportedAndTheCallStays) {
  StartCall();
  host.phone().OnRecvUserMessage(kSession, {0xff, 0xff, 0xff});
  EXPECT_EQ(OnlyError().get_error_code(), 6001);
  StartCall();
  EXPECT_EQ(host.LogCount("StartCall(): session_id: " + kSession + " already in progress, bailing"),
            1U);
}

TEST_F(RunnerCallsTest, StartCallTwiceLeavesTheFirstCallAndItsPost) {
  StartCall();
  host.phone().StartCall(UserID("someone-else"), "other-hw", kSession, false);
  EXPECT_THAT(host.Lines("StartCall"),
              Contains("E StartCall(): session_id: " + kSession + " already in progress, bailing"));
  ASSERT_TRUE(PumpUntilSent(kSession));
  // A later call's post runs after everything the worker was given before.
  StartCall("later");
  ASSERT_TRUE(PumpUntilSent("later"));

  EXPECT_EQ(host.SentCount(kSession), 1U);
  EXPECT_EQ(key_server.signer.Requests().size(), 2U);
  EXPECT_THAT(host.app().log().Calls("OnCallKeyError"), IsEmpty());
  host.phone().EndCall(kSession);
  EXPECT_THAT(host.CallErrors(kSession), IsEmpty());
}

TEST_F(RunnerCallsTest, SecurityCodeOfAnUnknownSessionIsAnErrorWithoutCallback) {
  const ErrorOrResult<std::string> code = host.phone().GetCallerSecurityCode("unknown");
  ASSERT_FALSE(code.is_result());
  EXPECT_EQ(code.get_error().get_error_code(), 1);
  EXPECT_EQ(code.get_error().get_error_msg(),
            "internal error during GetCallerSecurityCode: no active call");
  EXPECT_THAT(host.app().log().Calls("OnCallKeyError"), IsEmpty());
  EXPECT_THAT(host.Lines("GetCallerSecurityCode"),
              Contains("E failed to get security code: internal error during "
                       "GetCallerSecurityCode: no active call"));
}

TEST_F(RunnerCallsTest, EndCallOfAnUnknownSessionReportsAtOnce) {
  StartCall();
  host.phone().EndCall(kSession);
  EXPECT_THAT(host.CallErrors(kSession), IsEmpty());
  host.phone().EndCall(kSession);
  const ErrorDesc error = OnlyError();
  EXPECT_EQ(error.get_error_code(), 1);
  EXPECT_EQ(error.get_error_msg(), "internal error during EndCall: no active call");
}

// How a pack queued before its call ends: each way leaves nothing queued.
struct QueuedPackEnd {
  const char* name;
  std::function<void(PhoneTestHost&, ManualClock&)> end;
  // The host heard that there was no call to end.
  bool reported;
};

void PrintTo(const QueuedPackEnd& c, std::ostream* os) { *os << c.name; }

class RunnerQueuedPackEndTest : public RunnerCallsTest,
                                public ::testing::WithParamInterface<QueuedPackEnd> {
 protected:
  void SetUp() override {
    host.runner().SetClock(&clock);
    RunnerCallsTest::SetUp();
  }
};

TEST_P(RunnerQueuedPackEndTest, LeavesNothingQueuedAndStartsNoCallWithIt) {
  host.phone().OnRecvUserMessage(kSession, testing::EarlyKeyPackMessage());
  ASSERT_EQ(host.runner().QueuedKeyPackCount(), 1U);
  GetParam().end(host, clock);
  EXPECT_EQ(host.runner().QueuedKeyPackCount(), 0U);
  EXPECT_EQ(host.CallErrors(kSession).size(), GetParam().reported ? 1U : 0U);
  if (GetParam().reported) {
    EXPECT_EQ(OnlyError().get_error_msg(), "internal error during EndCall: no active call");
  }
  if (host.phone().GetCallerSecurityCode(kSession).get_error().get_error_msg() == "not inited") {
    return;
  }
  StartCall();
  EXPECT_EQ(host.LogCount("handling queued PKP"), 0U) << "a call took up a pack that was gone";
}

const auto kLifetime = QueuedKeyPacks::kLifetime;

INSTANTIATE_TEST_SUITE_P(
    Ends, RunnerQueuedPackEndTest,
    ::testing::Values(
        // The host declines the call: it never starts it, and ends it.
        QueuedPackEnd{"EndCallWithoutACall",
                      [](PhoneTestHost& h, ManualClock&) { h.phone().EndCall(kSession); }, true},
        // From a host thread that the main thread waits for.
        QueuedPackEnd{"EndCallOnAnotherHostThread",
                      [](PhoneTestHost& h, ManualClock&) {
                        std::thread([&h] { h.phone().EndCall(kSession); }).join();
                      },
                      true},
        QueuedPackEnd{"Uninit", [](PhoneTestHost& h, ManualClock&) { h.phone().Uninit(); }, false},
        QueuedPackEnd{"ExpiredAtTheLifetime",
                      [](PhoneTestHost& h, ManualClock& clock) {
                        clock.Advance(kLifetime);
                        h.Step();
                      },
                      false},
        QueuedPackEnd{"ExpiredPastTheLifetime",
                      [](PhoneTestHost& h, ManualClock& clock) {
                        clock.Advance(kLifetime + std::chrono::seconds(1));
                        h.Step();
                      },
                      false}),
    [](const auto& info) { return std::string(info.param.name); });

class RunnerQueuedPackBoundsTest : public RunnerCallsTest {
 protected:
  void SetUp() override {
    host.runner().SetClock(&clock);
    RunnerCallsTest::SetUp();
  }
};

TEST_F(RunnerQueuedPackBoundsTest, APackJustShortOfItsLifetimeIsTakenUpByItsCall) {
  host.phone().OnRecvUserMessage(kSession, testing::EarlyKeyPackMessage());
  clock.Advance(kLifetime - std::chrono::milliseconds(1));
  host.Step();
  ASSERT_EQ(host.runner().QueuedKeyPackCount(), 1U);
  StartCall();
  EXPECT_EQ(host.LogCount("handling queued PKP"), 1U);
  EXPECT_EQ(host.runner().QueuedKeyPackCount(), 0U);
}

// How packs reach the queue before the host starts kSession's call, and what
// that call then finds. Nothing tells the packs' senders apart, so a queued
// pack keeps its place: what does not fit is refused, and the host hears
// of it.
struct QueuedPackBound {
  const char* name;
  std::function<void(PhoneTestHost&, ManualClock&)> send;
  // kSession's call takes up a queued pack.
  bool taken_up;
  std::size_t queued;
  // How many packs were refused, each reported to the host with `refusal`.
  std::size_t refused;
  std::string refusal;
};

void PrintTo(const QueuedPackBound& c, std::ostream* os) { *os << c.name; }

class RunnerQueuedPackBoundTest : public RunnerQueuedPackBoundsTest,
                                  public ::testing::WithParamInterface<QueuedPackBound> {};

TEST_P(RunnerQueuedPackBoundTest, KeepsTheTotalBoundAndWhatWasQueuedFirst) {
  GetParam().send(host, clock);
  EXPECT_EQ(host.runner().QueuedKeyPackCount(), GetParam().queued);
  const auto errors = host.app().log().Calls("OnCallKeyError");
  EXPECT_EQ(errors.size(), GetParam().refused);
  for (const auto& error : errors) {
    EXPECT_EQ(error.error->get_error_msg(),
              "internal error during OnRecvUserMessage: " + GetParam().refusal);
  }
  StartCall();
  EXPECT_EQ(host.LogCount("handling queued PKP"), GetParam().taken_up ? 1U : 0U);
}

const std::string kQueueFull = "too many key packs wait for their calls";
const std::string kPackTooLarge = "key pack too large to wait for its call";

// One pack each for `count` sessions named `prefix` and a number, 1 ms apart.
void sendPacks(PhoneTestHost& h, ManualClock& clock, const std::string& prefix, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    clock.Advance(std::chrono::milliseconds(1));
    h.phone().OnRecvUserMessage(prefix + std::to_string(i), testing::EarlyKeyPackMessage());
  }
}

void sendPack(PhoneTestHost& h, const std::vector<std::uint8_t>& message) {
  h.phone().OnRecvUserMessage(kSession, message);
}

const auto kCapacity = QueuedKeyPacks::kCapacity;
const auto kMaxPackBytes = QueuedKeyPacks::kMaxPackBytes;

INSTANTIATE_TEST_SUITE_P(
    Bounds, RunnerQueuedPackBoundTest,
    ::testing::Values(
        // One partner rings calls it never lets start, each with an early
        // pack, after another partner's call rang.
        QueuedPackBound{"OnePartnersFloodLeavesAnotherPartnersPack",
                        [](PhoneTestHost& h, ManualClock& clock) {
                          sendPack(h, testing::EarlyKeyPackMessage());
                          sendPacks(h, clock, "flood-", kCapacity);
                        },
                        true, kCapacity, 1, kQueueFull},
        // Made-up sessions, twice as many as the queue holds, within one
        // ring; the host answers a second later.
        QueuedPackBound{"AFloodOfOtherSessionsLeavesTheRingingCallsPack",
                        [](PhoneTestHost& h, ManualClock& clock) {
                          sendPack(h, testing::EarlyKeyPackMessage());
                          sendPacks(h, clock, "flood-", 2 * kCapacity);
                          clock.Advance(std::chrono::seconds(1));
                        },
                        true, kCapacity, kCapacity + 1, kQueueFull},
        // The total bound: a pack for a new session waits for room.
        QueuedPackBound{"PastTheCapacityANewSessionsPackIsRefused",
                        [](PhoneTestHost& h, ManualClock& clock) {
                          sendPacks(h, clock, "other-", kCapacity);
                          sendPack(h, testing::EarlyKeyPackMessage());
                        },
                        false, kCapacity, 1, kQueueFull},
        QueuedPackBound{"AFullQueueTakesASessionsPackAgain",
                        [](PhoneTestHost& h, ManualClock& clock) {
                          sendPack(h, testing::EarlyKeyPackMessage());
                          sendPacks(h, clock, "other-", kCapacity - 1);
                          sendPack(h, testing::EarlyKeyPackMessage());
                        },
                        true, kCapacity, 0, ""},
        // Once a flood stops, its packs expire and make room.
        QueuedPackBound{"ExpiredPacksMakeRoom",
                        [](PhoneTestHost& h, ManualClock& clock) {
                          sendPacks(h, clock, "flood-", kCapacity);
                          clock.Advance(kLifetime);
                          sendPack(h, testing::EarlyKeyPackMessage());
                        },
                        true, 1, 0, ""},
        QueuedPackBound{"APackAtTheByteBoundWaits",
                        [](PhoneTestHost& h, ManualClock&) {
                          sendPack(h, testing::EarlyKeyPackMessage(kMaxPackBytes));
                        },
                        true, 1, 0, ""},
        QueuedPackBound{"APackPastTheByteBoundIsRefused",
                        [](PhoneTestHost& h, ManualClock&) {
                          sendPack(h, testing::EarlyKeyPackMessage(kMaxPackBytes + 1));
                        },
                        false, 0, 1, kPackTooLarge},
        // A refused pack changes nothing: the one queued before stays.
        QueuedPackBound{"AnOversizedPackSentAgainLeavesTheEarlierOne",
                        [](PhoneTestHost& h, ManualClock&) {
                          sendPack(h, testing::EarlyKeyPackMessage());
                          sendPack(h, testing::EarlyKeyPackMessage(kMaxPackBytes + 1));
                        },
                        true, 1, 1, kPackTooLarge}),
    [](const auto& info) { return std::string(info.param.name); });

// A partner's pack that comes after the host ended its call waits for no
// call: the session is over, and a later call under the same session id is
// another call, which must not take up the ended one's pack.
TEST_F(RunnerQueuedPackBoundsTest, APackComingAfterItsCallEndedIsNotQueued) {
  StartCall();
  ASSERT_TRUE(PumpUntilSent(kSession));
  host.phone().EndCall(kSession);
  host.phone().OnRecvUserMessage(kSession, testing::EarlyKeyPackMessage());
  EXPECT_EQ(host.runner().QueuedKeyPackCount(), 0U);
  StartCall();
  EXPECT_EQ(host.LogCount("handling queued PKP"), 0U) << "a new call took up an ended call's pack";
}

// What becomes of a partner's pack for kSession after the host's steps:
// the pack of a session the host ended is late for that call, and no later
// call takes it up; one for a session started again goes to the new call.
enum class PackFate { kQueued, kDropped, kToTheCall };

class RunnerEndedSessionPackTest;

struct EndedSessionCase {
  const char* name;
  std::function<void(RunnerEndedSessionPackTest&, PhoneTestHost&, ManualClock&)> steps;
  PackFate fate;
};

void PrintTo(const EndedSessionCase& c, std::ostream* os) { *os << c.name; }

class RunnerEndedSessionPackTest : public RunnerQueuedPackBoundsTest,
                                   public ::testing::WithParamInterface<EndedSessionCase> {
 public:
  void Start(const std::string& session_id = kSession) { StartCall(session_id); }
  bool Sent(const std::string& session_id) { return PumpUntilSent(session_id); }
};

TEST_P(RunnerEndedSessionPackTest, AnEndedSessionsPackWaitsForNoCall) {
  GetParam().steps(*this, host, clock);
  const std::size_t errors = host.CallErrors(kSession).size();
  host.phone().OnRecvUserMessage(kSession, testing::EarlyKeyPackMessage());
  const PackFate fate = GetParam().fate;
  EXPECT_EQ(host.runner().QueuedKeyPackCount(), fate == PackFate::kQueued ? 1U : 0U);
  EXPECT_EQ(host.LogCount("dropping PKP received after its call ended"),
            fate == PackFate::kDropped ? 1U : 0U);
  EXPECT_EQ(host.CallErrors(kSession).size(), errors) << "the host heard of the pack";
  if (fate == PackFate::kToTheCall) return;
  StartCall();
  EXPECT_EQ(host.LogCount("handling queued PKP"), fate == PackFate::kQueued ? 1U : 0U);
}

void endAfterItsPost(RunnerEndedSessionPackTest& t, PhoneTestHost& h) {
  t.Start();
  ASSERT_TRUE(t.Sent(kSession));
  h.phone().EndCall(kSession);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, RunnerEndedSessionPackTest,
    ::testing::Values(
        // A decline: the call was never started.
        EndedSessionCase{"Declined",
                         [](auto&, PhoneTestHost& h, ManualClock&) { h.phone().EndCall(kSession); },
                         PackFate::kDropped},
        EndedSessionCase{"DeclinedOnAnotherHostThread",
                         [](auto&, PhoneTestHost& h, ManualClock&) {
                           std::thread([&h] { h.phone().EndCall(kSession); }).join();
                         },
                         PackFate::kDropped},
        // The host reuses the session id for a new call: the pack is its.
        EndedSessionCase{"StartedAgain",
                         [](auto& t, PhoneTestHost& h, ManualClock&) {
                           endAfterItsPost(t, h);
                           t.Start();
                         },
                         PackFate::kToTheCall},
        EndedSessionCase{"StartedAgainAndEnded",
                         [](auto& t, PhoneTestHost& h, ManualClock&) {
                           endAfterItsPost(t, h);
                           t.Start();
                           h.phone().EndCall(kSession);
                         },
                         PackFate::kDropped},
        EndedSessionCase{"JustShortOfTheLifetime",
                         [](auto&, PhoneTestHost& h, ManualClock& clock) {
                           h.phone().EndCall(kSession);
                           clock.Advance(kLifetime - std::chrono::milliseconds(1));
                           h.Step();
                         },
                         PackFate::kDropped},
        // Past the bound an ended session is forgotten, as an early pack is.
        EndedSessionCase{"AtTheLifetime",
                         [](auto&, PhoneTestHost& h, ManualClock& clock) {
                           h.phone().EndCall(kSession);
                           clock.Advance(kLifetime);
                           h.Step();
                         },
                         PackFate::kQueued},
        // The host ends more sessions than the bound: the one ended first
        // makes room, the last ones are kept.
        EndedSessionCase{"EndedFirstOfMoreThanTheCapacity",
                         [](auto&, PhoneTestHost& h, ManualClock& clock) {
                           h.phone().EndCall(kSession);
                           for (std::size_t i = 0; i < kCapacity; ++i) {
                             clock.Advance(std::chrono::milliseconds(1));
                             h.phone().EndCall("other-" + std::to_string(i));
                           }
                           EXPECT_EQ(h.runner().EndedSessionCount(), kCapacity);
                         },
                         PackFate::kQueued},
        EndedSessionCase{"EndedLastOfMoreThanTheCapacity",
                         [](auto&, PhoneTestHost& h, ManualClock& clock) {
                           for (std::size_t i = 0; i < kCapacity; ++i) {
                             h.phone().EndCall("other-" + std::to_string(i));
                             clock.Advance(std::chrono::milliseconds(1));
                           }
                           h.phone().EndCall(kSession);
                           EXPECT_EQ(h.runner().EndedSessionCount(), kCapacity);
                         },
                         PackFate::kDropped},
        // A new life remembers nothing of the last one's sessions.
        EndedSessionCase{"EndedBeforeUninitAndInit",
                         [](auto&, PhoneTestHost& h, ManualClock&) {
                           h.phone().EndCall(kSession);
                           h.phone().Uninit();
                           ASSERT_TRUE(h.InitAndSignIn());
                           EXPECT_EQ(h.runner().EndedSessionCount(), 0U);
                         },
                         PackFate::kQueued}),
    [](const auto& info) { return std::string(info.param.name); });

// The host's main thread turns its loop (Heartbeat expires the waiting
// packs) while another host thread of its rings, declines and ends calls
// with their partners' packs: neither waits for the other, and the tables
// they share stay whole.
TEST_F(RunnerCallsTest, CallsOnAnotherHostThreadBesideTheHeartbeat) {
  constexpr std::size_t kRounds = 40;
  std::atomic<bool> done = false;
  std::thread network([&] {
    for (std::size_t i = 0; i < kRounds; ++i) {
      const std::string session = "threaded-" + std::to_string(i);
      host.phone().OnRecvUserMessage(session, testing::EarlyKeyPackMessage());
      StartCall(session);
      host.phone().EndCall(session);
      host.phone().OnRecvUserMessage(session, testing::EarlyKeyPackMessage());
      host.phone().OnRecvUserMessage("declined-" + std::to_string(i),
                                     testing::EarlyKeyPackMessage());
      host.phone().EndCall("declined-" + std::to_string(i));
    }
    done = true;
  });
  while (!done) host.Step();
  network.join();
  host.Step();
  EXPECT_EQ(host.runner().QueuedKeyPackCount(), 0U);
  EXPECT_EQ(host.LogCount("handling queued PKP"), kRounds);
  EXPECT_EQ(host.LogCount("dropping PKP received after its call ended"), kRounds);
}

// The worker had taken the post when the host ended the call: neither the
// pack nor its result reaches the host.
TEST_F(RunnerCallsTest, PostingResultAfterEndCallIsDropped) {
  key_server.server.HoldAnswers("signKeyForPhoneCall");
  StartCall();
  ASSERT_TRUE(host.PumpUntil([&] { return key_server.server.HeldRequestIDs().size() == 1; }));
  host.phone().EndCall(kSession);
  key_server.server.HoldAnswers("signKeyForPhoneCall", false);
  key_server.server.ReleaseHeld();

  ASSERT_TRUE(host.PumpUntil(
      [&] { return host.LogCount("the posted call has ended, result dropped") == 1; }));
  EXPECT_THAT(host.CallErrors(kSession), IsEmpty());
  EXPECT_EQ(host.SentCount(kSession), 0U);
}

// A call started while the device key is still being ensured posts with a
// context that carries no key: the post fails on the worker, and the host
// hears of it at a later Heartbeat. The call stays.
TEST(RunnerCallsBeforeSignInTest, CallStartedBeforeTheAnswerFailsItsPost) {
  PhoneKeyServer key_server;
  PhoneTestHost host(key_server.server, UserID("abc"), "phone-device-7");
  host.Init();
  host.SignIn();
  host.phone().StartCall(kPartner, kPartnerHardwareID, kSession, true);
  EXPECT_THAT(host.CallErrors(kSession), IsEmpty());

  ASSERT_TRUE(host.PumpUntil(
      [&] { return !host.app().InitAnswers().empty() && !host.CallErrors(kSession).empty(); }));
  EXPECT_TRUE(host.app().InitAnswers()[0].success);
  const std::vector<ErrorDesc> errors = host.CallErrors(kSession);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_THAT(errors[0].get_error_msg(),
              StartsWith("internal error during OnSendPKPResult: failed to send pkp: "));
  EXPECT_EQ(host.SentCount(kSession), 0U);
  EXPECT_THAT(key_server.signer.Requests(), IsEmpty());

  host.phone().StartCall(kPartner, kPartnerHardwareID, kSession, true);
  EXPECT_EQ(host.LogCount("StartCall(): session_id: " + kSession + " already in progress"), 1U);
}

// A call started after Init but before the sign-in is refused inside
// StartCall, and nothing of it is kept.
TEST(RunnerCallsBeforeSignInTest, StartCallIsRefusedAtOnceAndStoresNothing) {
  PhoneKeyServer key_server;
  PhoneTestHost host(key_server.server, UserID("abc"), "phone-device-7");
  host.Init();
  host.phone().StartCall(kPartner, kPartnerHardwareID, kSession, true);

  const std::vector<ErrorDesc> errors = host.CallErrors(kSession);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].get_error_code(), 1);
  EXPECT_EQ(errors[0].get_error_msg(),
            "internal error during StartCall: InitUserPersistentAuth must be called first");

  host.SignIn();
  ASSERT_TRUE(host.PumpUntilAnswers(1));
  ASSERT_TRUE(host.app().InitAnswers()[0].success);
  host.phone().StartCall(kPartner, kPartnerHardwareID, kSession, true);
  EXPECT_EQ(host.LogCount("already in progress, bailing"), 0U);
  ASSERT_TRUE(host.PumpUntil([&] { return !host.app().log().Calls("SendUserMessage").empty(); }));
  EXPECT_EQ(host.CallErrors(kSession).size(), 1U);
}

}  // namespace
}  // namespace jexobase::phone
