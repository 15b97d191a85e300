// The review bodies: the user's decision on the chain's devices, recorded as
// one link, and the devices that approving from a backup key would let in.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/log_level.h"
#include "core/raradiver_error_code.h"
#include "core/sigchain_server_error.h"
#include "runtime/global_context.h"
#include "service/operation_bodies.h"
#include "service/own_user.h"
#include "service/review_with_escrow_action.h"
#include "service/service.h"
#include "sigchain/user.h"
#include "zududur/cpp/backup_key.h"

namespace jexobase::operation_bodies {
namespace {

using user_sigchain::ShouldAllowRevoked;

// The key server's answer to a link that no longer extends the chain's tail:
// another device wrote to the chain after this one loaded it.
constexpr auto kChainMovedOn = static_cast<RaradiverErrorCode>(27);

constexpr char kReviewBeforeBackupKey[] = "Review all devices before approving from backup key!";
constexpr char kRevisitModal[] = "user has devices to review, and must revisit modal";

// The reviewed state is not the chain's: the host must show the user the
// chain as it is now.
ErrorDesc seqnoMismatch(std::uint64_t reviewed, std::uint64_t current) {
  if (reviewed < current) {
    return ErrorDesc(20005, "user sigchain has been updated since device review: " +
                                std::to_string(reviewed) + " < " + std::to_string(current));
  }
  return ErrorDesc(20005, "provided seqno does not match most recent seqno");
}

// Whether a reloaded chain already holds everything the refused link was to
// record: nothing left for this device to review and every rejected device
// revoked. Only then is the review done; a rejected device that another
// device merely approved is not.
bool reviewIsOnChain(const User& user, const std::vector<JBDeviceID>& to_revoke) {
  if (!user.GetDevicesToReview().empty()) return false;
  return std::all_of(to_revoke.begin(), to_revoke.end(), [&user](const JBDeviceID& id) {
    const std::optional<client::UserSigchainDeviceEntry> entry =
        user.FindDeviceEntryByID(id, ShouldAllowRevoked::kAllow);
    return entry && !entry->active();
  });
}

}  // namespace

ErrorOrResult<ReviewIdentityAndDevicesResult, ErrorDesc> ReviewIdentityAndDevicesWith(
    Service& service, const std::shared_ptr<Context>& ctx, const std::string& operation,
    const std::string& request_id, const ReviewedIdentity& reviewed,
    const EscrowActionCalculation& calculate) {
  ReviewedIdentity review = reviewed;
  const std::vector<JBDeviceID>& to_revoke = review.device_ids;
  const GlobalContext& gctx = *service.GCtx();
  // Read before the load: a chain that revokes this device deprovisions it
  // as it loads, which clears the id.
  const JBDeviceID own_id = gctx.GetJBDeviceID();
  const std::shared_ptr<const User> user = LoadLatestOwnUser(ctx, gctx);
  const std::uint64_t seqno = user->GetSeqno();
  auto log = [&](const std::string& line) {
    service.Log(ctx, nullptr, operation, __LINE__, line, LogLevel_Debug);
  };

  if (review.seqno != seqno) {
    log("provided seqno: " + std::to_string(review.seqno) +
        ", expected seqno: " + std::to_string(seqno));
    return seqnoMismatch(review.seqno, seqno);
  }
  if (!user->FindDeviceEntryByID(own_id, ShouldAllowRevoked::kRefuse)) {
    return ErrorDesc(1, "current device is not provisioned");
  }
  const ErrorOrResult<Service::EscrowAction, ErrorDesc> escrow = calculate(ctx, user, review);
  if (!escrow.is_result()) return escrow.get_error();
  const Service::EscrowAction& action = escrow.get_result();
  service.checkAccessLoss(ctx, request_id,
                          user->ComputeAccessLossOnRevoke(to_revoke, action.device_ids, true),
                          review.flag, review.seqno, seqno);

  std::uint64_t dismiss_up_to = seqno;
  if (action.user) {
    // The escrow device's key is sealed to the admin's latest per-user key
    // as the admin's verified chain shows it; without one nothing is posted.
    const std::optional<PUKPublicHalf> admin_puk = action.user->GetLatestPUKPublicHalf(false);
    if (!admin_puk) return ErrorDesc(1, "escrow admin has no per-user key");
    log("Posting escrow device");
    user->PostEscrowDevice(ctx, action.user->GetUserID(), *admin_puk, to_revoke);
    LoadLatestOwnUser(ctx, gctx);
    ++dismiss_up_to;
  } else if (const bool awaiting_review = !user->GetDevicesToReview().empty();
             awaiting_review || !to_revoke.empty()) {
    try {
      if (awaiting_review) {
        log("Posting DeviceApprove link");
        user->PostDeviceApprove(ctx, to_revoke);
      } else {
        log("Posting DeviceRevoke link");
        user->PostDeviceRevoke(ctx, to_revoke);
      }
    } catch (const SigchainServerError& refused) {
      if (refused.get_api_code() != kChainMovedOn) return refused.ToErrorDesc();
      // Another device changed the chain first; the review stands only if
      // that change already did what this one was to do.
      const std::shared_ptr<const User> reloaded = LoadLatestOwnUser(ctx, gctx);
      if (!reviewIsOnChain(*reloaded, to_revoke)) return ErrorDesc(20005, kRevisitModal);
    }
  } else {
    log("No need to post DeviceApprove link");
    user->RotatePUKIfNeeded(ctx);
  }
  service.dismissSigchainInbox(ctx, dismiss_up_to);
  return ReviewIdentityAndDevicesResult{};
}

ErrorOrResult<ReviewIdentityAndDevicesResult, ErrorDesc> ReviewIdentityAndDevices(
    Service& service, const std::shared_ptr<Context>& ctx, const std::string& operation,
    const std::string& request_id, const ReviewedIdentity& reviewed) {
  return ReviewIdentityAndDevicesWith(
      service, ctx, operation, request_id, reviewed,
      [&service](const std::shared_ptr<Context>& escrow_ctx,
                 const std::shared_ptr<const User>& user, ReviewedIdentity& review) {
        return service.calculateEscrowAction(escrow_ctx, user, review);
      });
}

ErrorOrResult<DevicesToReviewForBackupKey, ErrorDesc> GetDevicesToReviewForBackupKey(
    Service& service, const std::shared_ptr<Context>& ctx, const std::string&,
    const std::string& backup_key) {
  const GlobalContext& gctx = *service.GCtx();
  const std::shared_ptr<const User> user = LoadLatestOwnUser(ctx, gctx);
  if (ReviewIsPending(ctx, gctx, *user)) return ErrorDesc(20001, kReviewBeforeBackupKey);
  const BackupKeyData key = BackupKeyData::Parse(backup_key, user->GetUserID(), user->GetCloudID());
  DevicesToReviewForBackupKey result;
  result.seqno = user->GetSeqno();
  result.devices = user->ComputeAccessGainOnApprove(ctx, key.signing_pair.ToKID());
  return result;
}

}  // namespace jexobase::operation_bodies
