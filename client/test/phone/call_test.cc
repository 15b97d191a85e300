/*
 * Runs the two sides of a phone call against each other and checks when a side hands call keys to
 * its host. A side needs its own posting result, the partner's verified pack and the partner's
 * acknowledgement, in whatever order; the last of them triggers the keys. The fixture's helpers
 * feed these events into a Call, and the tests read the outcome back from the calls recorded by
 * the fake app and from the logger. Later tests cover rejected packs, repeated events, queued
 * tasks, copies of a call and where secrets may remain.
 */
#include "phone/call.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/error_desc.h"
#include "core/proto_parse.h"
#include "phone/call_keys.h"
#include "phone/crypto.h"
#include "support/fake_server_keys.h"
#include "support/freed_memory_watch.h"
#include "support/in_call_step.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "support/logged_secrets.h"
#include "support/phone_key_pack_signer.h"
#include "support/phone_media_packets.h"
#include "support/phone_test_context.h"
#include "support/test_server_key.h"
#include "zududur/cpp/crypto_exception.h"

namespace jexobase::phone {
namespace {

using testing::AckPayload;
using testing::CallKeys;
using ::testing::ElementsAre;
using testing::FakeServerKeys;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::KeyPackSpec;
using testing::KeyPackSpecFor;
using testing::PhoneTestContext;
using testing::PkpPayload;
using testing::SignedKeyPack;
using ::testing::StartsWith;
using testing::TestServerKey;
using testing_util::ThrowsInternalError;
using PostingResult = ErrorOrResult<::phone::ParticipantKeyPack, ErrorDesc>;

// Times in these tests are nanoseconds in an int64_t. The server key's window, from kKeyStart to
// kKeyEnd, is one hour long.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kKeyStart = 1'700'000'000 * kSecond;
constexpr int64_t kKeyEnd = kKeyStart + 3600 * kSecond;
const std::string kSession = "s1";
// Shared by two tests with different timing: a device key of this size fails as the pack arrives,
// an ephemeral key of this size fails when call keys or the security code are made.
const std::string kPublicKeySizeError =
    "from_string: PublicKey k size is 33, should be equal to 34";

// One side of the call: its user, its server-key store and its Call, whose
// partner is the other side's user.
struct Side {
  // Order matters: the server keys go into the global context before the Call is built on that
  // context. The partner's ids are the mirror image of the other Side's own, since a pack is
  // verified against them.
  Side(const std::string& uid, const std::string& hwid, const std::string& partner_uid,
       const std::string& partner_hwid, bool is_caller, const TestServerKey& server_key)
      : ctx(uid, hwid) {
    auto keys = std::make_unique<FakeServerKeys>();
    keys->AddKey(server_key, kKeyStart, kKeyEnd);
    // Taken before the move below, which hands ownership to the context. The pointer stays usable
    // for as long as that context keeps this store.
    server_keys = keys.get();
    ctx.gctx.setServerKeys(std::move(keys));
    call =
        std::make_unique<Call>(&ctx.gctx, Participant(UserID(uid), hwid),
                               Participant(UserID(partner_uid), partner_hwid), kSession, is_caller);
  }

  // One entry for each time keys were handed to the host, oldest first, so the size also tells how
  // often that happened.
  std::vector<CallKeys> Keys() const {
    std::vector<CallKeys> keys;
    for (const auto& call : ctx.app.log().Calls("OnCallKeyEstablished")) {
      keys.push_back(call.As<CallKeys>());
    }
    return keys;
  }

  // The payloads this side handed to its host for the partner, parsed.
  std::vector<::phone::SendUserMessagePayload> Sent() const {
    std::vector<::phone::SendUserMessagePayload> sent;
    for (const auto& call : ctx.app.log().Calls("SendUserMessage")) {
      // Checks along the way that the host was told the session the payload belongs to.
      EXPECT_EQ(call.ids.at(0), kSession);
      const auto& bytes = call.As<std::vector<uint8_t>>();
      sent.push_back(protoParseFromString<::phone::SendUserMessagePayload>(
          std::string(bytes.begin(), bytes.end())));
    }
    return sent;
  }

  // What the call logged in `function`, the trace lines left out.
  std::vector<std::string> Logged(const std::string& function) const {
    std::vector<std::string> lines;
    for (std::string& line :
         testing::LoggedLevelsAndMessages(ctx.logger, "phone::Call", function)) {
      // A line starts with its level letter. Trace lines, level D, are dropped so that tests can
      // list the remaining lines exactly.
      if (line.rfind("D ", 0) != 0) lines.push_back(std::move(line));
    }
    return lines;
  }

  // Declared before call, and so destroyed after it, because the Call holds a pointer to this
  // context.
  PhoneTestContext ctx;
  FakeServerKeys* server_keys = nullptr;
  std::unique_ptr<Call> call;
};

class CallTest : public ::testing::Test {
 protected:
  // The pack `side` posts for its own call; `edit` makes a knob.
  ::phone::ParticipantKeyPack PackOf(const Side& side,
                                     const std::function<void(KeyPackSpec&)>& edit = nullptr) {
    // The edit runs before signing, so the signatures cover the edited values and match them. To
    // break a signature, a test has to change the returned pack instead.
    KeyPackSpec spec = KeyPackSpecFor(*side.call, side.ctx, server_key_, kKeyStart, kKeyEnd);
    if (edit) edit(spec);
    return SignedKeyPack(spec);
  }

