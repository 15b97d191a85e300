#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/hex.h"
#include "core/http_response_exception.h"
#include "core/protobuf_missing_field_exception.h"
#include "core/protobuf_parse_exception.h"
#include "core/protocol_constants.h"
#include "raradiver/device_key_statements.h"
#include "support/fake_attestations.h"
#include "support/internal_error_matchers.h"
#include "support/key_server_test_env.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/woof/woof_digest.h"
#include "zududur/cpp/woof/woof_disabled_exception.h"

namespace jexobase {
namespace {

using testing::FakeHTTPAnswer;
using testing::FakeKeyServer;
using ::testing::HasSubstr;
using testing::KeyServerRequest;
using testing::KeyServerTestEnv;
using testing_util::ThrowsInternalError;

jexobox::signing::PublicKey publicKey(uint8_t fill) {
  jexobox::signing::PublicKey key;
  key.fill(fill);
  key[0] = 1;
  key[1] = 1;
  return key;
}

jexobox::signing::DetachedSig signature(uint8_t fill) {
  jexobox::signing::DetachedSig sig;
  sig.fill(fill);
  return sig;
}

// The new key's signature over its post, as the key server checks it.
jexobox::signing::DetachedSig postSignature(const DeviceKey& device, const std::string& device_id,
                                            int64_t client_time) {
  return device.Sign(CtxStrPostDeviceKeyWOOF,
                     postDeviceKeySigHash(UserID(KeyServerTestEnv::kUID), device_id, client_time,
                                          device.PublicSigningKey()));
}

std::string bytes(const auto& array) {
  return std::string(reinterpret_cast<const char*>(array.data()), array.size());
}

template <typename Message>
Message argOf(const KeyServerRequest& request) {
  Message message;
  EXPECT_TRUE(message.ParseFromString(request.arg));
  return message;
}

KeyServerRequest lastRequest(KeyServerTestEnv& env) {
  const auto requests = env.server().Requests();
  EXPECT_FALSE(requests.empty());
  return requests.empty() ? KeyServerRequest() : requests.back();
}

// Field 1000 (length-delimited, "xyz"): unknown to every message.
const std::string kOpaqueBytes = std::string("\xc2\x3e\x03", 3) + "xyz";

// A caller's message with a field the client does not know: it must reach
// the server byte for byte.
template <typename Message>
Message opaque() {
  Message message;
  EXPECT_TRUE(message.ParseFromString(kOpaqueBytes));
  return message;
}

TEST(KeyServerOperationsTest, PassThroughOperationsReachTheirEndpointsWithAToken) {
  KeyServerTestEnv env;
  RESTRaradiverClient& client = env.client();
  struct Case {
    std::string method;
    std::string version;
    std::string path;
    std::function<void(const std::shared_ptr<Context>&)> call;
  };
  const std::vector<Case> cases = {
      {"GET", "2.0", "sigchain",
       [&](auto ctx) { client.GetSigchain(ctx, opaque<raradiver::v1::GetSigchainRequest>()); }},
      {"GET", "2.0", "sigchainBatch",
       [&](auto ctx) {
         client.GetSigchainBatch(ctx, opaque<raradiver::v1::GetSigchainBatchRequest>());
       }},
      {"GET", "2.0", "entityInfoViaEmailBatch",
       [&](auto ctx) {
         client.GetEntityInfoViaEmailBatch(
             ctx, opaque<raradiver::v1::GetEntityInfoViaEmailBatchRequest>());
       }},
      {"POST", "2.0", "user/root",
       [&](auto ctx) { client.PostUserRoot(ctx, opaque<raradiver::v1::PostUserRootRequest>()); }},
      {"POST", "2.0", "device/add",
       [&](auto ctx) { client.PostDeviceAdd(ctx, opaque<raradiver::v1::PostDeviceAddRequest>()); }},
      {"POST", "2.0", "device/approve",
       [&](auto ctx) {
         client.PostDeviceApprove(ctx, opaque<raradiver::v1::PostDeviceApproveRequest>());
       }},
      {"POST", "2.0", "device/revoke",
       [&](auto ctx) {
         client.PostDeviceRevoke(ctx, opaque<raradiver::v1::PostDeviceRevokeRequest>());
       }},
      {"POST", "2.0", "device/rotate",
       [&](auto ctx) {
         client.PostDeviceRotate(ctx, opaque<raradiver::v1::PostDeviceRotateRequest>());
       }},
      {"POST", "2.0", "device/rename",
       [&](auto ctx) {
         client.PostDeviceRename(ctx, opaque<raradiver::v1::PostDeviceRenameRequest>());
       }},
      {"POST", "2.0", "device/addAndApprove",
       [&](auto ctx) {
         client.PostDeviceAddAndApprove(ctx,
                                        opaque<raradiver::v1::PostDeviceAddAndApproveRequest>());
       }},
      {"POST", "2.0", "user/setLockdown",
       [&](auto ctx) {
         client.PostSetLockdown(ctx, opaque<raradiver::v1::PostSetLockdownRequest>());
       }},
      {"POST", "2.0", "puk/rotate",
       [&](auto ctx) {
         client.PostPerUserKeyRotate(ctx, opaque<raradiver::v1::PostPerUserKeyRotateRequest>());
       }},
      {"GET", "1.2", "attestation",
       [&](auto ctx) {
         client.GetAttestation(ctx, opaque<raradiver::v1::GetIDPAttestationRequest>());
       }},
  };
  for (const Case& c : cases) {
    c.call(env.WorkerCtx());
    const KeyServerRequest request = lastRequest(env);
    EXPECT_EQ(request.method, c.method) << c.path;
    EXPECT_EQ(request.base, "keyserver");
    EXPECT_EQ(request.version, c.version) << c.path;
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.arg, kOpaqueBytes) << c.path;
    ASSERT_TRUE(request.auth.has_value()) << c.path;
    EXPECT_EQ(request.auth->user_id().uid(), KeyServerTestEnv::kUID);
  }
  EXPECT_EQ(env.server().PostedLinks().size(), 9u);
}

TEST(KeyServerOperationsTest, TokensOfUnknownDevicesOrOtherUsersAreRefused) {
  KeyServerTestEnv env;
  const auto stranger = Context::NewWorkerThreadContext(Context::NONE);
  stranger->SetDeviceKey(DeviceKey::KeyGen());
  struct Case {
    std::shared_ptr<Context> ctx;
    std::string reason;
  };
  const Case cases[] = {
      {env.WorkerCtx(false), "no device token"},
      {stranger, "device not known for user alice"},
  };
  for (const Case& c : cases) {
    KeyServerTestEnv local;
    try {
      local.client().GetSigchain(c.ctx, raradiver::v1::GetSigchainRequest());
      ADD_FAILURE() << c.reason;
    } catch (const HTTPResponseException& e) {
      EXPECT_EQ(e.get_http_status(), 401);
      EXPECT_THAT(e.get_body(), HasSubstr(c.reason));
    }
  }
  // The key is registered under another user: the token names alice.
  KeyServerTestEnv other;
  const DeviceKey bobs = DeviceKey::KeyGen();
  other.server().RegisterDevice("bob", bobs.PublicSigningKey());
  const auto ctx = Context::NewWorkerThreadContext(Context::NONE);
  ctx->SetDeviceKey(bobs);
  EXPECT_THROW(other.client().PostDeviceAdd(ctx, raradiver::v1::PostDeviceAddRequest()),
               HTTPResponseException);
  EXPECT_TRUE(other.server().PostedLinks().empty());
}

TEST(KeyServerOperationsTest, TokensDoNotSurviveAChangedPath) {
  KeyServerTestEnv env;
  // The server sees the request under another path than the one signed.
  env.server().AddRoute("GET", "keyserver", "2.0", "sigchain", FakeKeyServer::Auth::kDeviceToken,
                        [](const KeyServerRequest&) { return FakeHTTPAnswer::Status(200, ""); });
  env.web().SetHTTPHandler([&](const CurlyHTTPRequest& request) {
    std::string url = request.URL();
    url.replace(url.find("/sigchain?"), 10, "/sigchain?x=1&");
    const CurlyHTTPRequest moved =
        CurlyHTTPRequest::Get(request.GetCtx(), std::move(url), request.RequestHeaders());
    return env.server().Handle(moved);
  });
  EXPECT_THROW(env.client().GetSigchain(env.WorkerCtx(), raradiver::v1::GetSigchainRequest()),
               HTTPResponseException);
  EXPECT_THAT(lastRequest(env).auth, ::testing::Eq(std::nullopt));
}

TEST(KeyServerOperationsTest, DeviceKeysPostRevokeAndFetchTheirKeyWrappingKey) {
  KeyServerTestEnv env;
  const DeviceKey device = DeviceKey::KeyGen();
  const SecretKeySeedBase kwk = SecretKeySeedBase::KeyGen();
  const jexobox::signing::DetachedSig sig = postSignature(device, "hw-2", 123);
  env.client().PostDeviceKey(env.WorkerCtx(false), "hw-2", device.PublicSigningKey(), 123, sig, kwk,
                             true, false);
  KeyServerRequest request = lastRequest(env);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.endpoint.substr(0, 29), "/keyserver/1.0/deviceKey?clie");
  EXPECT_FALSE(request.headers.Has("x-jexobase-auth"));
  const auto posted = argOf<raradiver::v1::PostDeviceKeyRequest>(request);
  EXPECT_EQ(posted.uid().uid(), KeyServerTestEnv::kUID);
  EXPECT_EQ(posted.device_id().device_id(), "hw-2");
  EXPECT_EQ(posted.client_time().time(), 123);
  EXPECT_EQ(posted.device_key().key(), bytes(device.PublicSigningKey()));
  EXPECT_TRUE(posted.always_true());
  EXPECT_EQ(posted.sig().sig(), bytes(sig));
  EXPECT_EQ(posted.kwk().key(), bytes(kwk.Seed()));
  EXPECT_EQ(posted.access_token().token(), KeyServerTestEnv::kAccessToken);
  EXPECT_TRUE(posted.has_is_ephemeral() && posted.is_ephemeral());
  EXPECT_TRUE(posted.has_is_anonymous() && !posted.is_anonymous());
  EXPECT_TRUE(env.server().HasDevice(KeyServerTestEnv::kUID, device.PublicSigningKey()));
  const auto record = env.server().DeviceKeyRecord(KeyServerTestEnv::kUID, "hw-2");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->key, bytes(device.PublicSigningKey()));
  EXPECT_EQ(record->kwk, bytes(kwk.Seed()));
  EXPECT_TRUE(record->is_ephemeral);
  EXPECT_FALSE(record->is_anonymous);

  const SecretKeySeedBase fetched = env.client().GetKeyWrappingKey(env.WorkerCtx(), "hw-2");
  EXPECT_EQ(fetched.Seed(), kwk.Seed());
  request = lastRequest(env);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.endpoint.substr(0, 20), "/keyserver/1.0/kwk?a");
  EXPECT_FALSE(request.headers.Has("x-jexobase-auth"));
  const auto asked = argOf<raradiver::v1::GetKeyWrappingKeyRequest>(request);
  EXPECT_EQ(asked.uid().uid(), KeyServerTestEnv::kUID);
  EXPECT_EQ(asked.device_id().device_id(), "hw-2");
  EXPECT_EQ(asked.access_token().token(), KeyServerTestEnv::kAccessToken);

  env.client().RevokeDeviceKey(env.WorkerCtx(), KeyServerTestEnv::kHardwareID,
                               env.device_key().PublicSigningKey(), device.PublicSigningKey(),
                               signature(9), 456);
  request = lastRequest(env);
  EXPECT_EQ(request.endpoint.substr(0, 31), "/keyserver/1.0/revokeDeviceKey?");
  const auto revoked = argOf<raradiver::v1::RevokeDeviceKeyRequest>(request);
  EXPECT_EQ(revoked.uid().uid(), KeyServerTestEnv::kUID);
  EXPECT_EQ(revoked.device_id().device_id(), KeyServerTestEnv::kHardwareID);
  EXPECT_EQ(revoked.client_time().time(), 456);
  EXPECT_EQ(revoked.device_key().key(), bytes(env.device_key().PublicSigningKey()));
  EXPECT_EQ(revoked.device_key_to_revoke().key(), bytes(device.PublicSigningKey()));
  EXPECT_EQ(revoked.sig().sig(), bytes(signature(9)));
  EXPECT_EQ(revoked.accesstoken().token(), KeyServerTestEnv::kAccessToken);
  EXPECT_FALSE(env.server().HasDevice(KeyServerTestEnv::kUID, device.PublicSigningKey()));
}

