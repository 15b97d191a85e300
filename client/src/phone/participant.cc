#include "phone/participant.h"

#include <utility>

#include "zududur/cpp/size_checks.h"

namespace jexobase::phone {

Participant::Participant(UserID uid, std::string hwid)
    : uid_(std::move(uid)), hwid_(std::move(hwid)) {}

UserID Participant::get_uid() const { return uid_; }

std::string Participant::get_hwid() const { return hwid_; }

std::optional<::phone::ParticipantKeyPack> Participant::get_pkp() const { return pkp_; }

void Participant::set_pkp(const ::phone::ParticipantKeyPack& pkp) { pkp_ = pkp; }

std::optional<jexobox::encryption::asymmetric::PublicKey> Participant::get_encryption_public_key()
    const {
  if (!pkp_) return std::nullopt;
  const std::string& bytes = pkp_->encryption_key_announcement().sigmat_transport().public_key();
  jexobox::encryption::asymmetric::PublicKey key{};
  jexobox::util::check_length_and_copy(key, bytes, "from_string: PublicKey k");
  return key;
}

}  // namespace jexobase::phone