  // The own posting result of `side`: the pack it posted.
  void Posted(Side& side) {
    // Also sets off the check of a partner pack that came earlier, so this can throw a
    // verification error that belongs to the partner's pack.
    testing::InCallStep(*side.call, [&] {
      side.call->OnSendPKPResult(side.ctx.MainCtx(), PostingResult(PackOf(side)));
    });
  }
  // `to` receives the pack that `from` posted.
  void DeliverPack(const Side& from, Side& to) {
    testing::InCallStep(
        *to.call, [&] { to.call->OnRecvUserMessage(to.ctx.MainCtx(), PkpPayload(PackOf(from))); });
  }
  void DeliverAck(Side& to, bool acked = true) {
    testing::InCallStep(*to.call,
                        [&] { to.call->OnRecvUserMessage(to.ctx.MainCtx(), AckPayload(acked)); });
  }
  // `caller_` with the callee's pack verified and acknowledged, keys given.
  void MakeCallerReady() {
    // With the own pack in place first, the partner's pack is verified on arrival, and the
    // acknowledgement is then the event that brings the keys.
    Posted(caller_);
    DeliverPack(callee_, caller_);
    DeliverAck(caller_);
    ASSERT_EQ(caller_.Keys().size(), 1U);
  }

  // Declared before the two sides because their constructors put it in their server-key stores.
  // Both sides accept packs signed with it.
  TestServerKey server_key_{7};
  Side caller_{"caller-user", "caller-hw", "callee-user", "callee-hw", true, server_key_};
  Side callee_{"callee-user", "callee-hw", "caller-user", "caller-hw", false, server_key_};
};

void ExpectCrossedKeys(const Side& caller, const Side& callee) {
  // The sizes are asserted first because the code below indexes entry 0. What one side encrypts
  // with, the other decrypts with, and the two directions use different keys.
  ASSERT_EQ(caller.Keys().size(), 1U);
  ASSERT_EQ(callee.Keys().size(), 1U);
  const CallKeys a = caller.Keys()[0];
  const CallKeys b = callee.Keys()[0];
  EXPECT_EQ(a.encryption_key.size(), 32U);
  EXPECT_EQ(a.decryption_key.size(), 32U);
  EXPECT_NE(a.encryption_key, a.decryption_key);
  EXPECT_EQ(a.encryption_key, b.decryption_key);
  EXPECT_EQ(a.decryption_key, b.encryption_key);
}

// The three events of one side, in any order: its own posting result, the
// partner's pack, the partner's acknowledgement.
enum class Event { kPosted, kPartnerPack, kPartnerAck };

class CallOrderTest : public CallTest, public ::testing::WithParamInterface<std::array<Event, 3>> {
 protected:
  // The partner is needed just for its pack; the other two events are made from the side itself.
  void Apply(Event event, Side& side, const Side& partner) {
    switch (event) {
      case Event::kPosted:
        Posted(side);
        break;
      case Event::kPartnerPack:
        DeliverPack(partner, side);
        break;
      case Event::kPartnerAck:
        DeliverAck(side);
        break;
    }
  }
};

TEST_P(CallOrderTest, BothSidesReachCrossedKeysAndEqualCodesOnceAllThreeEventsHappened) {
  const std::array<Event, 3> order = GetParam();
  // Both sides take the same event in each round. After rounds one and two, where i + 1 is 1 and
  // 2, neither may have keys; after the third both must.
  for (std::size_t i = 0; i < order.size(); ++i) {
    Apply(order[i], caller_, callee_);
    Apply(order[i], callee_, caller_);
    if (i + 1 < order.size()) {
      EXPECT_THAT(caller_.Keys(), IsEmpty());
      EXPECT_THAT(callee_.Keys(), IsEmpty());
    }
  }
  ExpectCrossedKeys(caller_, callee_);
  EXPECT_EQ(caller_.call->GetCallerSecurityCode(caller_.ctx.MainCtx()),
            callee_.call->GetCallerSecurityCode(callee_.ctx.MainCtx()));
  EXPECT_EQ(caller_.call->GetCallerSecurityCode(caller_.ctx.MainCtx()).size(), 40U);
  // Each pack is acknowledged once, with the four bytes of an acknowledgement.
  ASSERT_EQ(caller_.ctx.app.log().Count("SendUserMessage"), 1U);
  EXPECT_EQ(caller_.ctx.app.log().Calls("SendUserMessage")[0].As<std::vector<uint8_t>>(),
            (std::vector<uint8_t>{0x12, 0x02, 0x08, 0x01}));
  EXPECT_THAT(caller_.Logged("checkAndMaybeGenerateCallKey"),
              ::testing::Contains("I call key established"));
}

// Three events have 3 * 2 * 1 = 6 orders, and all of them are listed.
INSTANTIATE_TEST_SUITE_P(
    EveryOrder, CallOrderTest,
    ::testing::Values(std::array{Event::kPosted, Event::kPartnerPack, Event::kPartnerAck},
                      std::array{Event::kPosted, Event::kPartnerAck, Event::kPartnerPack},
                      std::array{Event::kPartnerPack, Event::kPosted, Event::kPartnerAck},
                      std::array{Event::kPartnerPack, Event::kPartnerAck, Event::kPosted},
                      std::array{Event::kPartnerAck, Event::kPosted, Event::kPartnerPack},
                      std::array{Event::kPartnerAck, Event::kPartnerPack, Event::kPosted}),
    [](const ::testing::TestParamInfo<std::array<Event, 3>>& info) {
      // Joins the events into a test name, for instance PostedPackAck. GoogleTest needs names that
      // are unique and free of punctuation, and differing orders give differing names.
      std::string name;
      for (Event event : info.param) {
        name += event == Event::kPosted ? "Posted" : event == Event::kPartnerPack ? "Pack" : "Ack";
      }
      return name;
    });

// The host relays what each side sends, after the callback that sent it
// has returned.
TEST_F(CallTest, AcknowledgementsRelayedByTheHostsCompleteTheExchange) {
  // The caller has posted and the callee has not, so the two sides take different paths: the
  // callee stores the pack and verifies it when its own result comes, the caller verifies at once.
  Posted(caller_);
  DeliverPack(caller_, callee_);  // before the callee's own result: unverified
  EXPECT_THAT(
      callee_.Logged("handlePKPMessage"),
      ElementsAre("I our PKP is not set, deferring partner PKP verification until it is set"));
  Posted(callee_);
  EXPECT_THAT(callee_.Logged("OnSendPKPResult"),
              ElementsAre("I partner PKP set but not verified, doing it now"));
  DeliverPack(callee_, caller_);
  EXPECT_THAT(caller_.Logged("handlePKPMessage"),
              ElementsAre("I our PKP is set, verifying partner PKP"));

  // The callee's acknowledgement is the caller's last open event, so this loop already gives the
  // caller its keys. The loop after it does the same for the callee.
  for (const auto& payload : callee_.Sent())
    testing::InCallStep(*caller_.call,
                        [&] { caller_.call->OnRecvUserMessage(caller_.ctx.MainCtx(), payload); });
  for (const auto& payload : caller_.Sent())
    testing::InCallStep(*callee_.call,
                        [&] { callee_.call->OnRecvUserMessage(callee_.ctx.MainCtx(), payload); });
  ExpectCrossedKeys(caller_, callee_);
  EXPECT_THAT(caller_.Logged("handleAckPKPMessage"), ElementsAre("I partner acked our PKP"));
  // Each operation runs in a trace scope with an empty name.
  const auto traced =
      testing::LoggedLevelsAndMessages(caller_.ctx.logger, "phone::Call", "OnRecvUserMessage");
  // Guards front() and back(), which are undefined on an empty vector. The unfiltered lines are
  // used here because Logged would drop the D lines being checked.
  ASSERT_FALSE(traced.empty());
  EXPECT_THAT(traced.front(), StartsWith("D +"));
  EXPECT_THAT(traced.back(), StartsWith("D -"));
}

TEST_F(CallTest, ReadinessIsLoggedWithTheThreeFacts) {
  // With just the own pack present all three facts are false; pkps_ready needs the packs of both
  // sides.
  Posted(caller_);
  EXPECT_THAT(caller_.Logged("ready_for_crypt"),
              ElementsAre("I pkps_ready: false has_partner_acked_pkp: false "
                          "has_verified_partner_pkp: false"));
  EXPECT_THAT(caller_.Logged("OnSendPKPResult"),
              ElementsAre("I skipping partner PKP verification: has: false verified: false"));
  EXPECT_THAT(caller_.Logged("checkAndMaybeGenerateCallKey"),
              ElementsAre("I not ready for crypt yet"));
  // The pack arrives after the own one and so turns two facts true in one step. The
  // acknowledgement alone is left open.
  DeliverPack(callee_, caller_);
  EXPECT_EQ(caller_.Logged("ready_for_crypt").back(),
            "I pkps_ready: true has_partner_acked_pkp: false has_verified_partner_pkp: true");
}

// A partner pack that fails verification while the own pack is present.
struct RejectedPack {
  std::string name;
  // Runs before signing and yields a pack that is correctly signed for the wrong contents, while
  // edit_pack runs afterwards and damages a finished pack. A case may leave either one null.
  std::function<void(KeyPackSpec&)> edit_spec;
  std::function<void(::phone::ParticipantKeyPack&)> edit_pack;
  // The error line, level letter first; empty when none is logged.
  std::string logged_prefix;
  // Looked for in the exception and, where a line is logged, in that line too, so the host and the
  // log have to report the same cause.
  std::string error_text;
};

// GoogleTest finds this by argument lookup and prints the case name; otherwise it would dump the
// bytes of the struct.
void PrintTo(const RejectedPack& rejected, std::ostream* out) { *out << rejected.name; }

class CallRejectsPackTest : public CallTest, public ::testing::WithParamInterface<RejectedPack> {};

// The own pack is posted first so that verification runs as the pack arrives. In the other order
// the pack would be stored and acknowledged before being checked.
TEST_P(CallRejectsPackTest, NeitherStoresNorAcknowledgesIt) {
  const RejectedPack& rejected = GetParam();
  Posted(caller_);
  ::phone::ParticipantKeyPack pkp = PackOf(callee_, rejected.edit_spec);
  if (rejected.edit_pack) rejected.edit_pack(pkp);

  // Caught by hand because the cases throw for different causes and the text has to be compared.
  // FAIL covers a pack that is accepted without an exception.
  try {
    testing::InCallStep(*caller_.call, [&] {
      caller_.call->OnRecvUserMessage(caller_.ctx.MainCtx(), PkpPayload(pkp));
    });
    FAIL() << "the pack was accepted";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr(rejected.error_text));
  }
  EXPECT_FALSE(caller_.call->get_partner().get_pkp());
  EXPECT_EQ(caller_.ctx.app.log().Count("SendUserMessage"), 0U);
  // Collects the lines of both verification steps, so that a single entry also proves the second
  // step did not log after the first had failed.
  const std::vector<std::string> errors = [&] {
    std::vector<std::string> lines;
    for (const char* function : {"verifyPartnerPKPDevice", "verifyPartnerPKPEncryption"}) {
      for (const std::string& line : caller_.Logged(function)) lines.push_back(line);
    }
    return lines;
  }();
  if (rejected.logged_prefix.empty()) {
    EXPECT_THAT(errors, IsEmpty());
  } else {
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_THAT(errors[0], StartsWith(rejected.logged_prefix));
    EXPECT_THAT(errors[0], HasSubstr(rejected.error_text));
  }
  // The key check did not run after the failure.
  EXPECT_THAT(caller_.Logged("checkAndMaybeGenerateCallKey"),
              ElementsAre("I not ready for crypt yet"));
}

// Flips the lowest bit, for example 0x40 to 0x41, and keeps the length. The string must not be
// empty.
void FlipFirstByte(std::string* bytes) { (*bytes)[0] = static_cast<char>((*bytes)[0] ^ 1); }

const char kDeviceSigFailed[] = "E failed to verify device key self sig: ";
const char kServerSigFailed[] = "E verifying server signature error: ";
const char kEncryptionSigFailed[] = "E failed to verify encryption key sig: ";
const char kNoServerKeyVerified[] =
    "VerifyServerSignature: none of the server keys were able to verify the server sig";

// The first three packs carry signatures made for another user, device or session. The receiver
// checks against the ids it expects, so they fail as bad device signatures and not as a mismatch
// of their own.
INSTANTIATE_TEST_SUITE_P(
    Failures, CallRejectsPackTest,
    ::testing::Values(
        RejectedPack{"AnotherUser", [](KeyPackSpec& s) { s.uid = UserID("someone-else"); }, nullptr,
                     kDeviceSigFailed, "Signature verification failed"},
        RejectedPack{"AnotherDevice", [](KeyPackSpec& s) { s.hwid = "other-hw"; }, nullptr,
                     kDeviceSigFailed, "Signature verification failed"},
        RejectedPack{"AnotherSession", [](KeyPackSpec& s) { s.session_id = "s2"; }, nullptr,
                     kDeviceSigFailed, "Signature verification failed"},
        RejectedPack{"BadServerSignature", nullptr,
                     [](::phone::ParticipantKeyPack& p) {
                       FlipFirstByte(p.mutable_device_key_announcement()->mutable_server_sig());
                     },
                     kServerSigFailed, kNoServerKeyVerified},
        RejectedPack{"BindingLifespanStartsWhereNoServerKeyIsValid",
                     [](KeyPackSpec& s) {
                       // The window ends at kKeyEnd and does not include it: a binding that starts
                       // exactly there finds no valid server key.
                       s.lifespan_start = kKeyEnd;
                       s.lifespan_end = kKeyEnd + kSecond;
                     },
                     nullptr, kServerSigFailed, kNoServerKeyVerified},
        RejectedPack{"BadEncryptionSignature", nullptr,
                     [](::phone::ParticipantKeyPack& p) {
                       FlipFirstByte(p.mutable_encryption_key_announcement()->mutable_sig());
                     },
                     kEncryptionSigFailed, "Signature verification failed"},
        RejectedPack{"ShortDeviceSignature", nullptr,
                     [](::phone::ParticipantKeyPack& p) {
                       // Cut to half of 64 bytes, the signature fails as a wrong signature and
                       // raises no size error, since short fields are filled up before the check.
                       p.mutable_device_key_announcement()->mutable_device_sig()->resize(32);
                     },
                     kDeviceSigFailed, "Signature verification failed"},
        RejectedPack{"MissingEncryptionAnnouncement", nullptr,
                     [](::phone::ParticipantKeyPack& p) { p.clear_encryption_key_announcement(); },
                     kEncryptionSigFailed, "Signature verification failed"},
        RejectedPack{"DeviceKeyOf33Bytes", nullptr,
                     [](::phone::ParticipantKeyPack& p) {
                       // This fails while the key is read, before a signature is checked. That is
                       // why the case expects the size error and no logged line.
                       p.mutable_device_key_announcement()
                           ->mutable_transport()
                           ->mutable_device_public_key()
                           ->mutable_key()
                           ->resize(33);
                     },
                     "", kPublicKeySizeError}),
    [](const ::testing::TestParamInfo<RejectedPack>& info) { return info.param.name; });

TEST_F(CallTest, ServerKeyOutsideItsLifespanIsSkippedForTheNextOne) {
  // The same key is added a second time with the following hour as its window. A binding starting
  // one second after kKeyEnd lies outside the first entry and inside the second.
  caller_.server_keys->AddKey(server_key_, kKeyEnd, kKeyEnd + 3600 * kSecond);
  Posted(caller_);
  const auto pkp = PackOf(callee_, [](KeyPackSpec& s) { s.lifespan_start = kKeyEnd + kSecond; });
  testing::InCallStep(*caller_.call, [&] {
    caller_.call->OnRecvUserMessage(caller_.ctx.MainCtx(), PkpPayload(pkp));
  });
  EXPECT_TRUE(caller_.call->get_partner().get_pkp());
  // The skipped entry is recorded as one failure although verification as a whole succeeded.
  ASSERT_EQ(caller_.server_keys->LastKeyFailures().size(), 1U);
  EXPECT_THAT(caller_.server_keys->LastKeyFailures()[0],
              HasSubstr("key is not valid at the given time point: "));
}

TEST_F(CallTest, LenientPointsThatPeersRelyOn) {
  // A binding whose lifespan lies long in the past, while the server key was
  // valid at its start; signature fields longer than 64 bytes.
  Posted(caller_);
  // The binding ends one second after the server key's window opens. What is compared with that
  // window is the start of the binding.
  auto pkp = PackOf(callee_, [](KeyPackSpec& s) { s.lifespan_end = kKeyStart + kSecond; });
  // Ten years are 10 * 365 * 24 * 3600 = 315360000 seconds, which still fits an int before kSecond
  // widens the product. The sum, about 2.0e18, fits an int64_t.
  caller_.ctx.clock.Set(kKeyEnd + 10 * 365 * 24 * 3600 * kSecond);
  // The extra bytes go on after signing, so the pack passes because whatever follows the signature
  // proper is ignored.
  pkp.mutable_device_key_announcement()->mutable_device_sig()->append("trailing");
  pkp.mutable_device_key_announcement()->mutable_server_sig()->append("trailing");
  pkp.mutable_encryption_key_announcement()->mutable_sig()->append("trailing");
  testing::InCallStep(*caller_.call, [&] {
    caller_.call->OnRecvUserMessage(caller_.ctx.MainCtx(), PkpPayload(pkp));
  });
  EXPECT_TRUE(caller_.call->get_partner().get_pkp());
  EXPECT_EQ(caller_.ctx.app.log().Count("SendUserMessage"), 1U);
}

TEST_F(CallTest, ShortSignatureIsPaddedWithZeroBytes) {
  // Search a partner ephemeral key whose encryption-key signature ends in a
  // zero byte: cut that byte off, the padding puts it back.
  Posted(caller_);
  // A new ephemeral key changes the signed contents and thereby the signature, so repeated tries
  // come across one that ends in zero. The bound turns an endless search into a failure.
  for (int attempt = 0; attempt < 4096; ++attempt) {
    const auto key = Curve25519KeyPair::KeyGen().PublicKey();
    auto pkp = PackOf(callee_, [&key](KeyPackSpec& s) {
      s.ephemeral_public_key = std::string(key.begin(), key.end());
    });
    std::string* sig = pkp.mutable_encryption_key_announcement()->mutable_sig();
    if (sig->back() != '\0') continue;
    // Leaves the signature one byte short. Zero padding restores exactly the byte removed, which
    // works because the search picked one ending in zero.
    sig->pop_back();
    testing::InCallStep(*caller_.call, [&] {
      caller_.call->OnRecvUserMessage(caller_.ctx.MainCtx(), PkpPayload(pkp));
    });
    EXPECT_TRUE(caller_.call->get_partner().get_pkp());
    return;
  }
  FAIL() << "no signature ending in a zero byte";
}

TEST_F(CallTest, DeferredVerificationFailureKeepsBothPacksAndALaterGoodPackIsVerified) {
  ::phone::ParticipantKeyPack bad = PackOf(callee_);
  // The damaged pack arrives before the own posting result, so nothing checks it yet and the
  // failure surfaces later, in the next Posted.
  FlipFirstByte(bad.mutable_encryption_key_announcement()->mutable_sig());
  testing::InCallStep(*caller_.call, [&] {
    caller_.call->OnRecvUserMessage(caller_.ctx.MainCtx(), PkpPayload(bad));
  });
  EXPECT_EQ(caller_.ctx.app.log().Count("SendUserMessage"), 1U);  // stored unverified, acked
  DeliverAck(caller_);

  // The own pack is stored before the deferred check throws, and the partner's pack is not
  // removed. The side is left with both packs, an acknowledgement and no keys.
  EXPECT_THROW(Posted(caller_), jexobox::CryptoException);
  EXPECT_TRUE(caller_.call->get_me().get_pkp());
  EXPECT_TRUE(caller_.call->get_partner().get_pkp());
  EXPECT_THAT(caller_.Keys(), IsEmpty());

  // The own pack is present now, so this one is verified at once. The acknowledgement received
  // earlier still counts, and the keys follow without another event.
  DeliverPack(callee_, caller_);
  EXPECT_EQ(caller_.ctx.app.log().Count("SendUserMessage"), 2U);
  EXPECT_EQ(caller_.Keys().size(), 1U);
}

TEST_F(CallTest, PostingErrorChangesNothing) {
  const auto post_error = [this] {
    testing::InCallStep(*caller_.call, [&] {
      caller_.call->OnSendPKPResult(caller_.ctx.MainCtx(),
                                    PostingResult(ErrorDesc(5, "no server")));
    });
  };
  EXPECT_THAT(post_error,
              ThrowsInternalError<InternalError>(1, 97, "failed to send pkp: no server"));
  // A failed posting leaves the side as if no result had come: the partner's pack that arrives
  // next is deferred, not verified.
  EXPECT_FALSE(caller_.call->get_me().get_pkp());
  DeliverPack(callee_, caller_);
  EXPECT_THAT(
      caller_.Logged("handlePKPMessage"),
      ElementsAre("I our PKP is not set, deferring partner PKP verification until it is set"));
}

TEST_F(CallTest, SecurityCodeNeedsOnlyAStoredPartnerPack) {
  // A lambda because the code is asked for several times, first without a partner pack, where it
  // must throw, and then with one.
  const auto code = [this] { return caller_.call->GetCallerSecurityCode(caller_.ctx.MainCtx()); };
  EXPECT_THAT(code, ThrowsInternalError<InternalError>(
                        1, 0, "unable to get security code, no partner info"));
  // Neither side has posted its own pack: both hold the other's unverified.
  DeliverPack(callee_, caller_);
  // The code works on unverified packs, so a pack from each direction is enough and no posting
  // result or acknowledgement is involved.
  DeliverPack(caller_, callee_);
  EXPECT_EQ(code(), callee_.call->GetCallerSecurityCode(callee_.ctx.MainCtx()));
  // Both put the caller's key first.
  EXPECT_EQ(code(), callerSecurityCode(
                        caller_.call->get_ephemeral_encryption_key_view().PublicKey(),
                        callee_.call->get_ephemeral_encryption_key_view().PublicKey(), kSession));
}

TEST_F(CallTest, FalseAcknowledgementChangesNothing) {
  Posted(caller_);
  DeliverPack(callee_, caller_);
  DeliverAck(caller_, false);
  testing::InCallStep(*caller_.call, [&] {
    caller_.call->OnRecvUserMessage(caller_.ctx.MainCtx(), [] {
      ::phone::SendUserMessagePayload unset;
      // Makes the acknowledgement present but leaves its field at the default, false. Presence
      // alone must not count as an acknowledgement.
      unset.mutable_ack_pkp();
      return unset;
    }());
  });
  EXPECT_THAT(caller_.Keys(), IsEmpty());
  EXPECT_THAT(caller_.Logged("handleAckPKPMessage"), IsEmpty());
  // The earlier false ones did not spoil the state: a true one still completes the exchange.
  DeliverAck(caller_);
  EXPECT_EQ(caller_.Keys().size(), 1U);
}

// The host hears a pair of keys once: an event that would make the same keys
// again (a repeated acknowledgement, a message of neither kind, a late post
// result) hands it nothing.
TEST_F(CallTest, AReadyEventAfterTheKeysHandsTheSameKeysNoMore) {
  MakeCallerReady();
  DeliverAck(caller_);
  testing::InCallStep(*caller_.call, [&] {
    // An empty payload is logged as an error, yet the key check still runs after it, which is one
    // of the three repeats counted below.
    caller_.call->OnRecvUserMessage(caller_.ctx.MainCtx(), ::phone::SendUserMessagePayload());
  });
  EXPECT_THAT(caller_.Logged("OnRecvUserMessage"),
              ElementsAre("E SendUserMessage does not have a valid message"));
  Posted(caller_);
  EXPECT_EQ(caller_.Keys().size(), 1U);
  const std::vector<std::string> lines = caller_.Logged("checkAndMaybeGenerateCallKey");
  // Keys were established once, in MakeCallerReady. The three events since then, the
  // acknowledgement, the empty payload and the posting result, account for the three lines saying
  // there is nothing new.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "I call key established"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "I call key already established, nothing new"),
            3);
}

