#include "email/fingerprint_changes.h"

#include <optional>
#include <string>

#include "contacts/i_contact_storage.h"
#include "core/chain_type.h"

namespace jexobase::jxmail {
namespace {

// The fingerprint the contact history remembers for the entity; none for a
// first contact or an entity without chains.
std::optional<std::string> StoredFingerprint(const std::shared_ptr<Context>& ctx,
                                             contacts::IContactStorage& storage,
                                             const EmailEntity& entity) {
  const email_crypto::EntityID& id = entity.get_entity_id();
  const uint32_t cloud_id = id.cloud_id().id();
  switch (entity.get_entity_type()) {
    case EntityType::E2E_USER: {
      const auto record = storage.GetContactUserRecord(ctx, UserID(id.id()), cloud_id);
      if (!record) return std::nullopt;
      return FPUserSigchainTails({{ChainType::USER, record->user_chain_tail()},
                                  {ChainType::ACCOUNT, record->account_chain_tail()}})
          .GetFingerprint();
    }
    case EntityType::E2E_GROUP: {
      const auto record = storage.GetContactGroupRecord(ctx, GroupID(id.id()), cloud_id);
      if (!record) return std::nullopt;
      return FPGroupSigchainTails({{ChainType::ACCOUNT, record->account_chain_tail()},
                                   {ChainType::GROUP, record->group_chain_tail()},
                                   {ChainType::GROUPKEYS, record->groupkeys_chain_tail()}})
          .GetFingerprint();
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::vector<FingerprintChange> fingerprint_changes_for_entities(
    const std::shared_ptr<Context>& ctx, contacts::IContactStorage* storage,
    const EmailEntityWithSecrets& self, const std::vector<EmailEntity>& entities) {
  std::vector<FingerprintChange> changes;
  if (storage == nullptr) return changes;
  for (const EmailEntity& entity : entities) {
    if (entity.equals(self.get_email_address(), self.get_entity_id())) continue;
    const std::optional<std::string> stored = StoredFingerprint(ctx, *storage, entity);
    if (!stored) continue;
    const std::string current = entity.get_fingerprint();
    if (*stored != current) {
      changes.push_back({entity.get_email_address().ToString(), *stored, current});
    }
  }
  return changes;
}

}  // namespace jexobase::jxmail
