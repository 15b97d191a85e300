#pragma once

// The fingerprint the contact history remembers for an entity, against which
// its current fingerprint is compared.

#include <memory>
#include <optional>
#include <string>

#include "api/entity_type.h"
#include "email_crypto/email_crypto.pb.h"

namespace jexobase {

class Context;

namespace contacts {
class IContactStorage;
}

namespace jxmail {

// The record of `id` is read as a user contact when `kind` is E2E_USER and as
// a group contact when it is E2E_GROUP; none for a first contact or any other
// kind. A stored row that cannot be read is the empty fingerprint, which no
// entity has, so the entity counts as changed; other storage errors
// propagate.
std::optional<std::string> stored_contact_fingerprint(const std::shared_ptr<Context>& ctx,
                                                      contacts::IContactStorage& storage,
                                                      EntityType kind,
                                                      const email_crypto::EntityID& id);

}  // namespace jxmail
}  // namespace jexobase