TEST(KeyServerOperationsTest, EmptyTokensAreLeftOutOnlyByDeviceKeyPosts) {
  KeyServerTestEnv env;
  env.client().UpdateAccessToken("");
  const DeviceKey device = DeviceKey::KeyGen();
  env.client().PostDeviceKey(env.WorkerCtx(), "hw-1", device.PublicSigningKey(), 1,
                             postSignature(device, "hw-1", 1), SecretKeySeedBase::KeyGen(), false,
                             false);
  EXPECT_FALSE(argOf<raradiver::v1::PostDeviceKeyRequest>(lastRequest(env)).has_access_token());
  env.client().GetKeyWrappingKey(env.WorkerCtx(), "hw-1");
  EXPECT_TRUE(argOf<raradiver::v1::GetKeyWrappingKeyRequest>(lastRequest(env)).has_access_token());
  env.client().RevokeDeviceKey(env.WorkerCtx(), "hw-1", publicKey(3), publicKey(4), signature(1),
                               1);
  EXPECT_TRUE(argOf<raradiver::v1::RevokeDeviceKeyRequest>(lastRequest(env)).has_accesstoken());
  env.client().GetUserContactInfo(env.WorkerCtx(), UserID("bob"));
  EXPECT_TRUE(argOf<raradiver::v1::GetUserContactInfoRequest>(lastRequest(env)).has_access_token());
  env.client().PostEvent(env.WorkerCtx(), raradiver::v1::PostEventRequest());
  EXPECT_TRUE(argOf<raradiver::v1::PostEventRequest>(lastRequest(env)).has_access_token());
}

