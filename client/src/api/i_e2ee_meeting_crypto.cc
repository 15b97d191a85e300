#include "api/i_e2ee_meeting_crypto.h"

namespace jexobase::aesgcm {

IE2EEMeetingCrypto::~IE2EEMeetingCrypto() = default;

}  // namespace jexobase::aesgcm
