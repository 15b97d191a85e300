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

// A type number read from an entity id; numbers this build does not know are
// UNKNOWN.
constexpr EntityType parse_entity_type(unsigned value) {
  return value <= static_cast<unsigned>(EntityType::PREPROVISION_USER)
             ? static_cast<EntityType>(value)
             : EntityType::UNKNOWN;
}

}  // namespace jexobase::jxmail
