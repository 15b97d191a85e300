#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/meeting_participant.h"
#include "api/user_id.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "raradiver/v1/phone.pb.h"
#include "raradiver/v1/raradiver.pb.h"
#include "raradiver/v1/raradiver_p2.pb.h"
#include "zududur/cpp/key_types.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {

class Context;

// The key-server client of one signed-in user. The per-user context shares
// it with every component of that user.
//
// The accessors (the first six operations) may be called from any thread and
// never contact the server. Every other operation contacts the key server,
// must be called on a worker thread (InternalError 1/65 otherwise), blocks
// its thread until the answer or the final error, and throws the library's
// errors for failed exchanges and answers.
class IRaradiverClient {
 public:
  virtual ~IRaradiverClient() = default;

  virtual void UpdateAccessToken(const std::string& token) = 0;
  virtual void UpdateAddress(const std::string& address) = 0;
  virtual std::string GetAccessToken() const = 0;
  // 2 for the government cloud, 0 otherwise; derived from the address.
  virtual int32_t GetCloudID() const = 0;
  virtual std::string GetAddress() const = 0;
  // Whether the client talks to a development key server. Takes no lock of
  // the caller's and never calls back into the user's context.
  virtual bool IsDev() const = 0;

  virtual void RevokeDeviceKey(const std::shared_ptr<Context>& ctx, const std::string& device_id,
                               const jexobox::signing::PublicKey& device_key,
                               const jexobox::signing::PublicKey& device_key_to_revoke,
                               const jexobox::signing::DetachedSig& sig,
                               const int64_t& client_time) const = 0;
  virtual void PostDeviceKey(const std::shared_ptr<Context>& ctx, const std::string& device_id,
                             const jexobox::signing::PublicKey& device_key,
                             const int64_t& client_time, const jexobox::signing::DetachedSig& sig,
                             const SecretKeySeedBase& kwk, const bool& is_ephemeral,
                             const bool& is_anonymous) const = 0;
  virtual SecretKeySeedBase GetKeyWrappingKey(const std::shared_ptr<Context>& ctx,
                                              const std::string& device_id) const = 0;
  virtual raradiver::v1::ServerKeysResponse ServerKeys(
      const std::shared_ptr<Context>& ctx) const = 0;
  virtual raradiver::v1::SignKeyForMeetingResponse SignKeyForMeeting(
      const std::shared_ptr<Context>& ctx, const raradiver::v1::MeetingBindingRequestWOOF& req,
      const jexobox::signing::DetachedSig& sig, const bool& flag) const = 0;
  virtual raradiver::v1::SignKeyForPhoneCallResponse SignKeyForPhoneCall(
      const std::shared_ptr<Context>& ctx, const raradiver::v1::PhoneCallBindingRequestWOOF& req,
      const jexobox::signing::DetachedSig& sig, const bool& flag) const = 0;

  virtual raradiver::v1::GetSigchainResponse GetSigchain(
      const std::shared_ptr<Context>& ctx, const raradiver::v1::GetSigchainRequest& req) const = 0;
  virtual raradiver::v1::GetSigchainBatchResponse GetSigchainBatch(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::GetSigchainBatchRequest& req) const = 0;
  virtual raradiver::v1::GetEntityInfoViaEmailBatchResponse GetEntityInfoViaEmailBatch(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::GetEntityInfoViaEmailBatchRequest& req) const = 0;
  virtual raradiver::v1::GetUserContactInfoResponse GetUserContactInfo(
      const std::shared_ptr<Context>& ctx, const UserID& uid) const = 0;

  virtual raradiver::v1::PostUserRootResponse PostUserRoot(
      const std::shared_ptr<Context>& ctx, const raradiver::v1::PostUserRootRequest& req) const = 0;
  virtual raradiver::v1::PostDeviceAddResponse PostDeviceAdd(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::PostDeviceAddRequest& req) const = 0;
  virtual raradiver::v1::PostDeviceApproveResponse PostDeviceApprove(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::PostDeviceApproveRequest& req) const = 0;
  virtual raradiver::v1::PostDeviceRevokeResponse PostDeviceRevoke(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::PostDeviceRevokeRequest& req) const = 0;
  virtual raradiver::v1::PostDeviceRotateResponse PostDeviceRotate(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::PostDeviceRotateRequest& req) const = 0;
  virtual raradiver::v1::PostDeviceRenameResponse PostDeviceRename(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::PostDeviceRenameRequest& req) const = 0;
  virtual raradiver::v1::PostDeviceAddAndApproveResponse PostDeviceAddAndApprove(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::PostDeviceAddAndApproveRequest& req) const = 0;
  virtual raradiver::v1::PostSetLockdownResponse PostSetLockdown(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::PostSetLockdownRequest& req) const = 0;
  virtual raradiver::v1::PostPerUserKeyRotateResponse PostPerUserKeyRotate(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::PostPerUserKeyRotateRequest& req) const = 0;

  // Both attestation posts refuse an empty isk (ClientException 1, "passed
  // empty ISK") before anything is sent.
  virtual raradiver::v1::PostSigchainIDPAttestationResponse PostSigchainIDPAttestation(
      const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
      const std::string& isk, uint64_t user_chain_seqno, bool flag, int64_t attestation_exp,
      bool show_email, bool show_profile_name, const std::string& signed_attestation) const = 0;
  virtual raradiver::v1::GetIDPAttestationResponse GetAttestation(
      const std::shared_ptr<Context>& ctx,
      const raradiver::v1::GetIDPAttestationRequest& req) const = 0;
  virtual raradiver::v1::PostIDPAttestationResponse PostIDPAttestation(
      const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
      const std::string& isk, int64_t attestation_exp, bool show_email, bool show_profile_name,
      const std::string& signed_attestation) const = 0;

  // Sends a copy of req carrying the client's access token.
  virtual raradiver::v1::PostEventResponse PostEvent(
      const std::shared_ptr<Context>& ctx, const raradiver::v1::PostEventRequest& req) const = 0;
};

}  // namespace jexobase
