// The key-server operations of RESTRaradiverClient: which endpoint each one
// reaches, the request it builds and the checks on its answer.

#include "core/client_exception.h"
#include "core/context.h"
#include "core/proto_parse.h"
#include "core/protobuf_missing_field_exception.h"
#include "core/require_worker_thread.h"
#include "core/trace_logger.h"
#include "raradiver/wiped_request.h"
#include "runtime/global_context.h"
#include "transport/rest_raradiver_client.h"
#include "zududur/cpp/size_checks.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

namespace {

using raradiver::v1::IdentityVisibility;

template <typename Bytes>
void setBytes(std::string* out, const Bytes& bytes) {
  out->assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void checkISK(const std::string& isk) {
  if (isk.empty()) throw ClientException(1, "passed empty ISK", EXT_CODE_NONE);
}

IdentityVisibility visibility(bool show_email, bool show_profile_name) {
  IdentityVisibility out;
  out.mutable_identifier()->set_show_email(show_email);
  out.mutable_identifier()->set_show_name(show_profile_name);
  return out;
}

}  // namespace

template <typename Response>
Response RESTRaradiverClient::call(const std::shared_ptr<Context>& ctx, HTTPMethod method,
                                   EndpointVersion version, const std::string& path,
                                   const google::protobuf::MessageLite& request) const {
  // An answer's body may carry a key-wrapping key.
  std::string body =
      doCurl(ctx, method, GetAddress(), EndpointBase::Keyserver, version, path, request);
  const jexobox::util::StringWiper wiper{&body};
  return protoParseFromString<Response>(body);
}

void RESTRaradiverClient::RevokeDeviceKey(const std::shared_ptr<Context>& ctx,
                                          const std::string& device_id,
                                          const jexobox::signing::PublicKey& device_key,
                                          const jexobox::signing::PublicKey& device_key_to_revoke,
                                          const jexobox::signing::DetachedSig& sig,
                                          const int64_t& client_time) const {
  RequireWorkerThread(*ctx, __func__, __LINE__);
  raradiver::v1::RevokeDeviceKeyRequest req;
  req.mutable_uid()->set_uid(GCtx()->GetUID());
  req.mutable_device_id()->set_device_id(device_id);
  req.mutable_client_time()->set_time(client_time);
  setBytes(req.mutable_device_key()->mutable_key(), device_key);
  setBytes(req.mutable_device_key_to_revoke()->mutable_key(), device_key_to_revoke);
  setBytes(req.mutable_sig()->mutable_sig(), sig);
  req.mutable_accesstoken()->set_token(GetAccessToken());
  const jexobox::util::StringWiper token_wiper{req.mutable_accesstoken()->mutable_token()};
  doCurl(ctx, HTTPMethod::POST, GetAddress(), EndpointBase::Keyserver, EndpointVersion::V1_0,
         "revokeDeviceKey", req);
}

void RESTRaradiverClient::PostDeviceKey(const std::shared_ptr<Context>& ctx,
                                        const std::string& device_id,
                                        const jexobox::signing::PublicKey& device_key,
                                        const int64_t& client_time,
                                        const jexobox::signing::DetachedSig& sig,
                                        const SecretKeySeedBase& kwk, const bool& is_ephemeral,
                                        const bool& is_anonymous) const {
  RequireWorkerThread(*ctx, __func__, __LINE__);
  TraceLogger trace(ctx, __func__, this, __func__, __LINE__);
  raradiver::v1::PostDeviceKeyRequest req;
  req.mutable_uid()->set_uid(GCtx()->GetUID());
  req.mutable_device_id()->set_device_id(device_id);
  req.mutable_client_time()->set_time(client_time);
  setBytes(req.mutable_device_key()->mutable_key(), device_key);
  req.set_always_true(true);
  setBytes(req.mutable_sig()->mutable_sig(), sig);
  setBytes(req.mutable_kwk()->mutable_key(), kwk.Seed());
  const jexobox::util::StringWiper kwk_wiper{req.mutable_kwk()->mutable_key()};
  // An empty token is left out of the request altogether.
  std::string token = GetAccessToken();
  if (!token.empty()) req.mutable_access_token()->mutable_token()->swap(token);
  const jexobox::util::StringWiper token_wiper{
      req.has_access_token() ? req.mutable_access_token()->mutable_token() : &token};
  req.set_is_ephemeral(is_ephemeral);
  req.set_is_anonymous(is_anonymous);
  doCurl(ctx, HTTPMethod::POST, GetAddress(), EndpointBase::Keyserver, EndpointVersion::V1_0,
         "deviceKey", req);
}

SecretKeySeedBase RESTRaradiverClient::GetKeyWrappingKey(const std::shared_ptr<Context>& ctx,
                                                         const std::string& device_id) const {
  RequireWorkerThread(*ctx, __func__, __LINE__);
  TraceLogger trace(ctx, __func__, this, __func__, __LINE__);
  raradiver::v1::GetKeyWrappingKeyRequest req;
  req.mutable_uid()->set_uid(GCtx()->GetUID());
  req.mutable_device_id()->set_device_id(device_id);
  req.mutable_access_token()->set_token(GetAccessToken());
  const jexobox::util::StringWiper token_wiper{req.mutable_access_token()->mutable_token()};
  raradiver::v1::GetKeyWrappingKeyResponse res = call<raradiver::v1::GetKeyWrappingKeyResponse>(
      ctx, HTTPMethod::GET, EndpointVersion::V1_0, "kwk", req);
  if (!res.has_kwk()) {
    throw ClientException(2, "GetKeyWrappingKey: empty kwk",
                          static_cast<InternalErrorExtendedCode>(112));
  }
  const jexobox::util::StringWiper kwk_wiper{res.mutable_kwk()->mutable_key()};
  const std::string* key = &res.kwk().key();
  jexobox::util::check_size(key->size(), 32, "from_string: SecretKey k",
                            jexobox::util::ThrowIf::kNotEqual);
  return SecretKeySeedBase(reinterpret_cast<const uint8_t*>(key->data()), key->size());
}

raradiver::v1::ServerKeysResponse RESTRaradiverClient::ServerKeys(
    const std::shared_ptr<Context>& ctx) const {
  raradiver::v1::ServerKeysRequest req;
  req.set_always_true(true);
  return ServerKeysExt(ctx, req);
}

raradiver::v1::ServerKeysResponse RESTRaradiverClient::ServerKeysExt(
    const std::shared_ptr<Context>& ctx, const raradiver::v1::ServerKeysRequest& req) const {
  RequireWorkerThread(*ctx, __func__, __LINE__);
  TraceLogger trace(ctx, __func__, this, __func__, __LINE__);
  raradiver::v1::ServerKeysResponse res = call<raradiver::v1::ServerKeysResponse>(
      ctx, HTTPMethod::GET, EndpointVersion::V1_0, "serverKeys", req);
  if (res.keys().empty()) throw ProtobufMissingFieldException("keys");
  return res;
}

namespace {

template <typename Response>
void requireSigningAnswer(const Response& res) {
  if (!res.has_lifespan() || !res.has_sig() || !res.has_server_key() ||
      !res.has_other_server_keys()) {
    throw ProtobufMissingFieldException();
  }
}

}  // namespace

raradiver::v1::SignKeyForMeetingResponse RESTRaradiverClient::SignKeyForMeeting(
    const std::shared_ptr<Context>& ctx, const raradiver::v1::MeetingBindingRequestWOOF& binding,
    const jexobox::signing::DetachedSig& sig, const bool& flag) const {
  RequireWorkerThread(*ctx, __func__, __LINE__);
  TraceLogger trace(ctx, __func__, this, __func__, __LINE__);
  raradiver::v1::SignKeyForMeetingRequest req;
  *req.mutable_req() = binding;
  setBytes(req.mutable_sig()->mutable_sig(), sig);
  *req.mutable_semver() = version_.Export();
  req.set_is_leader(flag);
  req.set_always_true(true);
  auto res = call<raradiver::v1::SignKeyForMeetingResponse>(
      ctx, HTTPMethod::POST, EndpointVersion::V1_0, "signKeyForMeeting", req);
  requireSigningAnswer(res);
  return res;
}

raradiver::v1::SignKeyForPhoneCallResponse RESTRaradiverClient::SignKeyForPhoneCall(
    const std::shared_ptr<Context>& ctx, const raradiver::v1::PhoneCallBindingRequestWOOF& binding,
    const jexobox::signing::DetachedSig& sig, const bool& flag) const {
  RequireWorkerThread(*ctx, __func__, __LINE__);
  raradiver::v1::SignKeyForPhoneCallRequest req;
  *req.mutable_req() = binding;
  setBytes(req.mutable_sig()->mutable_sig(), sig);
  *req.mutable_semver() = version_.Export();
  req.set_is_caller(flag);
  req.set_always_true(true);
  auto res = call<raradiver::v1::SignKeyForPhoneCallResponse>(
      ctx, HTTPMethod::POST, EndpointVersion::V1_0, "signKeyForPhoneCall", req);
  requireSigningAnswer(res);
  return res;
}

// The operations that send the caller's message unchanged and return the
// parsed answer.
#define JEXOBASE_PASS_THROUGH(Op, Method, Version, Path)                                        \
  raradiver::v1::Op##Response RESTRaradiverClient::Op(                                          \
      const std::shared_ptr<Context>& ctx, const raradiver::v1::Op##Request& req) const {       \
    RequireWorkerThread(*ctx, #Op, __LINE__);                                                   \
    return call<raradiver::v1::Op##Response>(ctx, HTTPMethod::Method, EndpointVersion::Version, \
                                             Path, req);                                        \
  }