TEST_F(CallTest, ReplacedPartnerPackIsAcknowledgedAgainAndKeysFollowItsKey) {
  // Same ids and server key but a Call of its own, so its pack verifies while the shared secret
  // becomes a different one.
  MakeCallerReady();
  // The callee's device restarts the call with a fresh ephemeral key.
  Side restarted{"callee-user", "callee-hw", "caller-user", "caller-hw", false, server_key_};
  DeliverPack(restarted, caller_);
  EXPECT_EQ(caller_.ctx.app.log().Count("SendUserMessage"), 2U);
  // The caller's own pack and the acknowledgement it already had still stand, so the new pack
  // alone is enough for a second pair of keys.
  ASSERT_EQ(caller_.Keys().size(), 2U);

  Posted(restarted);
  DeliverPack(caller_, restarted);
  DeliverAck(restarted);
  ASSERT_EQ(restarted.Keys().size(), 1U);
  // The caller's second pair crosses with the restarted side's first. The first pair belonged to
  // the old ephemeral key and must not be reused.
  EXPECT_EQ(caller_.Keys()[1].encryption_key, restarted.Keys()[0].decryption_key);
  EXPECT_NE(caller_.Keys()[1].encryption_key, caller_.Keys()[0].encryption_key);
}

TEST_F(CallTest, AnnouncedEphemeralKeyOf33BytesFailsOnlyWhereTheKeyIsRead) {
  Posted(caller_);
  // Shortened before signing, so the signature covers the 33 bytes and verification succeeds. The
  // size does not matter until the key itself is parsed.
  const auto pkp = PackOf(callee_, [](KeyPackSpec& s) { s.ephemeral_public_key.resize(33); });
  // Verification copies the transport whole: the pack is stored and acked.
  testing::InCallStep(*caller_.call, [&] {
    caller_.call->OnRecvUserMessage(caller_.ctx.MainCtx(), PkpPayload(pkp));
  });
  EXPECT_EQ(caller_.ctx.app.log().Count("SendUserMessage"), 1U);
  try {
    // This is the last open event, so the key derivation runs inside it and the size error leaves
    // through the message handler.
    DeliverAck(caller_);
    FAIL() << "keys derived from a 33-byte key";
  } catch (const jexobox::CryptoException& e) {
    EXPECT_STREQ(e.what(), kPublicKeySizeError.c_str());
  }
  EXPECT_THAT(caller_.Keys(), IsEmpty());
  EXPECT_THROW(caller_.call->GetCallerSecurityCode(caller_.ctx.MainCtx()),
               jexobox::CryptoException);
}

