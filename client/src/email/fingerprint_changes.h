#pragma once

// Whether the keys of a message's correspondents changed since the last
// contact: each user's or group's current fingerprint against the one its
// contact record remembers.

#include <memory>
#include <vector>

#include "email/email_entity.h"
#include "email/email_entity_with_secrets.h"
#include "email/fingerprint_change.h"

namespace jexobase {

class Context;

namespace contacts {
class IContactStorage;
}

namespace jxmail {

// In the order of `entities`. Without a contact storage nothing is compared;
// the user's own entity, entities without chains and first contacts are no
// change. Storage and fingerprint errors propagate.
std::vector<FingerprintChange> fingerprint_changes_for_entities(
    const std::shared_ptr<Context>& ctx, contacts::IContactStorage* storage,
    const EmailEntityWithSecrets& self, const std::vector<EmailEntity>& entities);

}  // namespace jxmail
}  // namespace jexobase
