#include "transport/dummy_raradiver_client.h"

#include "core/not_implemented_in_dummy_exception.h"

namespace jexobase {

DummyRaradiverClient::~DummyRaradiverClient() = default;

void DummyRaradiverClient::UpdateAccessToken(const std::string&) {}

void DummyRaradiverClient::UpdateAddress(const std::string&) {}

std::string DummyRaradiverClient::GetAccessToken() const { return {}; }

int32_t DummyRaradiverClient::GetCloudID() const { return 0; }

std::string DummyRaradiverClient::GetAddress() const { return {}; }

bool DummyRaradiverClient::IsDev() const { return false; }

void DummyRaradiverClient::RevokeDeviceKey(const std::shared_ptr<Context>&, const std::string&,
                                           const jexobox::signing::PublicKey&,
                                           const jexobox::signing::PublicKey&,
                                           const jexobox::signing::DetachedSig&,
                                           const int64_t&) const {
  throw NotImplementedInDummyException("RevokeDeviceKey");
}

void DummyRaradiverClient::PostDeviceKey(const std::shared_ptr<Context>&, const std::string&,
                                         const jexobox::signing::PublicKey&, const int64_t&,
                                         const jexobox::signing::DetachedSig&,
                                         const SecretKeySeedBase&, const bool&, const bool&) const {
  throw NotImplementedInDummyException("PostDeviceKey");
}

SecretKeySeedBase DummyRaradiverClient::GetKeyWrappingKey(const std::shared_ptr<Context>&,
                                                          const std::string&) const {
  throw NotImplementedInDummyException("GetKeyWrappingKey");
}

raradiver::v1::ServerKeysResponse DummyRaradiverClient::ServerKeys(
    const std::shared_ptr<Context>&) const {
  throw NotImplementedInDummyException("ServerKeys");
}

raradiver::v1::SignKeyForMeetingResponse DummyRaradiverClient::SignKeyForMeeting(
    const std::shared_ptr<Context>&, const raradiver::v1::MeetingBindingRequestWOOF&,
    const jexobox::signing::DetachedSig&, const bool&) const {
  throw NotImplementedInDummyException("SignKeyForMeeting");
}

raradiver::v1::SignKeyForPhoneCallResponse DummyRaradiverClient::SignKeyForPhoneCall(
    const std::shared_ptr<Context>&, const raradiver::v1::PhoneCallBindingRequestWOOF&,
    const jexobox::signing::DetachedSig&, const bool&) const {
  throw NotImplementedInDummyException("SignKeyForPhoneCall");
}

raradiver::v1::GetSigchainResponse DummyRaradiverClient::GetSigchain(
    const std::shared_ptr<Context>&, const raradiver::v1::GetSigchainRequest&) const {
  throw NotImplementedInDummyException("GetSigchain");
}

raradiver::v1::GetSigchainBatchResponse DummyRaradiverClient::GetSigchainBatch(
    const std::shared_ptr<Context>&, const raradiver::v1::GetSigchainBatchRequest&) const {
  throw NotImplementedInDummyException("GetSigchainBatch");
}

raradiver::v1::GetEntityInfoViaEmailBatchResponse DummyRaradiverClient::GetEntityInfoViaEmailBatch(
    const std::shared_ptr<Context>&,
    const raradiver::v1::GetEntityInfoViaEmailBatchRequest&) const {
  throw NotImplementedInDummyException("GetEntityInfoViaEmailBatch");
}

raradiver::v1::GetUserContactInfoResponse DummyRaradiverClient::GetUserContactInfo(
    const std::shared_ptr<Context>&, const UserID&) const {
  throw NotImplementedInDummyException("GetUserContactInfo");
}

raradiver::v1::PostUserRootResponse DummyRaradiverClient::PostUserRoot(
    const std::shared_ptr<Context>&, const raradiver::v1::PostUserRootRequest&) const {
  throw NotImplementedInDummyException("PostUserRoot");
}

raradiver::v1::PostDeviceAddResponse DummyRaradiverClient::PostDeviceAdd(
    const std::shared_ptr<Context>&, const raradiver::v1::PostDeviceAddRequest&) const {
  throw NotImplementedInDummyException("PostDeviceAdd");
}

raradiver::v1::PostDeviceApproveResponse DummyRaradiverClient::PostDeviceApprove(
    const std::shared_ptr<Context>&, const raradiver::v1::PostDeviceApproveRequest&) const {
  throw NotImplementedInDummyException("PostDeviceApprove");
}

raradiver::v1::PostDeviceRevokeResponse DummyRaradiverClient::PostDeviceRevoke(
    const std::shared_ptr<Context>&, const raradiver::v1::PostDeviceRevokeRequest&) const {
  throw NotImplementedInDummyException("PostDeviceRevoke");
}

raradiver::v1::PostDeviceRotateResponse DummyRaradiverClient::PostDeviceRotate(
    const std::shared_ptr<Context>&, const raradiver::v1::PostDeviceRotateRequest&) const {
  throw NotImplementedInDummyException("PostDeviceRotate");
}

raradiver::v1::PostDeviceRenameResponse DummyRaradiverClient::PostDeviceRename(
    const std::shared_ptr<Context>&, const raradiver::v1::PostDeviceRenameRequest&) const {
  throw NotImplementedInDummyException("PostDeviceRename");
}

raradiver::v1::PostDeviceAddAndApproveResponse DummyRaradiverClient::PostDeviceAddAndApprove(
    const std::shared_ptr<Context>&, const raradiver::v1::PostDeviceAddAndApproveRequest&) const {
  throw NotImplementedInDummyException("PostDeviceAddAndApprove");
}

raradiver::v1::PostSetLockdownResponse DummyRaradiverClient::PostSetLockdown(
    const std::shared_ptr<Context>&, const raradiver::v1::PostSetLockdownRequest&) const {
  throw NotImplementedInDummyException("PostSetLockdown");
}

raradiver::v1::PostPerUserKeyRotateResponse DummyRaradiverClient::PostPerUserKeyRotate(
    const std::shared_ptr<Context>&, const raradiver::v1::PostPerUserKeyRotateRequest&) const {
  throw NotImplementedInDummyException("PostPerUserKeyRotate");
}

raradiver::v1::PostSigchainIDPAttestationResponse DummyRaradiverClient::PostSigchainIDPAttestation(
    const std::shared_ptr<Context>&, const MeetingParticipant&, const std::string&, uint64_t, bool,
    int64_t, bool, bool, const std::string&) const {
  return {};
}

raradiver::v1::GetIDPAttestationResponse DummyRaradiverClient::GetAttestation(
    const std::shared_ptr<Context>&, const raradiver::v1::GetIDPAttestationRequest&) const {
  return {};
}

raradiver::v1::PostIDPAttestationResponse DummyRaradiverClient::PostIDPAttestation(
    const std::shared_ptr<Context>&, const MeetingParticipant&, const std::string&, int64_t, bool,
    bool, const std::string&) const {
  return {};
}

raradiver::v1::PostEventResponse DummyRaradiverClient::PostEvent(
    const std::shared_ptr<Context>&, const raradiver::v1::PostEventRequest&) const {
  throw NotImplementedInDummyException("PostEvent");
}

}  // namespace jexobase
