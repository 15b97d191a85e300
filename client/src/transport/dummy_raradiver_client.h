#pragma once

#include "core/export.h"
#include "raradiver/i_raradiver_client.h"

namespace jexobase {

// A key-server client that never reaches a server, for hosts that run the
// library offline: every server operation throws NotImplementedInDummyException
// naming itself, the three identity-provider attestation operations answer
// with empty responses, the accessors report nothing and the setters are
// ignored. Stateless; callable from any thread.
class JEXOBASE_EXPORT DummyRaradiverClient : public IRaradiverClient {
 public:
  ~DummyRaradiverClient() override;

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
};

}  // namespace jexobase
