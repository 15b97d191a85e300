#pragma once

#include <google/protobuf/message_lite.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/labeling_logger.h"
#include "raradiver/i_raradiver_client.h"
#include "runtime/contextified.h"
#include "transport/curly_http_request.h"
#include "transport/http_headers.h"
#include "transport/http_method.h"
#include "transport/i_curly.h"
#include "transport/key_server_domains.h"
#include "transport/thread_safe_address.h"
#include "util/sem_ver.h"

namespace jexobase {

// The key-server client that reaches the server: every call becomes one
// HTTP request framed for the host through the request layer, is retried on
// transport failures and unmapped error answers (up to five attempts, 100,
// 200, 400 and 800 ms apart), and turns the server's error answers into the
// library's errors. Log lines name request ids, endpoints without their
// query, and statuses; never a query, a request body or a token.
class RESTRaradiverClient : public Contextified, public LabelingLogger, public IRaradiverClient {
 public:
  enum class EndpointBase { Keyserver = 0, Testsrv = 1, TransparencyTree = 2 };
  enum class EndpointVersion { V1_0 = 0, V1_2 = 1, V2_0 = 2, V3_0 = 3 };

  // The context's logger must be set. `curly` is not owned and outlives the
  // client. Contacts nothing.
  RESTRaradiverClient(GlobalContext* gctx, const std::string& address,
                      const std::string& access_token, ICurly& curly,
                      KeyServerDomains domains = DefaultKeyServerDomains());

  // For a client that only checks its token: the server's refusal of the
  // token (status 401 or 403) ends a call at once, as a 404 does, since no
  // retry with the same token changes that verdict. Before the first call.
  void EndCallsAtRefusal();

  void UpdateAccessToken(const std::string& token) override;
  void UpdateAddress(const std::string& address) override;
  std::string GetAccessToken() const override;
  int32_t GetCloudID() const override;
  std::string GetAddress() const override;
  bool IsDev() const override;

  void RevokeDeviceKey(const std::shared_ptr<Context>& ctx, const std::string& device_id,
                       const jexobox::signing::PublicKey& device_key,
                       const jexobox::signing::PublicKey& device_key_to_revoke,
                       const jexobox::signing::DetachedSig& sig,
                       const int64_t& client_time) const override;
  void PostDeviceKey(const std::shared_ptr<Context>& ctx, const std::string& device_id,
                     const jexobox::signing::PublicKey& device_key, const int64_t& client_time,
                     const jexobox::signing::DetachedSig& sig, const SecretKeySeedBase& kwk,
                     const bool& is_ephemeral, const bool& is_anonymous) const override;
  SecretKeySeedBase GetKeyWrappingKey(const std::shared_ptr<Context>& ctx,
                                      const std::string& device_id) const override;
  raradiver::v1::ServerKeysResponse ServerKeys(const std::shared_ptr<Context>& ctx) const override;
  // ServerKeys with the caller's request.
  raradiver::v1::ServerKeysResponse ServerKeysExt(
      const std::shared_ptr<Context>& ctx, const raradiver::v1::ServerKeysRequest& req) const;
  raradiver::v1::SignKeyForMeetingResponse SignKeyForMeeting(
      const std::shared_ptr<Context>& ctx, const raradiver::v1::MeetingBindingRequestWOOF& req,
      const jexobox::signing::DetachedSig& sig, const bool& flag) const override;
  raradiver::v1::SignKeyForPhoneCallResponse SignKeyForPhoneCall(
      const std::shared_ptr<Context>& ctx, const raradiver::v1::PhoneCallBindingRequestWOOF& req,
      const jexobox::signing::DetachedSig& sig, const bool& flag) const override;

  raradiver::v1::GetSigchainResponse GetSigchain(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::GetSigchainRequest& req) const override;
  raradiver::v1::GetSigchainBatchResponse GetSigchainBatch(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::GetSigchainBatchRequest& req) const override;
  raradiver::v1::GetEntityInfoViaEmailBatchResponse GetEntityInfoViaEmailBatch(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::GetEntityInfoViaEmailBatchRequest& req) const override;
  raradiver::v1::GetUserContactInfoResponse GetUserContactInfo(const std::shared_ptr<Context>& ctx,
                                                               const UserID& uid) const override;

