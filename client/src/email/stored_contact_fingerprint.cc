/*
 * Looks up the contact record for an entity and turns the chain tails stored in it into a
 * fingerprint. The result has three meanings callers must keep apart: no value for nothing
 * remembered, an empty string for an unreadable row, and otherwise the remembered fingerprint.
 */
#include "email/stored_contact_fingerprint.h"

#include <cstdint>

#include "api/group_id.h"
#include "api/user_id.h"
#include "contacts/i_contact_storage.h"
#include "contacts/unreadable_contact_record.h"
#include "core/chain_type.h"
#include "keymaterial/fp_sigchain_tails.h"

namespace jexobase::jxmail {

namespace {

std::optional<std::string> read_fingerprint(const std::shared_ptr<Context>& ctx,
                                            contacts::IContactStorage& storage, EntityType kind,
                                            const email_crypto::EntityID& id) {
  // Part of the lookup key: records are sought by id and cloud together.
  const uint32_t cloud_id = id.cloud_id().id();
  switch (kind) {
    case EntityType::E2E_USER: {
      const auto record = storage.GetContactUserRecord(ctx, UserID(id.id()), cloud_id);
      if (!record) return std::nullopt;
      // Each tail is tagged with its chain type. The entity's current fingerprint has to be built
      // from the same chains, or an unchanged contact would compare as changed.
      return FPUserSigchainTails({{ChainType::USER, record->user_chain_tail()},
                                  {ChainType::ACCOUNT, record->account_chain_tail()}})
          .GetFingerprint();
    }
    case EntityType::E2E_GROUP: {
      const auto record = storage.GetContactGroupRecord(ctx, GroupID(id.id()), cloud_id);
      if (!record) return std::nullopt;
      // A group is remembered by three chains, so a move in any of their tails can show as a
      // change.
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

std::optional<std::string> stored_contact_fingerprint(const std::shared_ptr<Context>& ctx,
                                                      contacts::IContactStorage& storage,
                                                      EntityType kind,
                                                      const email_crypto::EntityID& id) {
  // Test the result for presence, not emptiness: treating "" as absent would turn an unreadable
  // row into a first contact.
  try {
    return read_fingerprint(ctx, storage, kind, id);
  } catch (const contacts::UnreadableContactRecord&) {
    // A row that is there but cannot be read remembers a state nothing
    // matches: a change from no fingerprint, which the user can acknowledge.
    // Taken for a first contact, it would let changed keys through.
    return "";
  }
}

}  // namespace jexobase::jxmail
