#pragma once

#include <optional>
#include <string>

#include "api/user_id.h"
#include "phone/phone.pb.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::phone {

// One side of a phone call: who it is and, once known, its key pack.
class Participant {
 public:
  Participant(UserID uid, std::string hwid);

  UserID get_uid() const;
  std::string get_hwid() const;
  std::optional<::phone::ParticipantKeyPack> get_pkp() const;
  // Replaces the key pack held before, if any.
  void set_pkp(const ::phone::ParticipantKeyPack& pkp);

  // The call's ephemeral X25519 key that the key pack announces; empty
  // without a key pack. Bytes other than 34 throw the toolkit's size-check
  // exception ("from_string: PublicKey k").
  std::optional<jexobox::encryption::asymmetric::PublicKey> get_encryption_public_key() const;

 private:
  UserID uid_;
  std::string hwid_;
  std::optional<::phone::ParticipantKeyPack> pkp_;
};

}  // namespace jexobase::phone
