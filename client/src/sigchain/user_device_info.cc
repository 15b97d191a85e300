// The app-facing record of one device of a user.

#include <gsl/narrow>

#include "core/proto_at.h"
#include "runtime/global_context.h"
#include "sigchain/parse_stored_types.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/unix_seconds.h"
#include "sigchain/user.h"

namespace jexobase {

BasicUserDeviceInfo User::ToBasicUserDeviceInfo(
    const std::shared_ptr<Context>& ctx, const client::UserSigchainDeviceEntry& entry) const {
  // An approval class is the seqno of a device, so it doubles as a key of the device map. A device
  // at seqno 9 lowered to class 1 shows when device 1 was added; a device never approved is its
  // own anchor.
  const client::UserSigchainDeviceEntry& anchor =
      ProtoAt(state_->GetDevices(), state_->approval_class(entry), "ToBasicUserDeviceInfo");
  BasicUserDeviceInfo info;
  info.device_id = JBDeviceID(entry.device_id().device_id());
  info.seqno = entry.seqno().seqno();
  info.name = entry.name().name();
  info.type = parse_device_type(entry.device_type().enum_value());
  // `gsl::narrow` throws if the version does not fit, rather than wrapping to a negative number.
  info.name_version = gsl::narrow<int32_t>(entry.name().version().version());
  info.added_at = UnixSeconds(entry.added_at().timestamp().time());
  info.rotated_at = UnixSeconds(entry.rotated_at().timestamp().time());
  info.revoked_at = UnixSeconds(entry.revoked_at().timestamp().time());
  info.approver_added_at = UnixSeconds(anchor.added_at().timestamp().time());
  info.chain_flag = entry.active();
  GlobalContext* gctx = GCtx();
  SigchainInbox* const inbox = gctx->FindSigchainInbox();
  // True only for another device of this client's own user, added after the last dismissed seqno:
  // with 7 dismissed, device 8 is unreviewed and device 7 is not. The null test must stay ahead of
  // the inbox call.
  info.unreviewed = state_->GetChainIden() == gctx->GetUID() && inbox != nullptr &&
                    entry.device_id().device_id() != gctx->GetJBDeviceIDAllowEmpty() &&
                    inbox->GetMaxSeqnoDismissed(ctx) < info.seqno;
  return info;
}

std::vector<BasicUserDeviceInfo> User::ToBasicUserDeviceInfos(
    const std::shared_ptr<Context>& ctx,
    const std::vector<client::UserSigchainDeviceEntry>& entries) const {
  std::vector<BasicUserDeviceInfo> infos;
  infos.reserve(entries.size());
  for (const client::UserSigchainDeviceEntry& entry : entries) {
    infos.push_back(ToBasicUserDeviceInfo(ctx, entry));
  }
  return infos;
}

}  // namespace jexobase