TEST_F(CallTest, WorkerContextQueuesTheTasksForHeartbeat) {
  // With a worker context the events still change the state of the call, but what is meant for the
  // host is queued and not called directly.
  const auto worker = caller_.ctx.WorkerCtx();
  testing::InCallStep(*caller_.call, [&] {
    caller_.call->OnSendPKPResult(worker, PostingResult(PackOf(caller_)));
  });
  testing::InCallStep(
      *caller_.call, [&] { caller_.call->OnRecvUserMessage(worker, PkpPayload(PackOf(callee_))); });
  testing::InCallStep(*caller_.call,
                      [&] { caller_.call->OnRecvUserMessage(worker, AckPayload(true)); });
  // All three events have happened by now, so it is the queue and not an incomplete exchange that
  // keeps these empty.
  EXPECT_EQ(caller_.ctx.app.log().Count("SendUserMessage"), 0U);
  EXPECT_THAT(caller_.Keys(), IsEmpty());
  caller_.ctx.Heartbeat();
  std::vector<std::string> ops = caller_.ctx.app.log().Ops();
  // Log callbacks are recorded in the same list and would fall between the two operations, so they
  // are taken out before the order is compared. The acknowledgement must reach the host ahead of
  // the keys.
  ops.erase(std::remove(ops.begin(), ops.end(), "OnJexobaseLog"), ops.end());
  EXPECT_EQ(ops, (std::vector<std::string>{"SendUserMessage", "OnCallKeyEstablished"}));
}

