// PLACEHOLDER: replaced by the attestation-posting helper; never lands.
#include <stdexcept>

#include "identity/idp_manager.h"

namespace jexobase {

IIdpManager::ObtainAndPostResult IdpManager::ObtainAndPostAttestationDeviceKeyOnly(
    const std::shared_ptr<Context>&, const MeetingParticipant&, const std::string&, bool, bool,
    const CachedIDPAttestationTypes&, PostDetails*) {
  throw std::logic_error("ObtainAndPostAttestationDeviceKeyOnly: not built yet");
}

}  // namespace jexobase
