#include "email/fingerprint_changes.h"

#include <optional>
#include <string>

#include "email/stored_contact_fingerprint.h"

namespace jexobase::jxmail {

std::vector<FingerprintChange> fingerprint_changes_for_entities(
    const std::shared_ptr<Context>& ctx, contacts::IContactStorage* storage,
    const EmailEntityWithSecrets& self, const std::vector<EmailEntity>& entities) {
  std::vector<FingerprintChange> changes;
  if (storage == nullptr) return changes;
  for (const EmailEntity& entity : entities) {
    if (entity.equals(self.get_email_address(), self.get_entity_id())) continue;
    const std::optional<std::string> stored =
        stored_contact_fingerprint(ctx, *storage, entity.get_entity_type(), entity.get_entity_id());
    if (!stored) continue;
    const std::string current = entity.get_fingerprint();
    if (*stored != current) {
      changes.push_back({entity.get_email_address().ToString(), *stored, current});
    }
  }
  return changes;
}

}  // namespace jexobase::jxmail