TEST_F(CallTest, CopyHoldsTheSameEphemeralKeyAndPacksWithFreshFlags) {
  MakeCallerReady();
  // The copy takes over the ephemeral key and both packs but starts with its acknowledged and
  // verified flags unset, even though both are set in the source.
  Call copy(*caller_.call);
  EXPECT_EQ(copy.get_ephemeral_encryption_key_view().PublicKey(),
            caller_.call->get_ephemeral_encryption_key_view().PublicKey());
  EXPECT_TRUE(copy.get_me().get_pkp());
  EXPECT_TRUE(copy.get_partner().get_pkp());
  EXPECT_EQ(copy.get_session_id(), kSession);
  EXPECT_TRUE(copy.is_caller());
  // Acknowledged but not verified: the copy gives no keys.
  testing::InCallStep(copy,
                      [&] { copy.OnRecvUserMessage(caller_.ctx.MainCtx(), AckPayload(true)); });
  // The copy reports to the same context as the caller, so keys from it would show up here as a
  // second entry.
  EXPECT_EQ(caller_.Keys().size(), 1U);
  EXPECT_EQ(caller_.Logged("ready_for_crypt").back(),
            "I pkps_ready: true has_partner_acked_pkp: true has_verified_partner_pkp: false");
}

// The partner's ephemeral key pair is the test's, so that the shared secret
// is known here.
class CallWithKnownSecretTest : public CallTest {
 protected:
  // Completes the caller's exchange with a pack that is signed for the callee but announces the
  // test's own ephemeral key.
  void SetUp() override {
    const auto partner_public = partner_pair_.PublicKey();
    Posted(caller_);
    testing::InCallStep(*caller_.call, [&] {
      caller_.call->OnRecvUserMessage(
          caller_.ctx.MainCtx(), PkpPayload(PackOf(callee_, [&partner_public](KeyPackSpec& s) {
            s.ephemeral_public_key = std::string(partner_public.begin(), partner_public.end());
          })));
    });
    DeliverAck(caller_);
    ASSERT_EQ(caller_.Keys().size(), 1U);
    // The exchange computed from the other end: the partner's private half with the caller's
    // public key gives the secret the call derived from its private half and the partner's public
    // key.
    const auto secret = partner_pair_.DiffieHellmanExchange(
        caller_.call->get_ephemeral_encryption_key_view().PublicKey());
    shared_ = std::string(secret.begin(), secret.end());
    // The same secret is kept in two forms, as a string to search the logs for and as the array
    // deriveKey takes.
    std::copy(secret.begin(), secret.end(), shared_key_.begin());
  }

