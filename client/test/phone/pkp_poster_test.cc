#include "phone/pkp_poster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/http_response_exception.h"
#include "core/protocol_constants.h"
#include "phone/call.h"
#include "phone/encryption_key_sig_material.h"
#include "phone/participant.h"
#include "raradiver/phone_call_binding.h"
#include "raradiver/signature_bytes.h"
#include "support/fake_key_server.h"
#include "support/fake_phone_call_signer.h"
#include "support/in_call_step.h"
#include "support/internal_error_matchers.h"
#include "support/key_server_test_env.h"
#include "support/logged_messages.h"
#include "support/logged_secrets.h"
#include "support/mock_raradiver_client.h"
#include "support/phone_test_context.h"
#include "support/test_server_key.h"
#include "transport/server_keys.h"
#include "zududur/cpp/signing_key_verifying_only.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::phone {
namespace {

using ::testing::ElementsAre;
using testing::FakePhoneCallSigner;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing_util::ThrowsInternalError;

using PKPResult = ErrorOrResult<::phone::ParticipantKeyPack, ErrorDesc>;

const std::string kSession = "session-1";
const std::string kFailed = "failed to make PKP object: ";
const std::string kUnableToSign = "unable to SignKeyForPhoneCall: ";

// One outcome the sink received, with how many messages the host had been
// given to send by then.
struct SinkCall {
  std::string session_id;
  PKPResult result;
  std::size_t messages_sent_before;
};

class RecordingPKPResultSink : public IOnSendPKPResultSink {
 public:
  explicit RecordingPKPResultSink(const testing::RecordingJexoPhoneApp& app) : app_(app) {}
  void OnSendPKPResult(const std::string& session_id, const CallEnd& /*posted_for*/,
                       const PKPResult& result) override {
    calls.push_back({session_id, result, app_.log().Count("SendUserMessage")});
  }
  std::vector<SinkCall> calls;

