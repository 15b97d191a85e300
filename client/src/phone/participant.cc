#include "phone/participant.h"

#include <stdexcept>
#include <utility>

namespace jexobase::phone {

// PLACEHOLDER: implemented by the call's task.
Participant::Participant(UserID uid, std::string hwid) : uid_(std::move(uid)), hwid_(std::move(hwid)) {}
UserID Participant::get_uid() const { return uid_; }
std::string Participant::get_hwid() const { return hwid_; }
std::optional<::phone::ParticipantKeyPack> Participant::get_pkp() const { return pkp_; }
void Participant::set_pkp(const ::phone::ParticipantKeyPack& pkp) { pkp_ = pkp; }
std::optional<jexobox::encryption::asymmetric::PublicKey> Participant::get_encryption_public_key()
    const {
  throw std::logic_error("PLACEHOLDER");
}

}  // namespace jexobase::phone
