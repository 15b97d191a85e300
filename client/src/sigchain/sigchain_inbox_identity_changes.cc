#include <algorithm>
#include <string>

#include "core/internal_error.h"
#include "runtime/global_context.h"
#include "sigchain/parse_stored_types.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/unix_seconds.h"
#include "sigchain/user.h"

namespace jexobase {
namespace {

using Item = client::SigchainInboxItem;

constexpr auto kExtInboxState = static_cast<InternalErrorExtendedCode>(124);

}  // namespace

IdentityChanges SigchainInbox::ToIdentityChanges(const std::shared_ptr<Context>& ctx,
                                                 const User& user) {
  IdentityChanges changes;
  changes.seqno = user.GetSeqno();
  changes.lockdown_enabled = user.IsLockdownEnabled();
  changes.devices = user.ToBasicUserDeviceInfos(ctx, user.GetAllDevices());
  changes.fingerprint = user.Fingerprint();
  changes.has_backup_key =
      std::ranges::any_of(changes.devices, [](const BasicUserDeviceInfo& device) {
        return device.type == DeviceType::BACKUP_KEY && device.chain_flag;
      });
  const JBDeviceID own = GCtx()->GetJBDeviceIDAllowEmpty();
  if (!own.empty() &&
      user.FindDeviceEntryByID(own, user_sigchain::ShouldAllowRevoked::kRefuse).has_value()) {
    changes.local_device_id = own;
  }

  const client::SigchainInbox inbox = GetInbox(ctx);
  const std::uint64_t seen = inbox.max_seqno_seen().seqno();
  if (seen < changes.seqno) {
    throw InternalError(
        1, "inbox out of date: " + std::to_string(seen) + " < " + std::to_string(changes.seqno),
        kExtInboxState);
  }
  for (const Item& item : inbox.identity_change_inbox()) {
    switch (item.item_type()) {
      case Item::ACCOUNT:
        changes.account_changes.push_back({item.account().id(), UnixSeconds(item.time().time())});
        break;
      case Item::EMAIL:
        changes.email_changes.push_back({item.email().email(), UnixSeconds(item.time().time())});
        break;
      default:
        Log(ctx, nullptr, __func__, __LINE__,
            "unknown inbox item: " + std::to_string(static_cast<int>(item.item_type())),
            LogLevel_Error);
        break;
    }
  }
  if (inbox.has_escrow_inbox()) {
    const client::EscrowInboxState& escrow = inbox.escrow_inbox();
    changes.has_escrow_admin = true;
    changes.escrow_admin.member_id = escrow.designated_escrow_admin().id();
    changes.escrow_admin.member_type =
        parse_group_member_type(escrow.designated_escrow_admin().type().enum_value());
    changes.escrow_admin.puk_generation =
        escrow.designated_escrow_admin_earliest_puk_generation().generation();
  }
  return changes;
}

}  // namespace jexobase
