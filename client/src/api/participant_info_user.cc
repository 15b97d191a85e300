#include "api/participant_info_user.h"

#include <cstdint>

#include "core/enum_names.h"
#include "core/hex.h"

namespace jexobase {

bool ParticipantInfoUser::SameComplete(ParticipantInfoUser const& other) const {
  return participant == other.participant && participant.profile == other.participant.profile &&
         identity == other.identity;
}

bool ParticipantInfoUser::IsEmpty() const {
  static const ParticipantInfoUser empty;
  return SameComplete(empty);
}

std::string ParticipantInfoUser::printf() const {
  const auto status = identity.get_contact_history().history_status;
  return "ParticipantInfoUser[uid:" + uid + ", jbid:" + deviceIdHex() +
         ", pkp_hash:" + hexEncodeUnchecked(pkp_hash) + ", dpk:" + device_public_key_hex +
         ", hidden: " + to_string(can_be_hidden) +
         ", cs:" + std::to_string(static_cast<int32_t>(status)) + ", " + participant.printf() +
         ", " + identity.printf() + "]";
}

std::string ParticipantInfoUser::printf_short() const {
  const auto status = identity.get_contact_history().history_status;
  return "ParticipantInfoUser[uid:" + uid.substr(0, 5) + ", jbid:" + deviceIdHex().substr(0, 12) +
         ", pkp_hash:" + hexEncodeUnchecked(pkp_hash).substr(0, 5) +
         ", dpk:" + device_public_key_hex.substr(0, 8) + ", hidden: " + to_string(can_be_hidden) +
         ", cs:" + std::to_string(static_cast<int32_t>(status)) +
         ", vs:" + std::to_string(static_cast<int32_t>(identity.get_verification_status())) + ", " +
         participant.printf_short() + "]";
}

}  // namespace jexobase