TEST(KeyServerOperationsTest, DeviceKeyPostsThatDoNotVerifyAreNotKept) {
  KeyServerTestEnv env;
  const DeviceKey device = DeviceKey::KeyGen();
  // Signed for another identifier, and not signed at all.
  for (const jexobox::signing::DetachedSig& sig :
       {postSignature(device, "hw-other", 5), signature(7)}) {
    EXPECT_THROW(env.client().PostDeviceKey(env.WorkerCtx(), "hw-2", device.PublicSigningKey(), 5,
                                            sig, SecretKeySeedBase::KeyGen(), false, false),
                 HTTPResponseException);
  }
  EXPECT_FALSE(env.server().HasDevice(KeyServerTestEnv::kUID, device.PublicSigningKey()));
  EXPECT_FALSE(env.server().DeviceKeyRecord(KeyServerTestEnv::kUID, "hw-2").has_value());
  try {
    env.client().GetKeyWrappingKey(env.WorkerCtx(), "hw-2");
    ADD_FAILURE() << "a KWK for a device key that was not kept";
  } catch (const HTTPResponseException& e) {
    EXPECT_EQ(e.get_api_code(), 5);
  }
}

TEST(KeyServerOperationsTest, FailureKnobsReplaceAndRestoreAnswers) {
  KeyServerTestEnv env;
  env.server().SetKeyWrappingKey(KeyServerTestEnv::kUID, "hw-1", std::string(32, 'k'));
  env.server().FailRequests("kwk", FakeKeyServer::Error(404, 7, "other"));
  try {
    env.client().GetKeyWrappingKey(env.WorkerCtx(), "hw-1");
    ADD_FAILURE() << "the failure knob did not answer";
  } catch (const HTTPResponseException& e) {
    EXPECT_EQ(e.get_api_code(), 7);
  }
  const std::shared_ptr<Context> ctx = env.WorkerCtx();
  env.server().CancelRequests("kwk", ctx);
  EXPECT_THROW(env.client().GetKeyWrappingKey(ctx, "hw-1"), ContextCanceledException);
  EXPECT_TRUE(ctx->IsCanceled());
  env.server().RestoreAnswers("kwk");
  EXPECT_EQ(bytes(env.client().GetKeyWrappingKey(env.WorkerCtx(), "hw-1").Seed()),
            std::string(32, 'k'));
}

