#pragma once

#include <gmock/gmock.h>

#include <cstdint>
#include <memory>
#include <string>

#include "raradiver/i_raradiver_client.h"

namespace jexobase::testing {

// A key-server client whose every operation is a mock, for components that
// only need to see which calls they make (wrap it in NiceMock to allow the
// rest). Components that need a key server's behaviour use the REST client
// against the fake key server instead.
class MockRaradiverClient : public IRaradiverClient {
 public:
  using Ctx = std::shared_ptr<Context>;

  MOCK_METHOD(void, UpdateAccessToken, (const std::string&), (override));
  MOCK_METHOD(void, UpdateAddress, (const std::string&), (override));
  MOCK_METHOD(std::string, GetAccessToken, (), (const, override));
  MOCK_METHOD(int32_t, GetCloudID, (), (const, override));
  MOCK_METHOD(std::string, GetAddress, (), (const, override));
  MOCK_METHOD(bool, IsDev, (), (const, override));
  MOCK_METHOD(void, RevokeDeviceKey,
              (const Ctx&, const std::string&, const jexobox::signing::PublicKey&,
               const jexobox::signing::PublicKey&, const jexobox::signing::DetachedSig&,
               const int64_t&),
              (const, override));
  MOCK_METHOD(void, PostDeviceKey,
              (const Ctx&, const std::string&, const jexobox::signing::PublicKey&, const int64_t&,
               const jexobox::signing::DetachedSig&, const SecretKeySeedBase&, const bool&,
               const bool&),
              (const, override));
  MOCK_METHOD(SecretKeySeedBase, GetKeyWrappingKey, (const Ctx&, const std::string&),
              (const, override));
  MOCK_METHOD(raradiver::v1::ServerKeysResponse, ServerKeys, (const Ctx&), (const, override));
  MOCK_METHOD(raradiver::v1::SignKeyForMeetingResponse, SignKeyForMeeting,
              (const Ctx&, const raradiver::v1::MeetingBindingRequestWOOF&,
               const jexobox::signing::DetachedSig&, const bool&),
              (const, override));
  MOCK_METHOD(raradiver::v1::SignKeyForPhoneCallResponse, SignKeyForPhoneCall,
              (const Ctx&, const raradiver::v1::PhoneCallBindingRequestWOOF&,
               const jexobox::signing::DetachedSig&, const bool&),
              (const, override));
  MOCK_METHOD(raradiver::v1::GetSigchainResponse, GetSigchain,
              (const Ctx&, const raradiver::v1::GetSigchainRequest&), (const, override));
  MOCK_METHOD(raradiver::v1::GetSigchainBatchResponse, GetSigchainBatch,
              (const Ctx&, const raradiver::v1::GetSigchainBatchRequest&), (const, override));
  MOCK_METHOD(raradiver::v1::GetEntityInfoViaEmailBatchResponse, GetEntityInfoViaEmailBatch,
              (const Ctx&, const raradiver::v1::GetEntityInfoViaEmailBatchRequest&),
              (const, override));
  MOCK_METHOD(raradiver::v1::GetUserContactInfoResponse, GetUserContactInfo,
              (const Ctx&, const UserID&), (const, override));
  MOCK_METHOD(raradiver::v1::PostUserRootResponse, PostUserRoot,
              (const Ctx&, const raradiver::v1::PostUserRootRequest&), (const, override));
  MOCK_METHOD(raradiver::v1::PostDeviceAddResponse, PostDeviceAdd,
              (const Ctx&, const raradiver::v1::PostDeviceAddRequest&), (const, override));
  MOCK_METHOD(raradiver::v1::PostDeviceApproveResponse, PostDeviceApprove,
              (const Ctx&, const raradiver::v1::PostDeviceApproveRequest&), (const, override));
  MOCK_METHOD(raradiver::v1::PostDeviceRevokeResponse, PostDeviceRevoke,
              (const Ctx&, const raradiver::v1::PostDeviceRevokeRequest&), (const, override));
  MOCK_METHOD(raradiver::v1::PostDeviceRotateResponse, PostDeviceRotate,
              (const Ctx&, const raradiver::v1::PostDeviceRotateRequest&), (const, override));
  MOCK_METHOD(raradiver::v1::PostDeviceRenameResponse, PostDeviceRename,
              (const Ctx&, const raradiver::v1::PostDeviceRenameRequest&), (const, override));
  MOCK_METHOD(raradiver::v1::PostDeviceAddAndApproveResponse, PostDeviceAddAndApprove,
              (const Ctx&, const raradiver::v1::PostDeviceAddAndApproveRequest&),
              (const, override));
  MOCK_METHOD(raradiver::v1::PostSetLockdownResponse, PostSetLockdown,
              (const Ctx&, const raradiver::v1::PostSetLockdownRequest&), (const, override));
  MOCK_METHOD(raradiver::v1::PostPerUserKeyRotateResponse, PostPerUserKeyRotate,
              (const Ctx&, const raradiver::v1::PostPerUserKeyRotateRequest&), (const, override));
  MOCK_METHOD(raradiver::v1::PostSigchainIDPAttestationResponse, PostSigchainIDPAttestation,
              (const Ctx&, const MeetingParticipant&, const std::string&, uint64_t, bool, int64_t,
               bool, bool, const std::string&),
              (const, override));
  MOCK_METHOD(raradiver::v1::GetIDPAttestationResponse, GetAttestation,
              (const Ctx&, const raradiver::v1::GetIDPAttestationRequest&), (const, override));
  MOCK_METHOD(raradiver::v1::PostIDPAttestationResponse, PostIDPAttestation,
              (const Ctx&, const MeetingParticipant&, const std::string&, int64_t, bool, bool,
               const std::string&),
              (const, override));
  MOCK_METHOD(raradiver::v1::PostEventResponse, PostEvent,
              (const Ctx&, const raradiver::v1::PostEventRequest&), (const, override));
};

}  // namespace jexobase::testing
