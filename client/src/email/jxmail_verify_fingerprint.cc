#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/group_id.h"
#include "api/user_id.h"
#include "contacts/i_contact_storage.h"
#include "core/client_exception.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/entry_call.h"
#include "core/enum_names.h"
#include "core/internal_entity_does_not_exist.h"
#include "core/trace_logger.h"
#include "email/entity_lookups.h"
#include "email/fingerprint_changes.h"
#include "email/jxmail.h"
#include "email/jxmail_run_async.h"
#include "email/jxmail_tasks.h"
#include "email/signed_manifest.h"
#include "keymaterial/email/email_names.h"
#include "keymaterial/email/normalized_jxmail_address.h"
#include "zududur/cpp/key_find_options.h"

namespace jexobase::jxmail {
namespace {

constexpr int kErrorCodeFingerprintMismatch = 13007;
constexpr char kWorkName[] = "operator()";

// Remembers the entity's current chain tails as the state the user has
// checked, so later messages compare against them, and the entity itself as
// the one behind its address, so that the address later resolving to no
// end-to-end entity, or to another one, is noticed too.
void recordVerified(std::shared_ptr<Context> const& ctx, contacts::IContactStorage& storage,
                    EmailEntity const& entity, std::int64_t now) {
  email_crypto::EntityID const id = entity.get_entity_id();
  std::uint32_t const cloud_id = id.cloud_id().id();
  switch (entity.get_entity_type()) {
    case EntityType::E2E_USER:
      storage.CreateContactUserRecord(ctx, UserID(id.id()), cloud_id, now, entity.get_fp_tails(),
                                      false);
      break;
    case EntityType::E2E_GROUP:
      storage.CreateContactGroupRecord(ctx, GroupID(id.id()), cloud_id, now, entity.get_fp_tails());
      break;
    default:
      throw ClientException(
          1,
          std::string(kWorkName) +
              ": invalid entity type for VerifyFingerprint: " + to_string(entity.get_entity_type()),
          EXT_CODE_NONE);
  }
  storage.CreateVerifiedEmailRecord(ctx, entity.get_email_address().ToString(),
                                    id.SerializeAsString());
}

}  // namespace

void Jxmail::VerifyFingerprint(std::string const& call_id, std::string const& email,
                               std::string const& fingerprint) {
  const EntryCall call(lifecycle());
  if (!serves(__func__, call_id)) return;
  runAsync<std::nullptr_t, OnFingerprintVerifiedTask>(
      call_id, "VerifyFingerprint",
      [this, email,
       fingerprint](std::shared_ptr<Context> const& ctx) -> ErrorOrResult<std::nullptr_t> {
        TraceLogger const trace(ctx, email, this, "VerifyFingerprint", __LINE__);
        NormalizedJxmailAddress const address(email);
        // An address the user verified may since have stopped being end to
        // end: acknowledging that is how the host lets mail to it go by the
        // method it chooses.
        auto const verified = [&] {
          return contact_storage_->GetVerifiedEmailRecord(ctx, address.ToString()).has_value();
        };
        std::optional<EmailEntity> entity;
        try {
          entity = find_entity_by_email(
              address, key_finder_->GetEntityFromEmail(ctx, address, KeyFindOptions()));
        } catch (InternalEntityDoesNotExist const&) {
          if (!verified()) throw;
        }
        bool const end_to_end = entity && entity_is_e2ee(entity->get_entity_type());
        std::string const current = entity ? entity->get_fingerprint() : "";
        if (current != fingerprint) {
          throw ClientException(kErrorCodeFingerprintMismatch,
                                std::string(kWorkName) + ": unable to verify fingerprint for " +
                                    address.ToString() + ": " + fingerprint +
                                    ", mismatch with current value: " + current,
                                EXT_CODE_NONE);
        }
        if (!end_to_end && verified()) {
          record_no_longer_end_to_end(ctx, *contact_storage_, address);
          return nullptr;
        }
        recordVerified(ctx, *contact_storage_, *entity, GetClock()->UTCnow());
        return nullptr;
      });
}

}  // namespace jexobase::jxmail