TEST(KeyServerOperationsTest, KeyWrappingKeyAnswersAreChecked) {
  KeyServerTestEnv env;
  EXPECT_THAT(
      [&] {
        env.web().PushHTTPAnswer(FakeKeyServer::Ok(raradiver::v1::GetKeyWrappingKeyResponse()));
        env.client().GetKeyWrappingKey(env.WorkerCtx(), "hw-1");
      },
      ThrowsInternalError<ClientException>(2, 112, "GetKeyWrappingKey: empty kwk"));
  for (std::size_t length : {0u, 31u, 33u}) {
    env.server().SetKeyWrappingKey(KeyServerTestEnv::kUID, "hw-9", std::string(length, 'k'));
    try {
      env.client().GetKeyWrappingKey(env.WorkerCtx(), "hw-9");
      ADD_FAILURE() << length;
    } catch (const jexobox::CryptoException& e) {
      EXPECT_THAT(e.what(), HasSubstr("from_string: SecretKey k size is " + std::to_string(length) +
                                      ", should be equal to 32"));
    }
  }
  // A body that is not the message.
  env.web().PushHTTPAnswer(FakeHTTPAnswer::Status(200, "\xff\xff"));
  EXPECT_THAT([&] { env.client().GetKeyWrappingKey(env.WorkerCtx(), "hw-1"); },
              ThrowsInternalError<ProtobufParseException>(
                  6001, 2, "parsing message error: raradiver.v1.GetKeyWrappingKeyResponse"));
}