  const Curve25519KeyPair partner_pair_ = Curve25519KeyPair::KeyGen();
  std::string shared_;
  jexobox::encryption::symmetric::SecretKey shared_key_{};
};

TEST_F(CallWithKnownSecretTest, OwnKeyComesFirstAndEachIsDerivedForItsParticipant) {
  const CallKeys keys = caller_.Keys()[0];
  // Each key is derived with the ids of the side that encrypts with it. The partner runs the same
  // derivation with the roles exchanged, which makes the keys cross.
  EXPECT_EQ(keys.encryption_key,
            deriveKey(shared_key_, UserID("caller-user"), "caller-hw", kSession));
  EXPECT_EQ(keys.decryption_key,
            deriveKey(shared_key_, UserID("callee-user"), "callee-hw", kSession));
}

TEST_F(CallWithKnownSecretTest, NoSecretReachesALogLine) {
  // Lines reach two places, the logger and the host's log callback, so both are joined before the
  // search.
  std::string logs = testing::JoinedLines({&caller_.ctx.logger});
  for (const auto& line : caller_.ctx.app.Logs()) logs += line.line + "\n";
  testing::ExpectNotLogged(logs, shared_);
  testing::ExpectNotLogged(logs, caller_.Keys()[0].encryption_key);
  testing::ExpectNotLogged(logs, caller_.Keys()[0].decryption_key);
  for (const std::string& secret : testing::DeviceKeySecrets(caller_.ctx.device_key)) {
    testing::ExpectNotLogged(logs, secret);
  }
}

