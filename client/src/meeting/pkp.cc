#include "meeting/pkp.h"

#include "core/proto_bytes.h"

namespace jexobase {

PKP::PKP(const Hash& hash, const jexobox::encryption::asymmetric::PublicKey& encryption_key,
         const SigningKeyVerifyingOnly& device_signing_key, const UserID& uid,
         const std::string& hardware_id, const MeetingUserID& meeting_user_id, uint64_t unique_id,
         const JBDeviceID& device_id, const IdentityInfo& identity_info,
         const IdentityVisibility& identity_visibility)
    : hash(hash),
      encryption_key(encryption_key),
      device_signing_key(device_signing_key),
      uid(uid),
      hardware_id(hardware_id),
      meeting_user_id(meeting_user_id),
      unique_id(unique_id),
      device_id(device_id),
      identity_info(identity_info),
      identity_visibility(identity_visibility) {}

MeetingParticipant::MapKey PKP::ToMapKey() const {
  return MeetingParticipant::MapKey{meeting_user_id, unique_id};
}

ParticipantInfoUser PKP::ToParticipantInfoUser(const ParticipantProfile& profile) const {
  return ParticipantInfoUser(uid,
                             MeetingParticipant(meeting_user_id, unique_id, hardware_id, profile),
                             hashToProtoBytes(hash), device_signing_key.PublicKeyHex(), device_id,
                             identity_visibility, identity_info);
}

}  // namespace jexobase
