#pragma once

// Whether the keys of a message's correspondents changed since the last
// contact: each user's or group's current fingerprint against the one its
// contact record remembers.

#include <memory>
#include <optional>
#include <vector>

#include "api/fingerprint_change.h"
#include "keymaterial/email/email_entity.h"
#include "keymaterial/email/email_entity_with_secrets.h"
#include "keymaterial/email/normalized_jxmail_address.h"

namespace jexobase {

class Context;

namespace contacts {
class IContactStorage;
}

namespace jxmail {

// In the order of `entities`. Without a contact storage nothing is compared;
// the user's own entity, entities without chains and first contacts are no
// change. An entity the user verified behind its address whose contact
// record is gone is no first contact: a change from the empty fingerprint.
// Storage and fingerprint errors propagate.
std::vector<FingerprintChange> fingerprint_changes_for_entities(
    const std::shared_ptr<Context>& ctx, contacts::IContactStorage* storage,
    const EmailEntityWithSecrets& self, const std::vector<EmailEntity>& entities);

// When the user verified the entity behind `address`: a change unless that
// same entity is among `resolved`, what the address resolves to now (empty
// when it resolves to nothing). A verified correspondent downgraded to a
// form the server can read, or answered under another id, is thus a change
// even though no chain of the verified entity moved. The old fingerprint is
// the verified entity's, the new one that of the entity now resolved under
// the address (empty when there is none, or it has no chain). Once the user
// acknowledged the address as no longer end to end, resolving to nothing
// end to end under it is no change; an end-to-end entity under it is
// checked against the one verified as before, and the verified one found
// there again ends the acknowledgement (the record is written without its
// mark), so that a later downgrade is a change again. Storage errors
// propagate.
std::optional<FingerprintChange> verified_address_change(const std::shared_ptr<Context>& ctx,
                                                         contacts::IContactStorage* storage,
                                                         const NormalizedJxmailAddress& address,
                                                         const std::vector<EmailEntity>& resolved);

// Records that the user acknowledged `address`, verified before, as no
// longer end to end, keeping which entity was verified: the address is then
// handled by the method the host chooses until it resolves to an end-to-end
// entity again. Nothing is recorded for an address never verified. Storage
// errors propagate.
void record_no_longer_end_to_end(const std::shared_ptr<Context>& ctx,
                                 contacts::IContactStorage& storage,
                                 const NormalizedJxmailAddress& address);

// Appends the changes of `more` whose addresses `changes` does not name yet.
void add_unreported_changes(std::vector<FingerprintChange>& changes,
                            std::vector<FingerprintChange> more);

}  // namespace jxmail
}  // namespace jexobase
