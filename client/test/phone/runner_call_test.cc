#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/create_jexo_phone_crypto.h"
#include "phone/phone.pb.h"
#include "support/before_host_call.h"
#include "support/phone_call_relay.h"
#include "support/phone_key_pack_signer.h"
#include "support/phone_key_server.h"
#include "support/phone_media_packets.h"
#include "support/phone_test_host.h"
#include "support/reenter_at_line.h"

namespace jexobase::phone {
namespace {

using testing::CallKeys;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::OpenMediaPacket;
using testing::PhoneCallRelay;
using testing::PhoneKeyServer;
using testing::PhoneMessageKind;
using testing::PhoneTestHost;
using testing::SealMediaPacket;
using Bytes = std::vector<std::uint8_t>;

const std::string kSession = "call-7f3a";

Bytes bytesOf(const ::phone::SendUserMessagePayload& payload) {
  const std::string text = payload.SerializeAsString();
  return {text.begin(), text.end()};
}

// Two signed-in phone hosts on one key server and the channel of one call
// between them: alice calls bob.
class RunnerCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(caller.InitAndSignIn());
    ASSERT_TRUE(callee.InitAndSignIn());
  }

  void StartCaller() {
    caller.phone().StartCall(callee.uid(), callee.hardware_id(), kSession, true);
  }
  void StartCallee() {
    callee.phone().StartCall(caller.uid(), caller.hardware_id(), kSession, false);
  }
  bool PumpUntilKeys() {
    return relay.PumpUntil(
        [&] { return !caller.Keys(kSession).empty() && !callee.Keys(kSession).empty(); });
  }
  bool PumpUntilDelivered(const PhoneTestHost& to, PhoneMessageKind kind) {
    return relay.PumpUntil([&] {
      const auto delivered = relay.DeliveredTo(to);
      return std::find(delivered.begin(), delivered.end(), kind) != delivered.end();
    });
  }
  bool PumpUntilWaiting(const PhoneTestHost& from, PhoneMessageKind kind) {
    return relay.PumpUntil([&] { return relay.Waiting(from, kind) > 0; });
  }

  // Both sides got one pair of keys, each side's own key the other's partner
  // key.
  void ExpectCrossedKeys() {
    ASSERT_EQ(caller.Keys(kSession).size(), 1U);
    ASSERT_EQ(callee.Keys(kSession).size(), 1U);
    const CallKeys a = caller.Keys(kSession)[0];
    const CallKeys b = callee.Keys(kSession)[0];
    EXPECT_EQ(a.encryption_key.size(), 32U);
    EXPECT_EQ(a.decryption_key.size(), 32U);
    EXPECT_EQ(a.encryption_key, b.decryption_key);
    EXPECT_EQ(a.decryption_key, b.encryption_key);
    EXPECT_NE(a.encryption_key, a.decryption_key);
  }

  void ExpectEqualSecurityCodes() {
    const ErrorOrResult<std::string> a = caller.phone().GetCallerSecurityCode(kSession);
    const ErrorOrResult<std::string> b = callee.phone().GetCallerSecurityCode(kSession);
    ASSERT_TRUE(a.is_result()) << a.get_error().get_error_msg();
    ASSERT_TRUE(b.is_result()) << b.get_error().get_error_msg();
    EXPECT_EQ(a.get_result(), b.get_result());
    EXPECT_EQ(a.get_result().size(), 40U);
    EXPECT_TRUE(std::all_of(a.get_result().begin(), a.get_result().end(), [](unsigned char c) {
      return std::isdigit(c) != 0;
    })) << a.get_result();
  }

  // Media packets cross both ways under the established keys, and a packet
  // changed on the way does not open.
  void ExpectMediaCrosses() {
    const CallKeys a = caller.Keys(kSession).at(0);
    const CallKeys b = callee.Keys(kSession).at(0);
    const std::shared_ptr<IJexoPhoneCrypto> alice = CreateJexoPhoneCryptoShared();
    const std::shared_ptr<IJexoPhoneCrypto> bob = CreateJexoPhoneCryptoShared();
    ASSERT_TRUE(alice->Init(a.encryption_key, a.decryption_key, "alice"));
    ASSERT_TRUE(bob->Init(b.encryption_key, b.decryption_key, "bob"));

    const Bytes voice = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70};
    Bytes opened;
    ASSERT_TRUE(OpenMediaPacket(*bob, SealMediaPacket(*alice, voice), &opened));
    EXPECT_EQ(opened, voice);
    ASSERT_TRUE(OpenMediaPacket(*alice, SealMediaPacket(*bob, voice), &opened));
    EXPECT_EQ(opened, voice);

    Bytes flipped = SealMediaPacket(*alice, voice);
    flipped.back() ^= 0x01;
    EXPECT_FALSE(OpenMediaPacket(*bob, flipped));
  }

  PhoneKeyServer key_server;
  PhoneTestHost caller{key_server.server, UserID("alice"), "alice-phone"};
  PhoneTestHost callee{key_server.server, UserID("bob"), "bob-phone"};
  PhoneCallRelay relay{caller, callee, kSession};
};

// How the first messages of the call meet the two StartCalls.
enum class Order {
  // Each side's pack is posted before the other side starts.
  kCallerFirst,
  kCalleeFirst,
  // The caller's pack reaches the callee before the callee starts.
  kPackBeforeStartCall,
  // The callee's acknowledgement reaches the caller before the callee's pack.
  kAckBeforePack,
};