JEXOBASE_PASS_THROUGH(GetSigchain, GET, V2_0, "sigchain")
JEXOBASE_PASS_THROUGH(GetSigchainBatch, GET, V2_0, "sigchainBatch")
JEXOBASE_PASS_THROUGH(GetEntityInfoViaEmailBatch, GET, V2_0, "entityInfoViaEmailBatch")
JEXOBASE_PASS_THROUGH(PostUserRoot, POST, V2_0, "user/root")
JEXOBASE_PASS_THROUGH(PostDeviceAdd, POST, V2_0, "device/add")
JEXOBASE_PASS_THROUGH(PostDeviceApprove, POST, V2_0, "device/approve")
JEXOBASE_PASS_THROUGH(PostDeviceRevoke, POST, V2_0, "device/revoke")
JEXOBASE_PASS_THROUGH(PostDeviceRotate, POST, V2_0, "device/rotate")
JEXOBASE_PASS_THROUGH(PostDeviceRename, POST, V2_0, "device/rename")
JEXOBASE_PASS_THROUGH(PostDeviceAddAndApprove, POST, V2_0, "device/addAndApprove")
JEXOBASE_PASS_THROUGH(PostSetLockdown, POST, V2_0, "user/setLockdown")
JEXOBASE_PASS_THROUGH(PostPerUserKeyRotate, POST, V2_0, "puk/rotate")

