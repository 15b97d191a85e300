#include "email/fingerprint_changes.h"

#include <algorithm>
#include <optional>
#include <string>

#include "contacts/i_contact_storage.h"
#include "email/signed_manifest.h"
#include "email/stored_contact_fingerprint.h"

namespace jexobase::jxmail {
namespace {

// Leads the record of an address acknowledged as no longer end to end,
// before the entity id verified there, which is kept: an end-to-end entity
// under the address is checked against it again. The byte is a field tag
// of a wire type that does not exist, so the record never parses as a bare
// entity id: a reader that does not know the mark matches no entity to it.
constexpr char kNoLongerEndToEnd = '\x7e';

bool acknowledged(const std::string& stored) {
  return !stored.empty() && stored.front() == kNoLongerEndToEnd;
}

// The entity a verified-address record names; none for a record that does
// not parse, which names no entity, so that none matches it.
std::optional<email_crypto::EntityID> verified_entity(const std::string& stored) {
  email_crypto::EntityID verified;
  if (!verified.ParseFromString(acknowledged(stored) ? stored.substr(1) : stored)) {
    return std::nullopt;
  }
  return verified;
}

// Whether the user verified `entity` itself behind its address.
bool verified_behind_its_address(const std::shared_ptr<Context>& ctx,
                                 contacts::IContactStorage& storage, const EmailEntity& entity) {
  const NormalizedJxmailAddress address = entity.get_email_address();
  const std::optional<std::string> stored = storage.GetVerifiedEmailRecord(ctx, address.ToString());
  if (!stored) return false;
  const std::optional<email_crypto::EntityID> verified = verified_entity(*stored);
  return verified && entity.equals(address, *verified);
}

}  // namespace

std::vector<FingerprintChange> fingerprint_changes_for_entities(
    const std::shared_ptr<Context>& ctx, contacts::IContactStorage* storage,
    const EmailEntityWithSecrets& self, const std::vector<EmailEntity>& entities) {
  std::vector<FingerprintChange> changes;
  if (storage == nullptr) return changes;
  for (const EmailEntity& entity : entities) {
    if (entity.equals(self.get_email_address(), self.get_entity_id())) continue;
    std::optional<std::string> stored =
        stored_contact_fingerprint(ctx, *storage, entity.get_entity_type(), entity.get_entity_id());
    // An entity without a contact record is a first contact, unless the user
    // verified it behind its address: its record gone, nothing remembers
    // what was verified, and the keys may have moved since.
    if (!stored && entity_is_e2ee(entity.get_entity_type()) &&
        verified_behind_its_address(ctx, *storage, entity)) {
      stored = "";
    }
    if (!stored) continue;
    const std::string current = entity.get_fingerprint();
    if (*stored != current) {
      changes.push_back({entity.get_email_address().ToString(), *stored, current});
    }
  }
  return changes;
}

std::optional<FingerprintChange> verified_address_change(const std::shared_ptr<Context>& ctx,
                                                         contacts::IContactStorage* storage,
                                                         const NormalizedJxmailAddress& address,
                                                         const std::vector<EmailEntity>& resolved) {
  if (storage == nullptr) return std::nullopt;
  const std::optional<std::string> stored =
      storage->GetVerifiedEmailRecord(ctx, address.ToString());
  if (!stored) return std::nullopt;
  const bool no_longer_e2ee = acknowledged(*stored);
  if (no_longer_e2ee && std::none_of(resolved.begin(), resolved.end(), [&](const auto& entity) {
        return entity.get_email_address() == address && entity_is_e2ee(entity.get_entity_type());
      })) {
    return std::nullopt;
  }
  const std::optional<email_crypto::EntityID> verified = verified_entity(*stored);
  const EmailEntity* current = nullptr;
  for (const EmailEntity& entity : resolved) {
    if (verified && entity.equals(address, *verified)) {
      // The verified entity is back: the acknowledgement was of the
      // downgrade that is now over, so the next one is a change again.
      if (no_longer_e2ee) {
        storage->CreateVerifiedEmailRecord(ctx, address.ToString(), stored->substr(1));
      }
      return std::nullopt;
    }
    if (current == nullptr && entity.get_email_address() == address) current = &entity;
  }
  const std::optional<std::string> old =
      verified ? stored_contact_fingerprint(ctx, *storage,
                                            parse_entity_type(verified->entity_type()), *verified)
               : std::nullopt;
  return FingerprintChange{address.ToString(), old.value_or(""),
                           current == nullptr ? "" : current->get_fingerprint()};
}

void record_no_longer_end_to_end(const std::shared_ptr<Context>& ctx,
                                 contacts::IContactStorage& storage,
                                 const NormalizedJxmailAddress& address) {
  const std::optional<std::string> stored = storage.GetVerifiedEmailRecord(ctx, address.ToString());
  if (!stored || acknowledged(*stored)) return;
  storage.CreateVerifiedEmailRecord(ctx, address.ToString(), kNoLongerEndToEnd + *stored);
}

void add_unreported_changes(std::vector<FingerprintChange>& changes,
                            std::vector<FingerprintChange> more) {
  for (FingerprintChange& change : more) {
    const bool reported = std::any_of(changes.begin(), changes.end(), [&](const auto& known) {
      return known.email == change.email;
    });
    if (!reported) changes.push_back(std::move(change));
  }
}

}  // namespace jexobase::jxmail
