#include "support/participant_builder.h"

#include <utility>

namespace jexobase::testing {

ParticipantBuilder::ParticipantBuilder(std::string uid) { Uid(std::move(uid)); }

ParticipantBuilder& ParticipantBuilder::Uid(std::string uid) {
  uid_ = std::move(uid);
  return *this;
}

ParticipantBuilder& ParticipantBuilder::UniqueID(uint64_t unique_id) {
  unique_id_ = unique_id;
  return *this;
}

ParticipantBuilder& ParticipantBuilder::HardwareID(std::string hardware_id) {
  hardware_id_ = std::move(hardware_id);
  return *this;
}

ParticipantBuilder& ParticipantBuilder::DeviceID(JBDeviceID device_id) {
  device_id_ = std::move(device_id);
  return *this;
}

ParticipantBuilder& ParticipantBuilder::DeviceKeyHex(std::string hex) {
  device_key_hex_ = std::move(hex);
  return *this;
}

ParticipantBuilder& ParticipantBuilder::Visible(bool visible) {
  visible_ = visible;
  return *this;
}

ParticipantBuilder& ParticipantBuilder::IdInfo(IdentityInfo info) {
  id_info_ = std::move(info);
  return *this;
}

ParticipantInfoUser ParticipantBuilder::Build() const {
  const std::string meeting_uid = "mu-" + uid_;
  const MeetingParticipant participant(MeetingUserID(meeting_uid.begin(), meeting_uid.end()),
                                       unique_id_, hardware_id_, ParticipantProfile{});
  return ParticipantInfoUser(UserID(uid_), participant, "", device_key_hex_, device_id_,
                             IdentityVisibility{static_cast<uint8_t>(visible_ ? 1 : 0)}, id_info_);
}

ParticipantInfo MakeParticipantInfo(const std::vector<ParticipantInfoUser>& keyed,
                                    const std::vector<ParticipantInfoUser>& left,
                                    const std::vector<ParticipantInfoUser>& kicked) {
  return MakeParticipantInfo(keyed, left, kicked, static_cast<uint32_t>(keyed.size()));
}

ParticipantInfo MakeParticipantInfo(const std::vector<ParticipantInfoUser>& keyed,
                                    const std::vector<ParticipantInfoUser>& left,
                                    const std::vector<ParticipantInfoUser>& kicked,
                                    uint32_t total_keyed) {
  ParticipantInfo info(keyed, left, kicked, ParticipantInfoUser(), 0, 0, false);
  info.total_keyed = total_keyed;
  return info;
}

}  // namespace jexobase::testing
