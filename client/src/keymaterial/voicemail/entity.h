#pragma once

#include <optional>
#include <utility>

#include "keymaterial/voicemail/entity_id.h"
#include "keymaterial/voicemail/x25519_public_key.h"

namespace jexobase::voicemail {

// What a caller leaving a voicemail knows of the recipient: its id and, when
// it has one, its latest voicemail encryption key.
class Entity {
 public:
  Entity(EntityID id, std::optional<X25519PublicKey> key)
      : id_(std::move(id)), key_(std::move(key)) {}

  const EntityID& get_entity_id() const { return id_; }
  const std::optional<X25519PublicKey>& get_latest_key() const { return key_; }

 private:
  EntityID id_;
  std::optional<X25519PublicKey> key_;
};

}  // namespace jexobase::voicemail