// The two call keys are secrets once made: a partner that repeats itself,
// the media crypto keyed and re-keyed, and the call's end free no block that
// still holds one.
class PhoneFreedSecretsTest : public CallTest {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no result is claimed where freed
    // memory cannot be watched.
    if (!testing_util::FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  }
};

TEST_F(PhoneFreedSecretsTest, TheCallKeysAreLeftNowhereWhateverFollows) {
  MakeCallerReady();
  // The test's own copy lives until the end of the test, beyond the last watch, so the steps do
  // not free it themselves.
  const CallKeys keys = caller_.Keys()[0];
  const std::vector<std::vector<uint8_t>> patterns = {
      {keys.encryption_key.begin(), keys.encryption_key.end()},
      {keys.decryption_key.begin(), keys.decryption_key.end()}};
  // 32 bytes, the size of a call key, with contents that are not among the watched patterns. The
  // second Init can thus leave no match of its own.
  const std::string other_key(32, 'o');
  struct Step {
    const char* name;
    std::function<void()> act;
  };
  // In order, on one call.
  const std::vector<Step> steps = {
      {"the partner's ack delivered again", [&] { DeliverAck(caller_); }},
      {"the partner's pack delivered again", [&] { DeliverPack(callee_, caller_); }},
      {"the media crypto keyed, used, keyed anew and dropped",
       [&] {
         // A local object, so its destruction at the end of the step is watched too. The first
         // Init and the sealed packet put the real keys to use before they are replaced.
         Crypto crypto;
         EXPECT_TRUE(crypto.Init(keys.encryption_key, keys.decryption_key, "caller"));
         EXPECT_FALSE(testing::SealMediaPacket(crypto, std::vector<uint8_t>(40, 7)).empty());
         EXPECT_TRUE(crypto.Init(other_key, other_key, "caller"));
       }},
      {"the call destroyed", [&] { caller_.call.reset(); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // A new watch for each step, so a hit is reported under the name of the step that freed the
    // block. The steps depend on their order: the last one destroys the call the first two use.
    const testing_util::FreedMemoryWatch watch(patterns);
    step.act();
    EXPECT_EQ(watch.Hits(), 0);
  }
}

}  // namespace
}  // namespace jexobase::phone
