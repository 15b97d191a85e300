#pragma once

// Meeting participant entries and participant-list updates for tests of the
// components that read them.

#include <cstdint>
#include <string>
#include <vector>

#include "api/identity_info.h"
#include "api/jb_device_id.h"
#include "api/participant_info.h"
#include "api/participant_info_user.h"

namespace jexobase::testing {

// A visible participant of user "user-1" with unique id 1, meeting user id
// "mu-user-1", hardware id "hw-1", no device id and no device key until set.
class ParticipantBuilder {
 public:
  explicit ParticipantBuilder(std::string uid = "user-1");

  // Also names the meeting user id ("mu-" + uid).
  ParticipantBuilder& Uid(std::string uid);
  ParticipantBuilder& UniqueID(uint64_t unique_id);
  ParticipantBuilder& HardwareID(std::string hardware_id);
  ParticipantBuilder& DeviceID(JBDeviceID device_id);
  // 68 hex digits of the device's 34-byte signing key, or anything else.
  ParticipantBuilder& DeviceKeyHex(std::string hex);
  ParticipantBuilder& Visible(bool visible);
  ParticipantBuilder& IdInfo(IdentityInfo info);

  ParticipantInfoUser Build() const;

 private:
  std::string uid_;
  uint64_t unique_id_ = 1;
  std::string hardware_id_ = "hw-1";
  JBDeviceID device_id_;
  std::string device_key_hex_;
  bool visible_ = true;
  IdentityInfo id_info_;
};

// An update listing these participants, with total_keyed the size of
// `keyed` unless given.
ParticipantInfo MakeParticipantInfo(const std::vector<ParticipantInfoUser>& keyed,
                                    const std::vector<ParticipantInfoUser>& left = {},
                                    const std::vector<ParticipantInfoUser>& kicked = {});
ParticipantInfo MakeParticipantInfo(const std::vector<ParticipantInfoUser>& keyed,
                                    const std::vector<ParticipantInfoUser>& left,
                                    const std::vector<ParticipantInfoUser>& kicked,
                                    uint32_t total_keyed);

}  // namespace jexobase::testing