TEST(KeyServerOperationsTest, ServerKeysNeedAtLeastOneKey) {
  KeyServerTestEnv env;
  EXPECT_THAT([&] { env.client().ServerKeys(env.WorkerCtx()); },
              ThrowsInternalError<ProtobufMissingFieldException>(6002, 3, "keys is empty"));
  const KeyServerRequest request = lastRequest(env);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "serverKeys");
  EXPECT_EQ(request.version, "1.0");
  EXPECT_FALSE(request.headers.Has("x-jexobase-auth"));
  const auto sent = argOf<raradiver::v1::ServerKeysRequest>(request);
  EXPECT_TRUE(sent.has_always_true() && sent.always_true());
  EXPECT_EQ(sent.unused_strings_size(), 0);

  raradiver::v1::ServerKeysResponse keys;
  keys.add_keys();
  env.server().SetServerKeys(keys);
  EXPECT_EQ(env.client().ServerKeys(env.WorkerCtx()).keys_size(), 1);
}

TEST(KeyServerOperationsTest, SigningRequestsCarryTheBindingAndNeedAFullAnswer) {
  KeyServerTestEnv env;
  raradiver::v1::MeetingBindingRequestWOOF meeting =
      opaque<raradiver::v1::MeetingBindingRequestWOOF>();
  env.client().SignKeyForMeeting(env.WorkerCtx(), meeting, signature(5), false);
  KeyServerRequest request = lastRequest(env);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "signKeyForMeeting");
  EXPECT_FALSE(request.headers.Has("x-jexobase-auth"));
  const auto m = argOf<raradiver::v1::SignKeyForMeetingRequest>(request);
  EXPECT_EQ(m.req().SerializeAsString(), meeting.SerializeAsString());
  EXPECT_EQ(m.sig().sig(), bytes(signature(5)));
  EXPECT_EQ(m.semver().major(), 5u);
  EXPECT_EQ(m.semver().minor(), 13u);
  EXPECT_EQ(m.semver().patch(), 0u);
  EXPECT_TRUE(m.has_is_leader() && !m.is_leader());
  EXPECT_TRUE(m.always_true());

  const auto phone = opaque<raradiver::v1::PhoneCallBindingRequestWOOF>();
  env.client().SignKeyForPhoneCall(env.WorkerCtx(), phone, signature(6), true);
  const auto p = argOf<raradiver::v1::SignKeyForPhoneCallRequest>(lastRequest(env));
  EXPECT_EQ(lastRequest(env).path, "signKeyForPhoneCall");
  EXPECT_EQ(p.req().SerializeAsString(), phone.SerializeAsString());
  EXPECT_TRUE(p.is_caller());
  EXPECT_TRUE(p.always_true());

  raradiver::v1::SignKeyForPhoneCallResponse partial;
  partial.mutable_lifespan();
  partial.mutable_sig();
  partial.mutable_server_key();
  env.server().SetSignKeyForPhoneCallResponse(partial);
  EXPECT_THAT([&] { env.client().SignKeyForPhoneCall(env.WorkerCtx(), phone, signature(6), true); },
              ThrowsInternalError<ProtobufMissingFieldException>(
                  6002, 3, "some field(s) in protobuf message are empty"));
  env.server().SetSignKeyForMeetingResponse(raradiver::v1::SignKeyForMeetingResponse());
  EXPECT_THROW(env.client().SignKeyForMeeting(env.WorkerCtx(), meeting, signature(5), true),
               ProtobufMissingFieldException);
}