  raradiver::v1::PostUserRootResponse PostUserRoot(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::PostUserRootRequest& req) const override;
  raradiver::v1::PostDeviceAddResponse PostDeviceAdd(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::PostDeviceAddRequest& req) const override;
  raradiver::v1::PostDeviceApproveResponse PostDeviceApprove(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::PostDeviceApproveRequest& req) const override;
  raradiver::v1::PostDeviceRevokeResponse PostDeviceRevoke(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::PostDeviceRevokeRequest& req) const override;
  raradiver::v1::PostDeviceRotateResponse PostDeviceRotate(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::PostDeviceRotateRequest& req) const override;
  raradiver::v1::PostDeviceRenameResponse PostDeviceRename(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::PostDeviceRenameRequest& req) const override;
  raradiver::v1::PostDeviceAddAndApproveResponse PostDeviceAddAndApprove(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::PostDeviceAddAndApproveRequest& req) const override;
  raradiver::v1::PostSetLockdownResponse PostSetLockdown(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::PostSetLockdownRequest& req) const override;
  raradiver::v1::PostPerUserKeyRotateResponse PostPerUserKeyRotate(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::PostPerUserKeyRotateRequest& req) const override;

  raradiver::v1::PostSigchainIDPAttestationResponse PostSigchainIDPAttestation(
      const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
      const std::string& isk, uint64_t user_chain_seqno, bool flag, int64_t attestation_exp,
      bool show_email, bool show_profile_name,
      const std::string& signed_attestation) const override;
  raradiver::v1::GetIDPAttestationResponse GetAttestation(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::GetIDPAttestationRequest& req) const override;
  raradiver::v1::PostIDPAttestationResponse PostIDPAttestation(
      const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
      const std::string& isk, int64_t attestation_exp, bool show_email, bool show_profile_name,
      const std::string& signed_attestation) const override;

  raradiver::v1::PostEventResponse PostEvent(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::PostEventRequest& req) const override;

  // The path and query of a URL: the base's prefix, "/", path, then
  // "?arg=" + arg when arg is not empty, "client_trace=" + ctx's trace, and
  // "&retry=1" on repeated attempts. Testsrv refuses V1_2 (ClientException 1).
  std::string normalizeEndpoint(const std::shared_ptr<Context>& ctx, EndpointBase base,
                                EndpointVersion version, const std::string& path,
                                const std::string& arg, bool retry) const;
  // One framed request with a new id: the serialised request in base64url,
  // in the query (GET) or the body "arg=..." (POST), and the device
  // authentication header where the endpoint takes one and ctx has a key.
  CurlyHTTPRequest makeCurlyRequest(const std::shared_ptr<Context>& ctx, HTTPMethod method,
                                    const std::string& address, EndpointBase base,
                                    EndpointVersion version, const std::string& path,
                                    const google::protobuf::MessageLite& request, bool retry) const;
  // Sends with retries; the body of the first answer with a 2xx status.
  std::string doCurl(const std::shared_ptr<Context>& ctx, HTTPMethod method,
                     const std::string& address, EndpointBase base, EndpointVersion version,
                     const std::string& path, const google::protobuf::MessageLite& request) const;
  // The XJexobaseAuth value of a request; empty when ctx has no device key.
  // A request that serialises to nothing is not hashed.
  std::string device_auth_token(const std::shared_ptr<Context>& ctx, HTTPMethod method,
                                const std::string& path, const HTTPHeaders& headers,
                                const google::protobuf::MessageLite& request) const;

 private:
  // The retry step after failed attempt `attempt`: true when it was the
  // last one; otherwise renews the request id, sleeps `wait` and doubles it.
  bool retryStep(const std::shared_ptr<Context>& ctx, CurlyHTTPRequest& request, int attempt,
                 std::chrono::milliseconds& wait, const std::string& error) const;
  void recordExchange(const std::shared_ptr<Context>& ctx, const std::string& path,
                      uint64_t upload_size, uint64_t download_size, int64_t elapsed_ms) const;
  // doCurl against the current address with the Keyserver base, the answer
  // parsed as Response.
  template <typename Response>
  Response call(const std::shared_ptr<Context>& ctx, HTTPMethod method, EndpointVersion version,
                const std::string& path, const google::protobuf::MessageLite& request) const;

  ThreadSafeAddress address_;
  ThreadSafeAccessToken access_token_;
  const SemVer version_;
  ICurly& curly_;
  const int attempt_count_ = 5;
  bool refusal_ends_call_ = false;
};

}  // namespace jexobase
