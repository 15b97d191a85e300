#include <memory>
#include <string>

#include "api/user_keys_at_seqno.h"
#include "core/context.h"
#include "core/entry_call.h"
#include "core/proto_serialize.h"
#include "core/trace_logger.h"
#include "email/entity_lookups.h"
#include "email/jxmail.h"
#include "email/jxmail_run_async.h"
#include "email/jxmail_tasks.h"
#include "keymaterial/email/normalized_jxmail_address.h"
#include "runtime/global_context.h"
#include "runtime/library_uninitialized_error.h"
#include "zududur/cpp/key_find_options.h"

namespace jexobase::jxmail {
namespace {

// The entity's current keys: only the latest encryption key, whatever
// earlier generations it holds.
UserKeysAtSeqno currentKeysOf(EmailEntity const& entity) {
  UserKeysAtSeqno keys;
  keys.entity_id = EncodeForExternal(entity.get_entity_id());
  keys.seqno = entity.get_seqno();
  keys.public_keys.push_back(entity.get_latest_encryption_key().serialize());
  return keys;
}

}  // namespace

void Jxmail::UserKeys(std::string const& email) {
  const EntryCall call(lifecycle());
  if (!serves(__func__, email)) return;
  // The answer names the address exactly as the host gave it.
  runAsync<UserKeysAtSeqno, NotifyUserKeysTask>(
      email, "UserKeys",
      [this, email](std::shared_ptr<Context> const& ctx) -> ErrorOrResult<UserKeysAtSeqno> {
        TraceLogger const trace(ctx, email, this, "UserKeys", __LINE__);
        GCtx()->CheckMinManifestVersion();
        NormalizedJxmailAddress const address(email);
        return currentKeysOf(find_entity_by_email(
            address, key_finder_->GetEntityFromEmail(ctx, address, KeyFindOptions())));
      });
}

ErrorOrResult<ManifestVersionObsolescence> Jxmail::CheckMinManifestVersion() {
  const EntryCall call(lifecycle());
  if (!isInitedAndAuthed()) return library_uninitialized_error();
  return GCtx()->GetManifestVersionObsolescence();
}

}  // namespace jexobase::jxmail