TEST(KeyServerOperationsTest, ContactInfoIsAskedWithTokenAndHeader) {
  KeyServerTestEnv env;
  raradiver::v1::GetUserContactInfoResponse info;
  info.add_emails()->set_email("bob@example.com");
  env.server().SetUserContactInfo("bob", info);
  const auto answer = env.client().GetUserContactInfo(env.WorkerCtx(), UserID("bob"));
  EXPECT_EQ(answer.emails(0).email(), "bob@example.com");
  const KeyServerRequest request = lastRequest(env);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.endpoint.substr(0, 32), "/keyserver/2.0/userContactInfo?a");
  EXPECT_TRUE(request.auth.has_value());
  const auto sent = argOf<raradiver::v1::GetUserContactInfoRequest>(request);
  EXPECT_EQ(sent.uid().uid(), "bob");
  EXPECT_EQ(sent.access_token().token(), KeyServerTestEnv::kAccessToken);
}

TEST(KeyServerOperationsTest, AttestationPostsFillTheirRequests) {
  KeyServerTestEnv env;
  MeetingParticipant participant;
  participant.meeting_user_id = MeetingUserID{0x01, 0x02};

  env.client().PostIDPAttestation(env.WorkerCtx(), participant, "isk", 77, false, true, "");
  KeyServerRequest request = lastRequest(env);
  EXPECT_EQ(request.endpoint.substr(0, 27), "/keyserver/1.2/attestation?");
  EXPECT_TRUE(request.auth.has_value());
  const auto v1 = argOf<raradiver::v1::PostIDPAttestationRequest>(request);
  EXPECT_EQ(v1.attestation_exp().time(), 77);
  EXPECT_TRUE(v1.id_visibility().identifier().has_show_email());
  EXPECT_FALSE(v1.id_visibility().identifier().show_email());
  EXPECT_TRUE(v1.id_visibility().identifier().show_name());
  EXPECT_FALSE(v1.id_visibility().has_share_attestation());
  EXPECT_EQ(v1.sigchain_token().type(), raradiver::v1::SigchainToken::JAK);
  EXPECT_TRUE(v1.sigchain_token().has_type());
  EXPECT_EQ(v1.sigchain_token().token(), KeyServerTestEnv::kAccessToken);
  EXPECT_EQ(v1.isk().key(), "isk");
  EXPECT_EQ(v1.meeting_user_id().id(), std::string("\x01\x02", 2));
  // An empty attestation is still sent, as a present empty field.
  EXPECT_TRUE(v1.has_signed_attestation() && v1.signed_attestation().has_serialized());

  env.client().PostSigchainIDPAttestation(env.WorkerCtx(), participant, "isk2", 9, true, 78, true,
                                          false, "signed");
  request = lastRequest(env);
  EXPECT_EQ(request.endpoint.substr(0, 27), "/keyserver/2.0/attestation?");
  EXPECT_TRUE(request.auth.has_value());
  const auto v2 = argOf<raradiver::v1::PostSigchainIDPAttestationRequest>(request);
  EXPECT_EQ(v2.user_chain_seqno().seqno(), 9u);
  EXPECT_TRUE(v2.seqno_flag());
  EXPECT_EQ(v2.attestation_exp().time(), 78);
  EXPECT_TRUE(v2.id_visibility().identifier().show_email());
  EXPECT_FALSE(v2.id_visibility().identifier().show_name());
  EXPECT_EQ(v2.signed_attestation().serialized(), "signed");
  EXPECT_EQ(v2.isk().key(), "isk2");
  EXPECT_EQ(v2.sigchain_token().token(), KeyServerTestEnv::kAccessToken);
  EXPECT_EQ(v2.meeting_user_id().id(), std::string("\x01\x02", 2));

  // The fetch of what was posted: the poster's user, meeting user id and
  // visibility, with the token that the sharing key makes of it.
  raradiver::v1::GetIDPAttestationRequest get;
  get.mutable_uid()->set_uid(request.auth->user_id().uid());
  *get.mutable_meeting_user_id() = v2.meeting_user_id();
  *get.mutable_id_visibility() = v2.id_visibility();
  get.mutable_meeting_token()->set_token(
      testing::FakeAttestations::MeetingToken("isk2", get.id_visibility()));
  const auto fetched = env.client().GetAttestation(env.WorkerCtx(), get);
  EXPECT_EQ(fetched.signed_attestation().serialized(), "signed");

  const std::size_t before = env.web().HTTPRequests().size();
  EXPECT_THAT(
      [&] { env.client().PostIDPAttestation(env.WorkerCtx(), participant, "", 1, true, true, ""); },
      ThrowsInternalError<ClientException>(1, 0, "passed empty ISK"));
  EXPECT_THAT(
      [&] {
        env.client().PostSigchainIDPAttestation(env.WorkerCtx(), participant, "", 1, true, 1, true,
                                                true, "");
      },
      ThrowsInternalError<ClientException>(1, 0, "passed empty ISK"));
  EXPECT_EQ(env.web().HTTPRequests().size(), before);
}