 private:
  const testing::RecordingJexoPhoneApp& app_;
};

std::string bytesOf(const jexobox::signing::PublicKey& key) { return {key.begin(), key.end()}; }

// The messages the host was given to send, parsed.
std::vector<::phone::SendUserMessagePayload> sentPayloads(const testing::PhoneTestContext& user,
                                                          const std::string& session_id) {
  std::vector<::phone::SendUserMessagePayload> out;
  for (const auto& call : user.app.log().Calls("SendUserMessage")) {
    EXPECT_EQ(call.ids.at(0), session_id);
    const auto& bytes = call.As<std::vector<std::uint8_t>>();
    ::phone::SendUserMessagePayload payload;
    EXPECT_TRUE(payload.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    out.push_back(payload);
  }
  return out;
}

// One signed-in user of the phone object whose key-server client reaches
// the shared fake key server, with server keys that trust the test PKI,
// and one call of that user.
struct PhoneUser {
  PhoneUser(testing::FakeKeyServer& server, const std::string& uid, const std::string& hwid,
            const std::string& partner_uid, const std::string& partner_hwid, bool is_caller)
      : user(uid, hwid),
        env(user.gctx, user.logger, server),
        call(&user.gctx, Participant(UserID(uid), hwid),
             Participant(UserID(partner_uid), partner_hwid), kSession, is_caller) {
    user.gctx.setServerKeys(
        std::make_unique<ServerKeys>(&user.gctx, testing::TestServerKeysSettings()));
  }

  // Posts the call's own pack from a worker context, on a copy of the call
  // as the runner hands it over, and runs the host's queue once.
  void PostAndHeartbeat(const std::shared_ptr<Context>& ctx) {
    PKPPoster(&user.gctx, &sink).Post(ctx, Call(call));
    user.Heartbeat();
  }
  void PostAndHeartbeat() { PostAndHeartbeat(user.WorkerCtx()); }

  // The one error the sink received, after nothing was sent.
  ErrorDesc OnlyError() const {
    EXPECT_EQ(user.app.log().Count("SendUserMessage"), 0u);
    EXPECT_THAT(sink.calls, SizeIs(1));
    if (sink.calls.empty()) return ErrorDesc();
    EXPECT_EQ(sink.calls[0].session_id, kSession);
    EXPECT_FALSE(sink.calls[0].result.is_result());
    return sink.calls[0].result.is_result() ? ErrorDesc() : sink.calls[0].result.get_error();
  }
  std::vector<std::string> Logged(const std::string& function) const {
    return testing::LoggedLevelsAndMessages(user.logger, "phone::PKPPoster", function);
  }

  testing::PhoneTestContext user;
  testing::KeyServerTestEnv env;
  Call call;
  RecordingPKPResultSink sink{user.app};
};

class PKPPosterTest : public ::testing::Test {
 protected:
  // What the key server signed for the pack's device announcement, with
  // the test's key.
  std::string expectedServerSig(const ::phone::DeviceKeyAnnouncement& announcement) const {
    const Participant me = caller.call.get_me();
    const auto request = phoneCallBindingRequestWoof(announcement.transport(), me.get_uid(),
                                                     me.get_hwid(), kSession);
    return DetachedSigToBytes(server_key.Sign(
        CtxPhoneCallBindingWOOF,
        WoofDigest(phoneCallBindingWoof(request, DetachedSigFromBytes(announcement.device_sig()),
                                        announcement.lifespan().start(),
                                        announcement.lifespan().end(), server_key.PublicKey()))));
  }

  testing::FakeKeyServer server;
  testing::TestServerKey server_key{0x31};
  PhoneUser caller{server, "caller-user", "caller-hw", "callee-user", "callee-hw", true};
  FakePhoneCallSigner signer{server, server_key, caller.user.clock};
};

TEST_F(PKPPosterTest, QueuesThePackForThePartnerThenTheResult) {
  PKPPoster(&caller.user.gctx, &caller.sink).Post(caller.user.WorkerCtx(), Call(caller.call));
  // Both wait for the host's next Heartbeat.
  EXPECT_EQ(caller.user.app.log().Count("SendUserMessage"), 0u);
  EXPECT_TRUE(caller.sink.calls.empty());

  caller.user.Heartbeat();
  const auto sent = sentPayloads(caller.user, kSession);
  ASSERT_THAT(sent, SizeIs(1));
  EXPECT_TRUE(sent[0].has_pkp());
  EXPECT_FALSE(sent[0].has_ack_pkp());
  ASSERT_THAT(caller.sink.calls, SizeIs(1));
  const SinkCall& result = caller.sink.calls[0];
  EXPECT_EQ(result.session_id, kSession);
  EXPECT_EQ(result.messages_sent_before, 1u);
  ASSERT_TRUE(result.result.is_result());
  EXPECT_EQ(result.result.get_result().SerializeAsString(), sent[0].pkp().SerializeAsString());
}

TEST_F(PKPPosterTest, PackBindsTheDeviceKeyAndAnnouncesTheCallsEphemeralKey) {
  caller.PostAndHeartbeat();
  ASSERT_THAT(caller.sink.calls, SizeIs(1));
  const ::phone::ParticipantKeyPack pkp = caller.sink.calls[0].result.get_result();
  const DeviceKey& device_key = caller.user.device_key;
  const Participant me = caller.call.get_me();

  // The encryption key is the call's own, signed with the device key.
  const ::phone::EncryptionKeyAnnouncement& encryption = pkp.encryption_key_announcement();
  const auto ephemeral = caller.call.get_ephemeral_encryption_key_view().PublicKey();
  EXPECT_EQ(encryption.sigmat_transport().public_key(),
            std::string(ephemeral.begin(), ephemeral.end()));
  const SigningKeyVerifyingOnly device_verifier(device_key.PublicSigningKey());
  EXPECT_NO_THROW(device_verifier.Verify(
      CtxStrEncryptionKeyAnnouncementSig,
      WoofDigest(encryptionKeySigMaterial(encryption.sigmat_transport(), kSession, me.get_uid(),
                                          me.get_hwid(), device_key.PublicSigningKey())),
      DetachedSigFromBytes(encryption.sig())));

  // The device key, signed over the binding request of this call and
  // countersigned by the key server for a lifespan around now.
  const ::phone::DeviceKeyAnnouncement& device = pkp.device_key_announcement();
  EXPECT_EQ(device.transport().device_public_key().key(), bytesOf(device_key.PublicSigningKey()));
  const auto request =
      phoneCallBindingRequestWoof(device.transport(), me.get_uid(), me.get_hwid(), kSession);
  EXPECT_NO_THROW(
      VerifyPhoneCallBindingRequest(request, DetachedSigFromBytes(device.device_sig())));
  const int64_t now = caller.user.clock.UTCnow();
  EXPECT_EQ(device.lifespan().start(), now - 60 * FakePhoneCallSigner::kSecond);
  EXPECT_EQ(device.lifespan().end(), now + 3600 * FakePhoneCallSigner::kSecond);
  EXPECT_EQ(device.server_sig(), expectedServerSig(device));

  // The answer's server keys were stored: they verify the binding.
  EXPECT_NO_THROW(caller.user.gctx.GetServerKeys()->VerifyServerSignature(
      caller.user.MainCtx(), CtxPhoneCallBindingWOOF,
      PhoneCallBindingDigester(request, DetachedSigFromBytes(device.device_sig()),
                               device.lifespan().start(), device.lifespan().end()),
      DetachedSigFromBytes(device.server_sig()), now));

  // The request asked for exactly this binding.
  ASSERT_THAT(signer.Requests(), SizeIs(1));
  EXPECT_EQ(signer.Requests()[0].req().SerializeAsString(), request.SerializeAsString());

  const std::string logs = testing::JoinedLines({&caller.user.logger});
  for (const std::string& secret : testing::DeviceKeySecrets(device_key)) {
    testing::ExpectNotLogged(logs, secret);
  }
}

TEST_F(PKPPosterTest, TheCallersFlagReachesTheKeyServer) {
  PhoneUser callee{server, "callee-user", "callee-hw", "caller-user", "caller-hw", false};
  caller.PostAndHeartbeat();
  callee.PostAndHeartbeat();
  const auto requests = signer.Requests();
  ASSERT_THAT(requests, SizeIs(2));
  EXPECT_TRUE(requests[0].is_caller());
  EXPECT_TRUE(requests[1].has_is_caller());
  EXPECT_FALSE(requests[1].is_caller());
  EXPECT_EQ(requests[1].req().uid().uid(), "callee-user");
  EXPECT_EQ(requests[1].req().hw_id().device_id(), "callee-hw");
}

TEST_F(PKPPosterTest, ServerSignatureIsTakenAsSixtyFourBytes) {
  struct Case {
    FakePhoneCallSigner::Fault fault;
    std::size_t sent_bytes;
  };
  for (const Case& c :
       {Case{FakePhoneCallSigner::Fault::kShortSignature, FakePhoneCallSigner::kShortSignatureSize},
        Case{FakePhoneCallSigner::Fault::kLongSignature, 64u}}) {
    SCOPED_TRACE(c.sent_bytes);
    caller.sink.calls.clear();
    signer.SetFault(c.fault);
    caller.PostAndHeartbeat();
    ASSERT_THAT(caller.sink.calls, SizeIs(1));
    const auto& device = caller.sink.calls[0].result.get_result().device_key_announcement();
    // The first bytes as sent, at most 64, then zeros up to 64.
    std::string expected = expectedServerSig(device).substr(0, c.sent_bytes);
    expected.resize(64, '\0');
    EXPECT_EQ(device.server_sig(), expected);
  }
}

TEST_F(PKPPosterTest, KeyServerFailureQueuesOneErrorAndSendsNothing) {
  for (const auto fault :
       {FakePhoneCallSigner::Fault::kApiError, FakePhoneCallSigner::Fault::kMissingField}) {
    SCOPED_TRACE(static_cast<int>(fault));
    PhoneUser user{server, "caller-user", "caller-hw", "callee-user", "callee-hw", true};
    signer.SetFault(fault);
    user.PostAndHeartbeat();
    const ErrorDesc error = user.OnlyError();
    EXPECT_EQ(error.get_error_code(), 1);
    EXPECT_THAT(error.get_error_msg(), StartsWith(kFailed + kUnableToSign));
    const std::string reason = error.get_error_msg().substr(kFailed.size() + kUnableToSign.size());
    EXPECT_FALSE(reason.empty());
    EXPECT_THAT(user.Logged("makeDeviceKeyAnnouncement"),
                ElementsAre("E " + kUnableToSign + reason));
    EXPECT_THAT(user.Logged("Post"), ElementsAre("E " + error.get_error_msg()));
  }
}

TEST_F(PKPPosterTest, ServerKeysThatDoNotVerifyEndThePostWithTheStoresError) {
  signer.SetFault(FakePhoneCallSigner::Fault::kUntrustedChains);
  caller.PostAndHeartbeat();
  const ErrorDesc error = caller.OnlyError();
  EXPECT_EQ(error.get_error_code(), 1);
  EXPECT_EQ(error.get_error_msg(), kFailed + "ServerKeys: failed to verify and store keys");
  EXPECT_THAT(caller.Logged("makeDeviceKeyAnnouncement"), ::testing::IsEmpty());
}

TEST_F(PKPPosterTest, ContextWithoutDeviceKeyFailsBeforeAnyRequest) {
  caller.PostAndHeartbeat(Context::NewWorkerThreadContext(Context::JB_PHONE));
  const ErrorDesc error = caller.OnlyError();
  EXPECT_EQ(error.get_error_code(), 1);
  EXPECT_EQ(error.get_error_msg(), kFailed + "GetDeviceKey: device key not set");
  EXPECT_TRUE(signer.Requests().empty());
}

TEST_F(PKPPosterTest, KeyServerApiErrorKeepsItsStatusAndApiCode) {
  signer.SetFault(FakePhoneCallSigner::Fault::kApiError);
  PKPPoster poster(&caller.user.gctx, &caller.sink);
  try {
    poster.makeDeviceKeyAnnouncement(caller.user.WorkerCtx(), caller.call);
    FAIL() << "no exception";
  } catch (const HTTPResponseException& e) {
    EXPECT_EQ(e.get_http_status(), 503);
    EXPECT_EQ(e.get_api_code(), FakePhoneCallSigner::kApiErrorCode);
    EXPECT_THAT(e.get_error_msg(), StartsWith(kUnableToSign));
  }
}

// The kinds of failure that the fake server cannot produce, from a client
// that throws them.
class PKPPosterRewordingTest : public ::testing::Test {
 protected:
  PKPPosterRewordingTest() { user.gctx.setJBClient(client); }
  template <typename E>
  void clientThrows(const E& error) {
    EXPECT_CALL(*client, SignKeyForPhoneCall).WillOnce(::testing::Throw(error));
  }
  auto makeDeviceKeyAnnouncement() {
    return [this] { poster.makeDeviceKeyAnnouncement(user.WorkerCtx(), call); };
  }
  std::vector<std::string> logged() const {
    return testing::LoggedLevelsAndMessages(user.logger, "phone::PKPPoster",
                                            "makeDeviceKeyAnnouncement");
  }

  testing::PhoneTestContext user;
  std::shared_ptr<testing::MockRaradiverClient> client =
      std::make_shared<::testing::NiceMock<testing::MockRaradiverClient>>();
  Call call{&user.gctx, Participant(UserID("caller-user"), "caller-hw"),
            Participant(UserID("callee-user"), "callee-hw"), kSession, true};
  RecordingPKPResultSink sink{user.app};
  PKPPoster poster{&user.gctx, &sink};
};

TEST_F(PKPPosterRewordingTest, HTTPResponseExceptionKeepsCodeStatusAndApiCode) {
  clientThrows(HTTPResponseException(7, 429, static_cast<RaradiverErrorCode>(58), "slow down"));
  try {
    makeDeviceKeyAnnouncement()();
    FAIL() << "no exception";
  } catch (const HTTPResponseException& e) {
    EXPECT_EQ(e.get_error_code(), 7);
    EXPECT_EQ(e.get_http_status(), 429);
    EXPECT_EQ(e.get_api_code(), 58);
    EXPECT_EQ(e.get_error_msg(), kUnableToSign + "slow down");
  }
}

TEST_F(PKPPosterRewordingTest, InternalErrorKeepsCodeAndExtendedCode) {
  clientThrows(ClientException(1003, "refused", static_cast<InternalErrorExtendedCode>(65)));
  EXPECT_THAT(makeDeviceKeyAnnouncement(),
              ThrowsInternalError<InternalError>(1003, 65, kUnableToSign + "refused"));
  EXPECT_THAT(logged(), ElementsAre("E " + kUnableToSign + "refused"));
}

TEST_F(PKPPosterRewordingTest, OtherExceptionBecomesARuntimeError) {
  clientThrows(std::logic_error("boom"));
  EXPECT_THAT(makeDeviceKeyAnnouncement(),
              ::testing::ThrowsMessage<std::runtime_error>(kUnableToSign + "boom"));

  // Post hands the reworded text to the sink.
  clientThrows(std::logic_error("boom"));
  poster.Post(user.WorkerCtx(), call);
  user.Heartbeat();
  ASSERT_THAT(sink.calls, SizeIs(1));
  EXPECT_EQ(sink.calls[0].result.get_error().get_error_msg(), kFailed + kUnableToSign + "boom");
}

// Hands every message that `from`'s host was given to send, from the
// `delivered`-th on, to `to`'s call, each once the callback that sent it has
// returned; returns how many it handed over.
std::size_t deliver(const PhoneUser& from, PhoneUser& to, std::size_t& delivered) {
  const std::vector<::phone::SendUserMessagePayload> sent = sentPayloads(from.user, kSession);
  const std::size_t before = delivered;
  for (; delivered < sent.size(); ++delivered) {
    testing::InCallStep(to.call,
                        [&] { to.call.OnRecvUserMessage(to.user.MainCtx(), sent[delivered]); });
  }
  return delivered - before;
}

// A caller and a callee post their packs through the same key server, each
// with a server-key store of its own, and hand them to each other's call.
TEST(PKPPosterEndToEndTest, PostedPacksVerifyInThePartnersCall) {
  testing::FakeKeyServer server;
  testing::TestServerKey server_key{0x32};
  PhoneUser caller{server, "caller-user", "caller-hw", "callee-user", "callee-hw", true};
  PhoneUser callee{server, "callee-user", "callee-hw", "caller-user", "caller-hw", false};
  FakePhoneCallSigner signer{server, server_key, caller.user.clock};

  for (PhoneUser* side : {&caller, &callee}) {
    side->PostAndHeartbeat();
    ASSERT_THAT(side->sink.calls, SizeIs(1));
    testing::InCallStep(side->call, [&] {
      side->call.OnSendPKPResult(side->user.MainCtx(), side->sink.calls[0].result);
    });
  }
  std::size_t to_callee = 0;
  std::size_t to_caller = 0;
  while (deliver(caller, callee, to_callee) + deliver(callee, caller, to_caller) > 0) {
  }
  // Each side sent its pack and acknowledged the partner's.
  EXPECT_EQ(to_callee, 2u);
  EXPECT_EQ(to_caller, 2u);

  for (const PhoneUser* side : {&caller, &callee}) {
    EXPECT_EQ(side->user.app.log().Count("OnCallKeyError"), 0u);
    ASSERT_GE(side->user.app.log().Count("OnCallKeyEstablished"), 1u);
  }
  const auto keys_of = [](const PhoneUser& side) {
    return side.user.app.log().Last("OnCallKeyEstablished")->As<testing::CallKeys>();
  };
  const testing::CallKeys caller_keys = keys_of(caller);
  const testing::CallKeys callee_keys = keys_of(callee);
  EXPECT_EQ(caller_keys.encryption_key.size(), 32u);
  EXPECT_NE(caller_keys.encryption_key, caller_keys.decryption_key);
  EXPECT_EQ(caller_keys.encryption_key, callee_keys.decryption_key);
  EXPECT_EQ(caller_keys.decryption_key, callee_keys.encryption_key);
  EXPECT_EQ(caller.call.GetCallerSecurityCode(caller.user.MainCtx()),
            callee.call.GetCallerSecurityCode(callee.user.MainCtx()));
}

}  // namespace
}  // namespace jexobase::phone