struct OrderCase {
  const char* name;
  Order order;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class RunnerCallOrderTest : public RunnerCallTest, public ::testing::WithParamInterface<OrderCase> {
 protected:
  // `first` starts and posts its pack; the partner starts before it arrives.
  void StartInTurn(PhoneTestHost& first, const std::function<void()>& start_first,
                   const std::function<void()>& start_second) {
    relay.Hold(first, PhoneMessageKind::kPack);
    start_first();
    ASSERT_TRUE(PumpUntilWaiting(first, PhoneMessageKind::kPack));
    start_second();
    relay.Release(first, PhoneMessageKind::kPack);
  }
};

TEST_P(RunnerCallOrderTest, BothSidesGetTheCrossedKeys) {
  switch (GetParam().order) {
    case Order::kCallerFirst:
      StartInTurn(
          caller, [&] { StartCaller(); }, [&] { StartCallee(); });
      break;
    case Order::kCalleeFirst:
      StartInTurn(
          callee, [&] { StartCallee(); }, [&] { StartCaller(); });
      break;
    case Order::kPackBeforeStartCall:
      StartCaller();
      ASSERT_TRUE(PumpUntilDelivered(callee, PhoneMessageKind::kPack));
      EXPECT_THAT(callee.Lines("OnRecvUserMessage"),
                  Contains("I queuing PKP received before call started"));
      EXPECT_TRUE(callee.app().log().Calls("OnCallKeyError").empty());
      StartCallee();
      EXPECT_THAT(callee.Lines("StartCall"), Contains("I handling queued PKP"));
      EXPECT_EQ(callee.LogCount("handling queued PKP"), 1U);
      break;
    case Order::kAckBeforePack:
      relay.Hold(callee, PhoneMessageKind::kPack);
      StartCaller();
      StartCallee();
      ASSERT_TRUE(PumpUntilDelivered(caller, PhoneMessageKind::kAck));
      relay.Release(callee, PhoneMessageKind::kPack);
      break;
  }
  ASSERT_TRUE(PumpUntilKeys());

  ExpectCrossedKeys();
  ExpectEqualSecurityCodes();
  ExpectMediaCrosses();
  EXPECT_TRUE(caller.app().log().Calls("OnCallKeyError").empty());
  EXPECT_TRUE(callee.app().log().Calls("OnCallKeyError").empty());
  if (GetParam().order == Order::kAckBeforePack) {
    EXPECT_THAT(relay.DeliveredTo(caller),
                ElementsAre(PhoneMessageKind::kAck, PhoneMessageKind::kPack));
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, RunnerCallOrderTest,
                         ::testing::Values(OrderCase{"CallerFirst", Order::kCallerFirst},
                                           OrderCase{"CalleeFirst", Order::kCalleeFirst},
                                           OrderCase{"PackBeforeStartCall",
                                                     Order::kPackBeforeStartCall},
                                           OrderCase{"AckBeforePack", Order::kAckBeforePack}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerCallTest, EndedCallAnswersNoActiveCall) {
  StartCaller();
  StartCallee();
  ASSERT_TRUE(PumpUntilKeys());

  caller.phone().EndCall(kSession);
  EXPECT_TRUE(caller.CallErrors(kSession).empty());
  caller.phone().OnRecvUserMessage(kSession, bytesOf(testing::AckPayload(true)));
  caller.phone().EndCall(kSession);

  const std::vector<ErrorDesc> errors = caller.CallErrors(kSession);
  ASSERT_EQ(errors.size(), 2U);
  EXPECT_EQ(errors[0].get_error_code(), 1);
  EXPECT_EQ(errors[0].get_error_msg(), "internal error during OnRecvUserMessage: no active call");
  EXPECT_EQ(errors[1].get_error_code(), 1);
  EXPECT_EQ(errors[1].get_error_msg(), "internal error during EndCall: no active call");
  const ErrorOrResult<std::string> code = caller.phone().GetCallerSecurityCode(kSession);
  ASSERT_FALSE(code.is_result());
  EXPECT_EQ(code.get_error().get_error_msg(),
            "internal error during GetCallerSecurityCode: no active call");
}

// A partner that ends the call and starts it again sends a second pack;
// the side that had not started keeps only the latest, and the call agrees
// on the partner's new ephemeral key.
TEST_F(RunnerCallTest, SecondQueuedPackReplacesTheFirst) {
  StartCaller();
  ASSERT_TRUE(PumpUntilDelivered(callee, PhoneMessageKind::kPack));
  caller.phone().EndCall(kSession);
  StartCaller();
  ASSERT_TRUE(relay.PumpUntil([&] {
    const auto delivered = relay.DeliveredTo(callee);
    return std::count(delivered.begin(), delivered.end(), PhoneMessageKind::kPack) == 2;
  }));
  EXPECT_EQ(callee.LogCount("queuing PKP received before call started"), 2U);

  StartCallee();
  ASSERT_TRUE(PumpUntilKeys());
  EXPECT_EQ(callee.LogCount("handling queued PKP"), 1U);
  ExpectCrossedKeys();
  ExpectEqualSecurityCodes();
}

// The host ends the call from inside one of that call's own callbacks, on
// its main thread or on another host thread it waits for there: the call is
// ended, and the work the callback came from does not go on over it.
// kAckSent: the callee acknowledges the caller's pack as it arrives;
// kQueuedAckSent: as its StartCall takes up the pack that came before it;
// kKeysEstablished: the call's keys reach the callee;
// kSecurityCodeAsked: the first line of the callee's security code, asked
// once the keys are there;
// kOwnPackPosted: a line of the callee's taking up of its own pack's post,
// as it verifies the caller's pack that came first;
// kKeysDue: the line that finds the callee ready to make the call's keys.
enum class EndedAt {
  kAckSent,
  kQueuedAckSent,
  kKeysEstablished,
  kSecurityCodeAsked,
  kOwnPackPosted,
  kKeysDue
};
enum class EndedFrom { kTheSameThread, kAnotherHostThread };

struct EndedCase {
  const char* name;
  EndedAt at;
  EndedFrom from;
};

void PrintTo(const EndedCase& c, std::ostream* os) { *os << c.name; }

class CallEndedFromItsCallbackTest : public RunnerCallTest,
                                     public ::testing::WithParamInterface<EndedCase> {};

TEST_P(CallEndedFromItsCallbackTest, TheCallEndsAndNothingRunsOverIt) {
  const EndedCase row = GetParam();
  bool ended = false;
  const auto end_call = [&] {
    if (row.from == EndedFrom::kTheSameThread) {
      callee.phone().EndCall(kSession);
    } else {
      std::thread([&] { callee.phone().EndCall(kSession); }).join();
    }
    ended = true;
  };
  if (row.at == EndedAt::kOwnPackPosted || row.at == EndedAt::kKeysDue) {
    StartCaller();
    ASSERT_TRUE(PumpUntilDelivered(callee, PhoneMessageKind::kPack));
    testing::ReenterAtLine(callee.app().log(),
                           row.at == EndedAt::kOwnPackPosted
                               ? "partner PKP set but not verified, doing it now"
                               : "pkps_ready: true has_partner_acked_pkp: true "
                                 "has_verified_partner_pkp: true",
                           end_call);
    StartCallee();
  } else if (row.at == EndedAt::kSecurityCodeAsked) {
    StartCaller();
    StartCallee();
    ASSERT_TRUE(PumpUntilKeys());
    callee.app().log().ReenterAt("OnJexobaseLog", end_call);
    (void)callee.phone().GetCallerSecurityCode(kSession);
  } else if (row.at == EndedAt::kKeysEstablished) {
    callee.app().log().ReenterAt("OnCallKeyEstablished", end_call);
    StartCaller();
    StartCallee();
  } else if (row.at == EndedAt::kQueuedAckSent) {
    StartCaller();
    ASSERT_TRUE(PumpUntilDelivered(callee, PhoneMessageKind::kPack));
    callee.app().log().ReenterAt("SendUserMessage", end_call);
    StartCallee();
  } else {
    // The callee has sent its own pack when the caller's reaches it: the
    // next message it sends is the acknowledgement, from inside the
    // delivery of that pack.
    relay.Hold(caller, PhoneMessageKind::kPack);
    StartCaller();
    ASSERT_TRUE(PumpUntilWaiting(caller, PhoneMessageKind::kPack));
    StartCallee();
    ASSERT_TRUE(relay.PumpUntil([&] { return callee.SentCount(kSession) >= 1; }));
    callee.app().log().ReenterAt("SendUserMessage", end_call);
    relay.Release(caller, PhoneMessageKind::kPack);
  }
  ASSERT_TRUE(relay.PumpUntil([&] { return ended; }));
  if (row.at == EndedAt::kKeysDue) {
    EXPECT_TRUE(callee.Keys(kSession).empty()) << "the keys were made after the call ended";
  }
  const std::size_t keys = callee.Keys(kSession).size();
  for (int turn = 0; turn < 5; ++turn) relay.Step();

  EXPECT_EQ(callee.Keys(kSession).size(), keys) << "keys of an ended call reached the host";
  const ErrorOrResult<std::string> code = callee.phone().GetCallerSecurityCode(kSession);
  ASSERT_FALSE(code.is_result());
  EXPECT_EQ(code.get_error().get_error_msg(),
            "internal error during GetCallerSecurityCode: no active call");
}

INSTANTIATE_TEST_SUITE_P(
    EveryCallbackAndThread, CallEndedFromItsCallbackTest,
    ::testing::Values(
        EndedCase{"AckSent_SameThread", EndedAt::kAckSent, EndedFrom::kTheSameThread},
        EndedCase{"AckSent_AnotherHostThread", EndedAt::kAckSent, EndedFrom::kAnotherHostThread},
        EndedCase{"QueuedAckSent_SameThread", EndedAt::kQueuedAckSent, EndedFrom::kTheSameThread},
        EndedCase{"QueuedAckSent_AnotherHostThread", EndedAt::kQueuedAckSent,
                  EndedFrom::kAnotherHostThread},
        EndedCase{"SecurityCodeAsked_SameThread", EndedAt::kSecurityCodeAsked,
                  EndedFrom::kTheSameThread},
        EndedCase{"SecurityCodeAsked_AnotherHostThread", EndedAt::kSecurityCodeAsked,
                  EndedFrom::kAnotherHostThread},
        EndedCase{"OwnPackPosted_SameThread", EndedAt::kOwnPackPosted, EndedFrom::kTheSameThread},
        EndedCase{"OwnPackPosted_AnotherHostThread", EndedAt::kOwnPackPosted,
                  EndedFrom::kAnotherHostThread},
        EndedCase{"KeysDue_SameThread", EndedAt::kKeysDue, EndedFrom::kTheSameThread},
        EndedCase{"KeysDue_AnotherHostThread", EndedAt::kKeysDue, EndedFrom::kAnotherHostThread},
        EndedCase{"KeysEstablished_SameThread", EndedAt::kKeysEstablished,
                  EndedFrom::kTheSameThread},
        EndedCase{"KeysEstablished_AnotherHostThread", EndedAt::kKeysEstablished,
                  EndedFrom::kAnotherHostThread}),
    [](const auto& info) { return std::string(info.param.name); });

// A partner's pack that does not verify fails the call's handling of it.
// The host ends the call from a line of that handling (and may start it
// again under the same session id): the failure of the ended call is not
// reported to the host, nor laid at the door of the call started after it.
// kPackArrives: the callee has posted its own pack, and verifies the
// partner's as it arrives; kOwnPackPosted: the partner's came first, and is
// verified as the callee takes up the post of its own.
enum class FailingAt { kPackArrives, kOwnPackPosted };
enum class AfterEnd { kNothing, kStartAgain };

struct FailingEndedCase {
  const char* name;
  EndedFrom from;
  AfterEnd after;
  // Where the pack fails, for the rows of a failing pack.
  FailingAt at = FailingAt::kPackArrives;
};

void PrintTo(const FailingEndedCase& c, std::ostream* os) { *os << c.name; }

class FailingCallEndedFromItsCallbackTest : public RunnerCallTest,
                                            public ::testing::WithParamInterface<FailingEndedCase> {
 protected:
  void DeliverUnverifiablePack() {
    callee.phone().OnRecvUserMessage(kSession,
                                     bytesOf(testing::PkpPayload(::phone::ParticipantKeyPack())));
  }
  // Ends the call, and starts it again if the row says so, on this thread
  // or on another host thread it waits for.
  void EndAsTheRowSays() {
    const FailingEndedCase row = GetParam();
    const auto end = [&] {
      callee.phone().EndCall(kSession);
      if (row.after == AfterEnd::kStartAgain) StartCallee();
    };
    if (row.from == EndedFrom::kTheSameThread) {
      end();
    } else {
      std::thread(end).join();
    }
  }
  bool PumpUntilOwnPackPosted() {
    return relay.PumpUntil(
        [&] { return callee.LogCount("skipping partner PKP verification") >= 1; });
  }
};

TEST_P(FailingCallEndedFromItsCallbackTest, TheEndedCallsFailureReachesNoHost) {
  const FailingEndedCase row = GetParam();
  std::size_t errors_when_ended = 0;
  bool ended = false;
  const auto end_call = [&] {
    EndAsTheRowSays();
    errors_when_ended = callee.CallErrors(kSession).size();
    ended = true;
  };
  StartCallee();
  if (row.at == FailingAt::kPackArrives) {
    ASSERT_TRUE(PumpUntilOwnPackPosted());
    testing::ReenterAtLine(callee.app().log(), "our PKP is set, verifying partner PKP", end_call);
    DeliverUnverifiablePack();
  } else {
    // Nothing has pumped the callee yet: its own post is not taken up.
    DeliverUnverifiablePack();
    testing::ReenterAtLine(callee.app().log(), "partner PKP set but not verified, doing it now",
                           end_call);
    ASSERT_TRUE(relay.PumpUntil([&] { return ended; }));
  }
  ASSERT_TRUE(ended) << "the pack's handling handed the host no such line";
  for (int turn = 0; turn < 5; ++turn) relay.Step();

  const std::vector<ErrorDesc> errors = callee.CallErrors(kSession);
  EXPECT_EQ(errors.size(), errors_when_ended)
      << "the ended call's failure reached the host after EndCall returned: "
      << (errors.empty() ? std::string() : errors.back().get_error_msg());
}

INSTANTIATE_TEST_SUITE_P(
    EveryEntryThreadAndNextStep, FailingCallEndedFromItsCallbackTest,
    ::testing::Values(
        FailingEndedCase{"PackArrives_SameThread", EndedFrom::kTheSameThread, AfterEnd::kNothing,
                         FailingAt::kPackArrives},
        FailingEndedCase{"PackArrives_AnotherHostThread", EndedFrom::kAnotherHostThread,
                         AfterEnd::kNothing, FailingAt::kPackArrives},
        FailingEndedCase{"PackArrives_StartedAgain_SameThread", EndedFrom::kTheSameThread,
                         AfterEnd::kStartAgain, FailingAt::kPackArrives},
        FailingEndedCase{"PackArrives_StartedAgain_AnotherHostThread",
                         EndedFrom::kAnotherHostThread, AfterEnd::kStartAgain,
                         FailingAt::kPackArrives},
        FailingEndedCase{"OwnPackPosted_SameThread", EndedFrom::kTheSameThread, AfterEnd::kNothing,
                         FailingAt::kOwnPackPosted},
        FailingEndedCase{"OwnPackPosted_AnotherHostThread", EndedFrom::kAnotherHostThread,
                         AfterEnd::kNothing, FailingAt::kOwnPackPosted},
        FailingEndedCase{"OwnPackPosted_StartedAgain_SameThread", EndedFrom::kTheSameThread,
                         AfterEnd::kStartAgain, FailingAt::kOwnPackPosted}),
    [](const auto& info) { return std::string(info.param.name); });

// The host asks for the security code it reads out to the partner, and
// ends the call from the first line of that (and may start it again under
// the same session id, on this thread or another host thread it waits for):
// the code of the ended call is not handed back as the code of a call, and
// never as that of the call started after it, which has no partner's pack
// yet.
class SecurityCodeOfACallEndedFromItsLineTest : public FailingCallEndedFromItsCallbackTest {};

TEST_P(SecurityCodeOfACallEndedFromItsLineTest, NoCodeOfTheEndedCallIsHandedBack) {
  StartCaller();
  StartCallee();
  ASSERT_TRUE(PumpUntilKeys());
  bool ended = false;
  callee.app().log().ReenterAt("OnJexobaseLog", [&] {
    EndAsTheRowSays();
    ended = true;
  });
  const ErrorOrResult<std::string> code = callee.phone().GetCallerSecurityCode(kSession);
  ASSERT_TRUE(ended) << "the security code handed the host no line";

  const ErrorOrResult<std::string> code_now = callee.phone().GetCallerSecurityCode(kSession);
  ASSERT_FALSE(code_now.is_result());
  EXPECT_FALSE(code.is_result()) << "the code " << code.get_result()
                                 << " of the ended call was handed back; asked again: "
                                 << code_now.get_error().get_error_msg();
}

INSTANTIATE_TEST_SUITE_P(
    EveryThreadAndNextStep, SecurityCodeOfACallEndedFromItsLineTest,
    ::testing::Values(FailingEndedCase{"Ended_SameThread", EndedFrom::kTheSameThread,
                                       AfterEnd::kNothing},
                      FailingEndedCase{"Ended_AnotherHostThread", EndedFrom::kAnotherHostThread,
                                       AfterEnd::kNothing},
                      FailingEndedCase{"StartedAgain_SameThread", EndedFrom::kTheSameThread,
                                       AfterEnd::kStartAgain},
                      FailingEndedCase{"StartedAgain_AnotherHostThread",
                                       EndedFrom::kAnotherHostThread, AfterEnd::kStartAgain}),
    [](const auto& info) { return std::string(info.param.name); });

// The host ends the call as its keys reach it, and from the ended call's
// last line (that the keys are made) calls the phone again: starts the call
// again, takes the phone down, or down and up and signs in again, or drops
// it. Each takes effect, and nothing runs over what it freed; the sign-in
// asked after the Uninit and Init is answered.
enum class FromTheLastLine { kStartAgain, kUninit, kUninitInitAndSignIn, kDrop };

struct LastLineCase {
  const char* name;
  FromTheLastLine then;
};

void PrintTo(const LastLineCase& c, std::ostream* os) { *os << c.name; }

class CalledFromAnEndedCallsLastLineTest : public RunnerCallTest,
                                           public ::testing::WithParamInterface<LastLineCase> {};

TEST_P(CalledFromAnEndedCallsLastLineTest, TheCallTakesEffect) {
  const LastLineCase row = GetParam();
  bool called = false;
  callee.app().log().ReenterAt("OnCallKeyEstablished", [&] {
    callee.phone().EndCall(kSession);
    testing::ReenterAtLine(callee.app().log(), "call key established", [&] {
      switch (row.then) {
        case FromTheLastLine::kStartAgain:
          StartCallee();
          break;
        case FromTheLastLine::kUninit:
          callee.phone().Uninit();
          break;
        case FromTheLastLine::kUninitInitAndSignIn:
          callee.phone().Uninit();
          callee.Init();
          callee.SignIn();
          break;
        case FromTheLastLine::kDrop:
          callee.Drop();
          break;
      }
      called = true;
    });
  });
  StartCaller();
  StartCallee();
  ASSERT_TRUE(relay.PumpUntil([&] { return called; })) << "the ended call wrote no last line";
  for (int turn = 0; turn < 5; ++turn) relay.Step();
  if (row.then == FromTheLastLine::kDrop) return;

  const ErrorOrResult<std::string> code = callee.phone().GetCallerSecurityCode(kSession);
  ASSERT_FALSE(code.is_result());
  if (row.then == FromTheLastLine::kStartAgain) {
    EXPECT_EQ(code.get_error().get_error_msg(),
              "internal error during GetCallerSecurityCode: unable to get security code, no "
              "partner info");
    return;
  }
  if (row.then == FromTheLastLine::kUninitInitAndSignIn) {
    // The host was told nothing of the sign-in it asked for: it is owed an
    // answer, whether the sign-in ran once the phone was up again or was
    // refused.
    ASSERT_TRUE(callee.PumpUntilAnswers(2))
        << "the sign-in asked after the Uninit and Init was dropped unanswered";
    return;
  }
  callee.Init();
  callee.SignIn();
  ASSERT_TRUE(callee.PumpUntil(
      [&] { return callee.phone().InitUserPersistentAuthComplete(callee.uid()); }));
}

INSTANTIATE_TEST_SUITE_P(EveryNextCall, CalledFromAnEndedCallsLastLineTest,
                         ::testing::Values(LastLineCase{"StartAgain", FromTheLastLine::kStartAgain},
                                           LastLineCase{"Uninit", FromTheLastLine::kUninit},
                                           LastLineCase{"UninitInitAndSignIn",
                                                        FromTheLastLine::kUninitInitAndSignIn},
                                           LastLineCase{"Drop", FromTheLastLine::kDrop}),
                         [](const auto& info) { return std::string(info.param.name); });

// The host ends a call before its own pack's post has been taken up, and
// (in the second row) starts it again under the same session id: nothing
// of the ended call reaches the host: not its pack to send (the partner
// hears one pack, the one of the call that is on), nor its post's result
// as an error of the session.
class PackOfACallEndedBeforeItsPostTest : public RunnerCallTest,
                                          public ::testing::WithParamInterface<AfterEnd> {};

TEST_P(PackOfACallEndedBeforeItsPostTest, TheEndedCallSendsNoPack) {
  StartCallee();
  callee.phone().EndCall(kSession);
  const bool again = GetParam() == AfterEnd::kStartAgain;
  if (again) StartCallee();
  const std::size_t sent_when_ended = callee.SentCount(kSession);
  ASSERT_EQ(sent_when_ended, 0U);
  // Each post is taken up as its result is: the ended call's first.
  const std::size_t posts = again ? 2 : 1;
  // The runner's line of taking a result up comes as it starts and ends.
  ASSERT_TRUE(relay.PumpUntil([&] { return callee.LogCount("is_result: 1") >= 2 * posts; }));
  for (int turn = 0; turn < 5; ++turn) relay.Step();
  EXPECT_EQ(callee.SentCount(kSession), again ? 1U : 0U)
      << "the pack of the ended call was handed to the host to send";
  EXPECT_TRUE(callee.CallErrors(kSession).empty())
      << "the ended call's post reached the host as an error: "
      << callee.CallErrors(kSession).front().get_error_msg();
}

INSTANTIATE_TEST_SUITE_P(EndedAndStartedAgain, PackOfACallEndedBeforeItsPostTest,
                         ::testing::Values(AfterEnd::kNothing, AfterEnd::kStartAgain),
                         [](const auto& info) {
                           return std::string(info.param == AfterEnd::kNothing ? "Ended"
                                                                               : "StartedAgain");
                         });

// Without the end, the same pack is reported as the call's failure: the
// rows above take the failing path.
TEST_F(RunnerCallTest, AnUnverifiablePartnerPackIsTheCallsFailure) {
  StartCallee();
  ASSERT_TRUE(
      relay.PumpUntil([&] { return callee.LogCount("skipping partner PKP verification") >= 1; }));
  callee.phone().OnRecvUserMessage(kSession,
                                   bytesOf(testing::PkpPayload(::phone::ParticipantKeyPack())));
  EXPECT_EQ(callee.CallErrors(kSession).size(), 1U);
  EXPECT_TRUE(callee.Keys(kSession).empty());
}

// While a step of the callee's call holds its host line, another host
// thread (or the line itself) calls in for the same session. That call
// returns at once without waiting for the step, and a step of it on the
// call runs only once the one under way has returned, on the thread inside:
// no two steps of one call ever run over each other.
// kOwnPackPosted: Heartbeat takes up the callee's own pack's post, and
// verifies the caller's pack that came first;
// kPartnerPack: the caller's pack is handed in after the callee's post,
// and verified as it arrives.
enum class UnderWay { kOwnPackPosted, kPartnerPack };
enum class CalledIn { kAck, kAckFromTheLine, kSecurityCode, kEndCall };

struct CalledInCase {
  const char* name;
  UnderWay under_way;
  CalledIn call;
};

void PrintTo(const CalledInCase& c, std::ostream* os) { *os << c.name; }

class CallStepFromTwoThreadsTest : public RunnerCallTest,
                                   public ::testing::WithParamInterface<CalledInCase> {};

TEST_P(CallStepFromTwoThreadsTest, TheSecondWaitsForNoStepAndRunsNone) {
  const CalledIn call = GetParam().call;
  const bool own_pack_first = GetParam().under_way == UnderWay::kPartnerPack;
  const std::string kAcked = "partner acked our PKP";
  std::future<void> late;
  bool returned = false;
  std::size_t acked_inside = 0;
  ErrorOrResult<std::string> code = ErrorDesc(0, "not asked");
  const auto call_in = [&] {
    switch (call) {
      case CalledIn::kAck:
      case CalledIn::kAckFromTheLine:
        callee.phone().OnRecvUserMessage(kSession, bytesOf(testing::AckPayload(true)));
        break;
      case CalledIn::kSecurityCode:
        code = callee.phone().GetCallerSecurityCode(kSession);
        break;
      case CalledIn::kEndCall:
        callee.phone().EndCall(kSession);
        break;
    }
  };
  // The callee's pack stays on the line: the one acknowledgement it gets is
  // the row's.
  relay.Hold(callee, PhoneMessageKind::kPack);
  if (own_pack_first) {
    StartCallee();
    ASSERT_TRUE(relay.PumpUntil(
        [&] { return callee.LogCount("skipping partner PKP verification") >= 1; }));
  } else {
    StartCaller();
    ASSERT_TRUE(PumpUntilDelivered(callee, PhoneMessageKind::kPack));
  }
  const std::string line = own_pack_first ? "our PKP is set, verifying partner PKP"
                                          : "partner PKP set but not verified, doing it now";
  testing::ReenterAtLine(callee.app().log(), line, [&] {
    if (call == CalledIn::kAckFromTheLine) {
      call_in();
      returned = true;
    } else {
      returned = testing::ReturnsOnAnotherThread(call_in, late);
    }
    acked_inside = callee.LogCount(kAcked);
  });
  if (own_pack_first) {
    StartCaller();
  } else {
    StartCallee();
  }
  ASSERT_TRUE(relay.PumpUntil([&] { return returned; })) << "the call in did not return";
  if (late.valid()) late.wait();
  for (int turn = 0; turn < 5; ++turn) relay.Step();

  EXPECT_EQ(acked_inside, 0U) << "a second step of the call ran inside the one under way";
  EXPECT_TRUE(callee.app().log().Calls("OnCallKeyError").empty());
  switch (call) {
    case CalledIn::kAck:
    case CalledIn::kAckFromTheLine:
      EXPECT_EQ(callee.LogCount(kAcked), 1U);
      EXPECT_EQ(callee.Keys(kSession).size(), 1U);
      break;
    case CalledIn::kSecurityCode:
      // From the partner's pack as it stands: the one being verified is not
      // the call's yet.
      if (own_pack_first) {
        ASSERT_FALSE(code.is_result());
        EXPECT_EQ(code.get_error().get_error_msg(),
                  "internal error during GetCallerSecurityCode: unable to get security code, "
                  "no partner info");
        break;
      }
      ASSERT_TRUE(code.is_result()) << code.get_error().get_error_msg();
      EXPECT_EQ(code.get_result(), callee.phone().GetCallerSecurityCode(kSession).get_result());
      break;
    case CalledIn::kEndCall:
      EXPECT_TRUE(callee.Keys(kSession).empty()) << "keys of an ended call reached the host";
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachCallIn, CallStepFromTwoThreadsTest,
    ::testing::Values(
        CalledInCase{"OwnPackPosted_Ack", UnderWay::kOwnPackPosted, CalledIn::kAck},
        CalledInCase{"OwnPackPosted_AckFromTheLine", UnderWay::kOwnPackPosted,
                     CalledIn::kAckFromTheLine},
        CalledInCase{"OwnPackPosted_SecurityCode", UnderWay::kOwnPackPosted,
                     CalledIn::kSecurityCode},
        CalledInCase{"OwnPackPosted_EndCall", UnderWay::kOwnPackPosted, CalledIn::kEndCall},
        CalledInCase{"PartnerPack_Ack", UnderWay::kPartnerPack, CalledIn::kAck},
        CalledInCase{"PartnerPack_AckFromTheLine", UnderWay::kPartnerPack,
                     CalledIn::kAckFromTheLine},
        CalledInCase{"PartnerPack_SecurityCode", UnderWay::kPartnerPack, CalledIn::kSecurityCode},
        CalledInCase{"PartnerPack_EndCall", UnderWay::kPartnerPack, CalledIn::kEndCall}),
    [](const auto& info) { return std::string(info.param.name); });

// The bytes of the first key pack `host` was given to send for the call.
Bytes PackSentBy(const PhoneTestHost& host) {
  for (const auto& sent : host.app().log().Calls("SendUserMessage")) {
    const Bytes bytes = sent.As<Bytes>();
    ::phone::SendUserMessagePayload payload;
    if (payload.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) && payload.has_pkp()) {
      return bytes;
    }
  }
  ADD_FAILURE() << "no key pack sent";
  return {};
}

// The security code answers at once, beside the call's steps: a host thread
// asks for it over and over while the test's thread hands the callee the
// caller's pack again and again, each time a step that replaces the
// partner's pack. No callback orders the two threads, so a read of the pack
// beside its replacement is a race ThreadSanitizer reports.
TEST_F(RunnerCallTest, TheSecurityCodeAskedBesideAPackReplacementIsTheCallsCode) {
  StartCaller();
  StartCallee();
  ASSERT_TRUE(PumpUntilKeys());
  const ErrorOrResult<std::string> expected = callee.phone().GetCallerSecurityCode(kSession);
  ASSERT_TRUE(expected.is_result()) << expected.get_error().get_error_msg();
  const Bytes pack = PackSentBy(caller);
  const std::size_t acks_before = callee.SentCount(kSession);

  constexpr int kReplacements = 20;
  std::atomic<bool> replaced{false};
  std::atomic<int> asked{0};
  std::vector<std::string> wrong;
  std::thread asking([&] {
    do {
      const ErrorOrResult<std::string> code = callee.phone().GetCallerSecurityCode(kSession);
      if (!code.is_result()) {
        wrong.push_back(code.get_error().get_error_msg());
      } else if (code.get_result() != expected.get_result()) {
        wrong.push_back(code.get_result());
      }
      asked.fetch_add(1, std::memory_order_relaxed);
    } while (!replaced.load(std::memory_order_relaxed));
  });
  // Replacements go on until the other thread has asked a few times: each
  // of its questions may meet one. The counts order nothing (relaxed), so
  // that only the library's own locks order the two threads.
  for (int round = 0;
       round < kReplacements || asked.load(std::memory_order_relaxed) < kReplacements; ++round) {
    callee.phone().OnRecvUserMessage(kSession, pack);
  }
  replaced.store(true, std::memory_order_relaxed);
  asking.join();

  EXPECT_THAT(wrong, ::testing::IsEmpty());
  EXPECT_GE(callee.SentCount(kSession) - acks_before, static_cast<std::size_t>(kReplacements))
      << "each pack is acknowledged";
  EXPECT_TRUE(callee.CallErrors(kSession).empty());
  EXPECT_EQ(callee.Keys(kSession).size(), 1U);
}

// An acknowledgement the callee is handed once its call's keys are set.
enum class LateAck { kRepeated, kFromTheKeysLine, kFromASecondHostThread, kAfterEndCall };

struct LateAckCase {
  const char* name;
  LateAck ack;
};

void PrintTo(const LateAckCase& c, std::ostream* os) { *os << c.name; }

class AckAfterTheCallKeysTest : public RunnerCallTest,
                                public ::testing::WithParamInterface<LateAckCase> {};

TEST_P(AckAfterTheCallKeysTest, HandsTheHostTheKeysOnce) {
  const LateAck late = GetParam().ack;
  const auto ack = [&] {
    callee.phone().OnRecvUserMessage(kSession, bytesOf(testing::AckPayload(true)));
  };
  if (late == LateAck::kFromTheKeysLine) callee.app().log().ReenterAt("OnCallKeyEstablished", ack);
  StartCaller();
  StartCallee();
  ASSERT_TRUE(PumpUntilKeys());
  switch (late) {
    case LateAck::kRepeated:
      ack();
      break;
    case LateAck::kFromTheKeysLine:
      ASSERT_TRUE(callee.app().log().Reentered());
      break;
    case LateAck::kFromASecondHostThread:
      testing::OnAnotherThread(ack);
      break;
    case LateAck::kAfterEndCall:
      callee.phone().EndCall(kSession);
      ack();
      break;
  }
  for (int turn = 0; turn < 5; ++turn) relay.Step();

  ExpectCrossedKeys();
  if (late == LateAck::kAfterEndCall) {
    // The host's own call for a session it ended: refused as every call for
    // a call not on is.
    ASSERT_EQ(callee.CallErrors(kSession).size(), 1U);
    EXPECT_THAT(callee.CallErrors(kSession)[0].get_error_msg(),
                ::testing::HasSubstr("no active call"));
    return;
  }
  EXPECT_TRUE(callee.CallErrors(kSession).empty());
  EXPECT_EQ(callee.LogCount("call key already established, nothing new"), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    EachLateAck, AckAfterTheCallKeysTest,
    ::testing::Values(LateAckCase{"Repeated", LateAck::kRepeated},
                      LateAckCase{"FromTheKeysLine", LateAck::kFromTheKeysLine},
                      LateAckCase{"FromASecondHostThread", LateAck::kFromASecondHostThread},
                      LateAckCase{"AfterEndCall", LateAck::kAfterEndCall}),
    [](const auto& info) { return std::string(info.param.name); });
// A step of the call runs on one of the library's threads (the host hands
// the partner's pack in from a web request's handler there) while the
// host's own thread hands the partner's acknowledgement in: that step is
// queued, and the library's thread runs it. What it hands the host (its
// lines, the keys) then waits for the host's next call on a thread of its
// own: on the library's threads only a web request reaches the host (the
// call log fails the row otherwise). The two threads race; a round in which
// the host's thread ran every step of its own is run again.
TEST_F(RunnerCallTest, AStepAskedOnAHostThreadAndRunOnALibraryThreadReachesTheHostOnlyOnItsOwn) {
  relay.Hold(caller, PhoneMessageKind::kPack);
  StartCaller();
  ASSERT_TRUE(PumpUntilWaiting(caller, PhoneMessageKind::kPack));
  const Bytes pack = caller.app().log().Calls("SendUserMessage").at(0).As<Bytes>();
  StartCallee();
  ASSERT_TRUE(
      relay.PumpUntil([&] { return callee.LogCount("skipping partner PKP verification") >= 1; }));

  constexpr int kTurns = 50;
  constexpr int kRounds = 20;
  const Bytes ack = bytesOf(testing::AckPayload(true));
  std::size_t asked = 0;
  bool ran_elsewhere = false;
  for (int round = 0; round < kRounds && !ran_elsewhere && !HasFailure(); ++round) {
    std::atomic<bool> go{false};
    std::thread host_thread([&] {
      while (!go.load()) std::this_thread::yield();
      for (int turn = 0; turn < kTurns; ++turn) callee.phone().OnRecvUserMessage(kSession, ack);
    });
    testing::OnALibraryThread([&] {
      go = true;
      for (int turn = 0; turn < kTurns; ++turn) callee.phone().OnRecvUserMessage(kSession, pack);
    });
    host_thread.join();
    asked += kTurns;
    // A step the host's thread ran itself told the host at once.
    ran_elsewhere = callee.LogCount("partner acked our PKP") < asked;
  }
  if (HasFailure()) return;
  ASSERT_TRUE(ran_elsewhere) << "no step of the host's thread ran on the library's";

  // The host's next turns hand over what those steps left, and nothing else
  // reaches the callee meanwhile.
  EXPECT_TRUE(callee.PumpUntil([&] { return callee.LogCount("partner acked our PKP") == asked; }))
      << "a step run on the library's thread was lost";
  relay.Release(caller, PhoneMessageKind::kPack);
  ASSERT_TRUE(PumpUntilKeys());
  EXPECT_TRUE(callee.app().log().Calls("OnCallKeyError").empty());
}
// While a step of the callee's call holds its host line, another host
// thread hands the partner's acknowledgement in (a step queued behind the
// one under way) and then takes the phone down or destroys it. Both calls
// return at once, for the thread inside holds the phone; once they have,
// neither the step under way nor the queued one hands the host anything.
enum class TakenDown { kUninit, kDestroy };

class CallStepQueuedAsThePhoneGoesTest : public RunnerCallTest,
                                         public ::testing::WithParamInterface<TakenDown> {};

TEST_P(CallStepQueuedAsThePhoneGoesTest, NothingOfTheStepsReachesTheHostOnceTheCallReturned) {
  relay.Hold(callee, PhoneMessageKind::kPack);
  StartCallee();
  ASSERT_TRUE(
      relay.PumpUntil([&] { return callee.LogCount("skipping partner PKP verification") >= 1; }));
  std::future<void> late;
  std::atomic<bool> returned{false};
  std::atomic<std::size_t> heard_when_returned{0};
  testing::ReenterAtLine(callee.app().log(), "our PKP is set, verifying partner PKP", [&] {
    returned = testing::ReturnsOnAnotherThread(
        [&] {
          callee.phone().OnRecvUserMessage(kSession, bytesOf(testing::AckPayload(true)));
          if (GetParam() == TakenDown::kUninit) {
            callee.phone().Uninit();
          } else {
            callee.Drop();
          }
          heard_when_returned = callee.app().log().All().size();
        },
        late);
  });
  StartCaller();
  ASSERT_TRUE(relay.PumpUntil([&] { return returned.load(); }))
      << "the other thread's calls did not return";
  if (late.valid()) late.wait();
  for (int turn = 0; turn < 5; ++turn) relay.Step();
  EXPECT_EQ(callee.app().log().All().size(), heard_when_returned.load())
      << "the host heard the phone after it was taken down";
  EXPECT_TRUE(callee.Keys(kSession).empty());
}

INSTANTIATE_TEST_SUITE_P(UninitAndDestroy, CallStepQueuedAsThePhoneGoesTest,
                         ::testing::Values(TakenDown::kUninit, TakenDown::kDestroy),
                         [](const auto& info) {
                           return std::string(info.param == TakenDown::kUninit ? "Uninit"
                                                                               : "Destroy");
                         });

// While a step of the callee's call holds its host line (the partner's pack
// under verification), the host calls in from a web request's handler on
// one of the library's threads, or from a second host thread: each entry
// point once. The call returns at once; what it leaves for the host reaches
// it on a host thread (the call log fails the row otherwise), none of it is
// lost, and the call's keys reach the host once, or, once the call or the
// phone is gone, not at all.
enum class CallsIn { kLibraryThread, kAnotherHostThread };
enum class EntryPoint {
  kAck,
  kPackAgain,
  kGarbage,
  kNeitherPackNorAck,
  kSecurityCode,
  kEndCall,
  kStartAnotherCall,
  kUninit,
  kRestartAndCall,
  kDestroy
};

struct EntryPointCase {
  const char* name;
  EntryPoint entry;
};

void PrintTo(const EntryPointCase& c, std::ostream* os) { *os << c.name; }

class CallInDuringAStepTest
    : public RunnerCallTest,
      public ::testing::WithParamInterface<std::tuple<CallsIn, EntryPointCase>> {};

TEST_P(CallInDuringAStepTest, ReachesTheHostOnItsOwnThreadAndLosesNothing) {
  const CallsIn from = std::get<0>(GetParam());
  const EntryPoint entry = std::get<1>(GetParam()).entry;
  const std::string kOther = "call-9c2e";
  relay.Hold(callee, PhoneMessageKind::kPack);
  StartCallee();
  ASSERT_TRUE(
      relay.PumpUntil([&] { return callee.LogCount("skipping partner PKP verification") >= 1; }));
  Bytes pack;
  ErrorOrResult<std::string> code = ErrorDesc(0, "not asked");
  const auto call_in = [&] {
    switch (entry) {
      case EntryPoint::kAck:
        callee.phone().OnRecvUserMessage(kSession, bytesOf(testing::AckPayload(true)));
        break;
      case EntryPoint::kPackAgain:
        callee.phone().OnRecvUserMessage(kSession, pack);
        break;
      case EntryPoint::kGarbage:
        callee.phone().OnRecvUserMessage(kSession, Bytes{0xff, 0xff, 0xff});
        break;
      case EntryPoint::kNeitherPackNorAck:
        callee.phone().OnRecvUserMessage(kSession, bytesOf(::phone::SendUserMessagePayload()));
        break;
      case EntryPoint::kSecurityCode:
        code = callee.phone().GetCallerSecurityCode(kSession);
        break;
      case EntryPoint::kEndCall:
        callee.phone().EndCall(kSession);
        break;
      case EntryPoint::kStartAnotherCall:
        callee.phone().StartCall(caller.uid(), caller.hardware_id(), kOther, false);
        break;
      case EntryPoint::kUninit:
        callee.phone().Uninit();
        break;
      case EntryPoint::kRestartAndCall:
        callee.phone().Uninit();
        callee.Init();
        callee.SignIn();
        callee.phone().StartCall(caller.uid(), caller.hardware_id(), kOther, false);
        break;
      case EntryPoint::kDestroy:
        callee.Drop();
        break;
    }
  };
  std::future<void> late;
  std::atomic<bool> returned{false};
  testing::ReenterAtLine(callee.app().log(), "our PKP is set, verifying partner PKP", [&] {
    pack = PackSentBy(caller);
    if (from == CallsIn::kLibraryThread) {
      testing::OnALibraryThread(call_in);
      returned = true;
    } else {
      returned = testing::ReturnsOnAnotherThread(call_in, late);
    }
  });
  StartCaller();
  ASSERT_TRUE(relay.PumpUntil([&] { return returned.load(); })) << "the call in did not return";
  if (late.valid()) late.wait();

  switch (entry) {
    case EntryPoint::kRestartAndCall:
      // The call of the life begun from the step's line is answered: its
      // pack goes out, or, started before the sign-in's answer, its post's
      // failure reaches the host.
      EXPECT_TRUE(callee.PumpUntil([&] {
        return callee.SentCount(kOther) > 0 || !callee.CallErrors(kOther).empty();
      })) << "the call started after the restart was never answered";
      for (int turn = 0; turn < 5; ++turn) relay.Step();
      EXPECT_TRUE(callee.Keys(kSession).empty()) << "keys of the life gone reached the host";
      EXPECT_TRUE(callee.CallErrors(kSession).empty());
      return;
    case EntryPoint::kEndCall:
    case EntryPoint::kUninit:
    case EntryPoint::kDestroy:
      for (int turn = 0; turn < 5; ++turn) {
        if (entry == EntryPoint::kDestroy) {
          caller.Step();
        } else {
          relay.Step();
        }
      }
      EXPECT_TRUE(callee.Keys(kSession).empty()) << "keys of a call gone reached the host";
      EXPECT_TRUE(callee.app().log().Calls("OnCallKeyError").empty());
      return;
    default:
      break;
  }
  relay.Release(callee, PhoneMessageKind::kPack);
  ASSERT_TRUE(PumpUntilKeys());
  for (int turn = 0; turn < 5; ++turn) relay.Step();
  ExpectCrossedKeys();
  ExpectEqualSecurityCodes();
  switch (entry) {
    case EntryPoint::kGarbage:
      ASSERT_EQ(callee.CallErrors(kSession).size(), 1U) << "the refusal was lost";
      break;
    case EntryPoint::kSecurityCode:
      // Asked before the partner's pack is the call's.
      EXPECT_FALSE(code.is_result());
      EXPECT_TRUE(callee.CallErrors(kSession).empty());
      break;
    case EntryPoint::kStartAnotherCall:
      EXPECT_TRUE(callee.PumpUntil([&] { return callee.SentCount(kOther) > 0; }))
          << "the other call's pack was lost";
      EXPECT_TRUE(callee.CallErrors(kSession).empty());
      break;
    default:
      EXPECT_TRUE(callee.CallErrors(kSession).empty());
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachEntryPoint, CallInDuringAStepTest,
    ::testing::Combine(
        ::testing::Values(CallsIn::kLibraryThread, CallsIn::kAnotherHostThread),
        ::testing::Values(EntryPointCase{"Ack", EntryPoint::kAck},
                          EntryPointCase{"PackAgain", EntryPoint::kPackAgain},
                          EntryPointCase{"Garbage", EntryPoint::kGarbage},
                          EntryPointCase{"NeitherPackNorAck", EntryPoint::kNeitherPackNorAck},
                          EntryPointCase{"SecurityCode", EntryPoint::kSecurityCode},
                          EntryPointCase{"EndCall", EntryPoint::kEndCall},
                          EntryPointCase{"StartAnotherCall", EntryPoint::kStartAnotherCall},
                          EntryPointCase{"Uninit", EntryPoint::kUninit},
                          EntryPointCase{"RestartAndCall", EntryPoint::kRestartAndCall},
                          EntryPointCase{"Destroy", EntryPoint::kDestroy})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == CallsIn::kLibraryThread ? "LibraryThread_"
                                                                             : "HostThread_") +
             std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace jexobase::phone

namespace jexobase::phone {
namespace {

// The step that makes the callee's keys runs on one of the library's
// threads (the partner's acknowledgement handed in from a web request's
// handler): the keys wait for the host's next call on a thread of its own,
// and whatever that call is, they reach the host once, at its next turn,
// or, once the call or the phone is gone, not at all.
enum class NextCall { kHeartbeat, kSecurityCode, kStartAnotherCall, kEndAnotherCall, kEndCall,
                      kUninit, kDestroy };

struct NextCallCase {
  const char* name;
  NextCall next;
};

void PrintTo(const NextCallCase& c, std::ostream* os) { *os << c.name; }

class KeysMadeOnALibraryThreadTest : public RunnerCallTest,
                                     public ::testing::WithParamInterface<NextCallCase> {};

TEST_P(KeysMadeOnALibraryThreadTest, ReachTheHostOnItsNextTurnUnlessTheCallIsGone) {
  const NextCall next = GetParam().next;
  const std::string kOther = "call-51d0";
  if (next == NextCall::kEndAnotherCall) {
    callee.phone().StartCall(caller.uid(), caller.hardware_id(), kOther, false);
  }
  relay.Hold(caller, PhoneMessageKind::kAck);
  StartCaller();
  StartCallee();
  // Both packs are the callee's, and the caller's verified: the
  // acknowledgement is all its keys wait for.
  ASSERT_TRUE(relay.PumpUntil([&] {
    return callee.LogCount(
               "pkps_ready: true has_partner_acked_pkp: false has_verified_partner_pkp: true") > 0;
  }));
  testing::OnALibraryThread([&] {
    callee.phone().OnRecvUserMessage(kSession, bytesOf(testing::AckPayload(true)));
  });
  EXPECT_TRUE(callee.Keys(kSession).empty()) << "the keys reached the host on a library thread";

  switch (next) {
    case NextCall::kHeartbeat:
      callee.Step();
      break;
    case NextCall::kSecurityCode:
      EXPECT_TRUE(callee.phone().GetCallerSecurityCode(kSession).is_result());
      break;
    case NextCall::kStartAnotherCall:
      callee.phone().StartCall(caller.uid(), caller.hardware_id(), kOther, false);
      break;
    case NextCall::kEndAnotherCall:
      callee.phone().EndCall(kOther);
      break;
    case NextCall::kEndCall:
      callee.phone().EndCall(kSession);
      break;
    case NextCall::kUninit:
      callee.phone().Uninit();
      break;
    case NextCall::kDestroy:
      callee.Drop();
      break;
  }
  for (int turn = 0; turn < 5; ++turn) {
    caller.Step();
    callee.Step();
  }
  switch (next) {
    case NextCall::kEndCall:
    case NextCall::kUninit:
    case NextCall::kDestroy:
      EXPECT_TRUE(callee.Keys(kSession).empty()) << "keys of a call gone reached the host";
      EXPECT_TRUE(callee.app().log().Calls("OnCallKeyError").empty());
      return;
    default:
      break;
  }
  EXPECT_EQ(callee.Keys(kSession).size(), 1U) << "the keys made on the library thread were lost";
  EXPECT_TRUE(callee.app().log().Calls("OnCallKeyError").empty());
}

INSTANTIATE_TEST_SUITE_P(
    EachNextCall, KeysMadeOnALibraryThreadTest,
    ::testing::Values(NextCallCase{"Heartbeat", NextCall::kHeartbeat},
                      NextCallCase{"SecurityCode", NextCall::kSecurityCode},
                      NextCallCase{"StartAnotherCall", NextCall::kStartAnotherCall},
                      NextCallCase{"EndAnotherCall", NextCall::kEndAnotherCall},
                      NextCallCase{"EndCall", NextCall::kEndCall},
                      NextCallCase{"Uninit", NextCall::kUninit},
                      NextCallCase{"Destroy", NextCall::kDestroy}),
    [](const auto& info) { return std::string(info.param.name); });

// Two calls between the same phones are keyed at once, each driven from a
// host thread of its own (its StartCalls, its messages, the Heartbeats):
// each call's keys reach each side once, the right ones, and no step of one
// call runs in the other's.
TEST_F(RunnerCallTest, TwoCallsKeyedAtOnceOnTwoHostThreadsEachGetTheirOwnKeysOnce) {
  const std::vector<std::string> sessions = {"call-a1", "call-b2"};
  std::vector<std::thread> threads;
  std::vector<int> keyed(sessions.size(), 0);
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    threads.emplace_back([&, i] {
      PhoneCallRelay own{caller, callee, sessions[i]};
      caller.phone().StartCall(callee.uid(), callee.hardware_id(), sessions[i], true);
      callee.phone().StartCall(caller.uid(), caller.hardware_id(), sessions[i], false);
      keyed[i] = own.PumpUntil([&] {
        return !caller.Keys(sessions[i]).empty() && !callee.Keys(sessions[i]).empty();
      });
      for (int turn = 0; turn < 5; ++turn) own.Step();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE(sessions[i]);
    ASSERT_TRUE(keyed[i]);
    ASSERT_EQ(caller.Keys(sessions[i]).size(), 1U);
    ASSERT_EQ(callee.Keys(sessions[i]).size(), 1U);
    EXPECT_EQ(caller.Keys(sessions[i])[0].encryption_key,
              callee.Keys(sessions[i])[0].decryption_key);
    EXPECT_TRUE(caller.CallErrors(sessions[i]).empty());
    EXPECT_TRUE(callee.CallErrors(sessions[i]).empty());
  }
  EXPECT_NE(caller.Keys(sessions[0])[0].encryption_key, caller.Keys(sessions[1])[0].encryption_key);
}

// The partner's key changes back and forth within one call (its side ends
// and starts the call again under the session id, then its first pack is
// handed in once more): the host's keys follow the partner's key as it
// stands, each change once, and a pack repeated hands nothing.
TEST_F(RunnerCallTest, KeysFollowThePartnersKeyBackAndForthEachChangeOnce) {
  StartCaller();
  StartCallee();
  ASSERT_TRUE(PumpUntilKeys());
  const Bytes first_pack = PackSentBy(caller);
  caller.phone().EndCall(kSession);
  StartCaller();
  ASSERT_TRUE(relay.PumpUntil([&] { return callee.Keys(kSession).size() >= 2; }));
  callee.phone().OnRecvUserMessage(kSession, first_pack);
  callee.phone().OnRecvUserMessage(kSession, first_pack);
  for (int turn = 0; turn < 5; ++turn) relay.Step();

  const std::vector<CallKeys> keys = callee.Keys(kSession);
  ASSERT_EQ(keys.size(), 3U);
  EXPECT_NE(keys[1].encryption_key, keys[0].encryption_key);
  EXPECT_EQ(keys[2].encryption_key, keys[0].encryption_key);
  EXPECT_EQ(keys[2].decryption_key, keys[0].decryption_key);
  EXPECT_EQ(callee.LogCount("call key already established, nothing new"), 1U);
  EXPECT_TRUE(callee.CallErrors(kSession).empty());
}

}  // namespace
}  // namespace jexobase::phone