#undef JEXOBASE_PASS_THROUGH

raradiver::v1::GetUserContactInfoResponse RESTRaradiverClient::GetUserContactInfo(
    const std::shared_ptr<Context>& ctx, const UserID& uid) const {
  RequireWorkerThread(*ctx, __func__, __LINE__);
  raradiver::v1::GetUserContactInfoRequest req;
  req.mutable_access_token()->set_token(GetAccessToken());
  const jexobox::util::StringWiper token_wiper{req.mutable_access_token()->mutable_token()};
  req.mutable_uid()->set_uid(uid);
  return call<raradiver::v1::GetUserContactInfoResponse>(
      ctx, HTTPMethod::GET, EndpointVersion::V2_0, "userContactInfo", req);
}

raradiver::v1::PostSigchainIDPAttestationResponse RESTRaradiverClient::PostSigchainIDPAttestation(
    const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
    const std::string& isk, uint64_t user_chain_seqno, bool flag, int64_t attestation_exp,
    bool show_email, bool show_profile_name, const std::string& signed_attestation) const {
  RequireWorkerThread(*ctx, __func__, __LINE__);
  checkISK(isk);
  WipedRequest<raradiver::v1::PostSigchainIDPAttestationRequest> wiped;
  raradiver::v1::PostSigchainIDPAttestationRequest& req = wiped.message;
  req.mutable_user_chain_seqno()->set_seqno(user_chain_seqno);
  req.set_seqno_flag(flag);
  req.mutable_attestation_exp()->set_time(attestation_exp);
  *req.mutable_id_visibility() = visibility(show_email, show_profile_name);
  req.mutable_signed_attestation()->set_serialized(signed_attestation);
  req.mutable_isk()->set_key(isk);
  PutAccessToken(req.mutable_sigchain_token(), GetAccessToken());
  setBytes(req.mutable_meeting_user_id()->mutable_id(), participant.meeting_user_id);
  return call<raradiver::v1::PostSigchainIDPAttestationResponse>(
      ctx, HTTPMethod::POST, EndpointVersion::V2_0, "attestation", req);
}