// A post without a new attestation that shows neither identifier, byte for
// byte as it leaves the client; its JAK token keeps it from being hashed.
TEST(KeyServerOperationsTest, AttestationPostWithoutNewAttestationGoesOutAsWritten) {
  KeyServerTestEnv env;
  MeetingParticipant participant;
  participant.meeting_user_id = MeetingUserID{0x6d};
  // The key server re-uses an attestation it holds for the visibility.
  env.client().PostIDPAttestation(env.WorkerCtx(), participant, "i", 5, false, false, "held");
  env.client().PostIDPAttestation(env.WorkerCtx(), participant, "i", 0, false, false, "");
  // Expiry 0, both choices false, the JAK token, the sharing key, the user id, no attestation.
  const std::string token = KeyServerTestEnv::kAccessToken;
  const std::string expected =
      "120208001a06220408001000"
      "2a" +
      hexEncodeInt<uint8_t>(token.size() + 4) + "0a" + hexEncodeInt<uint8_t>(token.size()) +
      hexEncodeUnchecked(token) +
      "1000"
      "32030a0169"
      "3a030a016d"
      "42020a00";
  const KeyServerRequest request = lastRequest(env);
  EXPECT_EQ(hexEncodeUnchecked(request.arg), expected);
  EXPECT_THROW(WoofDigest(argOf<raradiver::v1::PostIDPAttestationRequest>(request)),
               woof::WoofDisabledException);
}

TEST(KeyServerOperationsTest, EventsCarryTheStoredToken) {
  KeyServerTestEnv env;
  raradiver::v1::PostEventRequest event;
  event.mutable_access_token()->set_token("caller's");
  event.mutable_guest_retry_success()->mutable_uid()->set_uid("g");
  env.client().PostEvent(env.WorkerCtx(false), event);
  const KeyServerRequest request = lastRequest(env);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.endpoint.substr(0, 21), "/keyserver/1.0/event?");
  EXPECT_FALSE(request.headers.Has("x-jexobase-auth"));
  ASSERT_EQ(env.server().Events().size(), 1u);
  const raradiver::v1::PostEventRequest posted = env.server().Events()[0];
  EXPECT_EQ(posted.access_token().token(), KeyServerTestEnv::kAccessToken);
  EXPECT_EQ(posted.guest_retry_success().uid().uid(), "g");
  EXPECT_EQ(event.access_token().token(), "caller's");  // the caller's copy is untouched
}

TEST(KeyServerOperationsTest, DeviceKeyPostsAreDoneWhateverTheBody) {
  KeyServerTestEnv env;
  env.web().PushHTTPAnswer(FakeHTTPAnswer::Status(200, "\xff not a message"));
  env.client().RevokeDeviceKey(env.WorkerCtx(), "hw", publicKey(1), publicKey(2), signature(0), 0);
  env.web().PushHTTPAnswer(FakeHTTPAnswer::Status(200, "\xff not a message"));
  env.client().PostDeviceKey(env.WorkerCtx(), "hw", publicKey(1), 0, signature(0),
                             SecretKeySeedBase::KeyGen(), false, false);
  EXPECT_EQ(env.web().HTTPRequests().size(), 2u);
}

}  // namespace
}  // namespace jexobase
