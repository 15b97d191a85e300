#pragma once

#include <cstdint>

namespace jexobase::jxmail {

// The kind of an e-mail entity (sender, recipient, signer).
enum class EntityType : std::uint32_t {
  UNKNOWN = 0,
  E2E_USER = 1,
  E2E_GROUP = 2,
  EXTERNAL = 3,
  CSMS = 4,
  SERVER_DH = 5,
  PLAINTEXT_GROUP = 6,
  VIRTUAL_USER = 7,
  PREPROVISION_USER = 8,
};

// Values above the last known one read as UNKNOWN.
inline EntityType parse_entity_type(std::uint32_t value) {
  return value <= static_cast<std::uint32_t>(EntityType::PREPROVISION_USER)
             ? static_cast<EntityType>(value)
             : EntityType::UNKNOWN;
}

}  // namespace jexobase::jxmail