raradiver::v1::GetIDPAttestationResponse RESTRaradiverClient::GetAttestation(
    const std::shared_ptr<Context>& ctx, const raradiver::v1::GetIDPAttestationRequest& req) const {
  RequireWorkerThread(*ctx, __func__, __LINE__);
  return call<raradiver::v1::GetIDPAttestationResponse>(ctx, HTTPMethod::GET, EndpointVersion::V1_2,
                                                        "attestation", req);
}

raradiver::v1::PostIDPAttestationResponse RESTRaradiverClient::PostIDPAttestation(
    const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
    const std::string& isk, int64_t attestation_exp, bool show_email, bool show_profile_name,
    const std::string& signed_attestation) const {
  RequireWorkerThread(*ctx, __func__, __LINE__);
  checkISK(isk);
  WipedRequest<raradiver::v1::PostIDPAttestationRequest> wiped;
  raradiver::v1::PostIDPAttestationRequest& req = wiped.message;
  req.mutable_attestation_exp()->set_time(attestation_exp);
  *req.mutable_id_visibility() = visibility(show_email, show_profile_name);
  PutAccessToken(req.mutable_sigchain_token(), GetAccessToken());
  req.mutable_isk()->set_key(isk);
  setBytes(req.mutable_meeting_user_id()->mutable_id(), participant.meeting_user_id);
  req.mutable_signed_attestation()->set_serialized(signed_attestation);
  return call<raradiver::v1::PostIDPAttestationResponse>(ctx, HTTPMethod::POST,
                                                         EndpointVersion::V1_2, "attestation", req);
}

raradiver::v1::PostEventResponse RESTRaradiverClient::PostEvent(
    const std::shared_ptr<Context>& ctx, const raradiver::v1::PostEventRequest& event) const {
  RequireWorkerThread(*ctx, __func__, __LINE__);
  TraceLogger trace(ctx, __func__, this, __func__, __LINE__);
  raradiver::v1::PostEventRequest req = event;
  req.mutable_access_token()->set_token(GetAccessToken());
  const jexobox::util::StringWiper token_wiper{req.mutable_access_token()->mutable_token()};
  return call<raradiver::v1::PostEventResponse>(ctx, HTTPMethod::POST, EndpointVersion::V1_0,
                                                "event", req);
}

}  // namespace jexobase
