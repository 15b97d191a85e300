#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "api/identity_info.h"
#include "api/identity_visibility.h"
#include "api/jb_device_id.h"
#include "api/meeting_participant.h"
#include "api/meeting_user_id.h"
#include "api/participant_info_user.h"
#include "api/participant_profile.h"
#include "api/user_id.h"
#include "zududur/cpp/key_types.h"
#include "zududur/cpp/signing_key_verifying_only.h"

namespace jexobase {

// One verified participant key pack: who the participant is, the device key
// that the key server bound to its seat, and the X25519 key to which meeting
// seeds are boxed for it.
class PKP {
 public:
  using Hash = std::array<uint8_t, 32>;

  PKP(const Hash& hash, const jexobox::encryption::asymmetric::PublicKey& encryption_key,
      const SigningKeyVerifyingOnly& device_signing_key, const UserID& uid,
      const std::string& hardware_id, const MeetingUserID& meeting_user_id, uint64_t unique_id,
      const JBDeviceID& device_id, const IdentityInfo& identity_info,
      const IdentityVisibility& identity_visibility);

  MeetingParticipant::MapKey ToMapKey() const;
  ParticipantInfoUser ToParticipantInfoUser(const ParticipantProfile& profile) const;

  // The key-pack hash the record was verified against.
  Hash hash;
  jexobox::encryption::asymmetric::PublicKey encryption_key;
  SigningKeyVerifyingOnly device_signing_key;
  UserID uid;
  std::string hardware_id;
  MeetingUserID meeting_user_id;
  uint64_t unique_id;
  JBDeviceID device_id;
  IdentityInfo identity_info;
  IdentityVisibility identity_visibility;
};

}  // namespace jexobase
