// The bodies of the backup-key operations and of the lockdown switch.

#include <exception>
#include <optional>
#include <string>

#include "api/jb_device_id.h"
#include "core/client_exception.h"
#include "core/exception_to_error_desc.h"
#include "core/log_level.h"
#include "runtime/global_context.h"
#include "service/backup_key_generator.h"
#include "service/operation_bodies.h"
#include "service/own_user.h"
#include "service/service.h"
#include "sigchain/user.h"
#include "sigchain/user_loader.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::operation_bodies {
namespace {

// The first key and four redraws.
constexpr int kBackupKeyDraws = 5;
// Every line of these bodies is logged under this function name.
constexpr char kLogFunction[] = "operator()";

void logLine(const Service& service, const std::shared_ptr<Context>& ctx, const std::string& msg,
             LogLevel level) {
  service.Log(ctx, nullptr, kLogFunction, __LINE__, msg, level);
}

// `what` followed by the printed form of the failure.
void logFailure(const Service& service, const std::shared_ptr<Context>& ctx,
                const std::string& what, std::exception_ptr failure) {
  logLine(service, ctx, what + ": " + ExceptionToErrorDesc(kLogFunction, failure).printf(),
          LogLevel_Error);
}

// Runs a step whose failure costs only information: it is logged, and the
// caller goes on.
template <typename Step>
void bestEffort(const Service& service, const std::shared_ptr<Context>& ctx,
                const std::string& what, Step step) {
  try {
    step();
  } catch (...) {
    logFailure(service, ctx, what, std::current_exception());
  }
}

// A key whose name the chain has no record of; none after five draws.
std::optional<BackupKeyData> drawUnknownName(const Service& service,
                                             const std::shared_ptr<Context>& ctx, const User& user,
                                             const BackupKeyGenerator& generate) {
  BackupKeyData key = generate(user.GetUserID(), user.GetCloudID());
  for (int draws = 1; user.GetDeviceNameVersionOrZero(key.device_name) != 0; ++draws) {
    if (draws == kBackupKeyDraws) return std::nullopt;
    logLine(service, ctx, "Retrying backup key generation", LogLevel_Warning);
    key = generate(user.GetUserID(), user.GetCloudID());
  }
  return key;
}

// The text is handed over only for a key the chain holds: one whose post
// the key server accepted, or, after a failed post, one that a chain loaded
// afterwards lists. Otherwise the post's error ends the operation and the
// text goes with `key`, wiped. `post_failure` is what the post threw, if
// anything; `tail` the chain's seqno before the post.
GenerateBackupKeyResult confirmPosted(Service& service, const std::shared_ptr<Context>& ctx,
                                      const GlobalContext& gctx, const BackupKeyData& key,
                                      const JBDeviceID& id, std::uint64_t tail,
                                      std::exception_ptr post_failure) {
  GenerateBackupKeyResult result;
  std::shared_ptr<const User> reloaded;
  try {
    reloaded = LoadLatestOwnUser(ctx, gctx);
  } catch (...) {
    if (post_failure) {
      logFailure(service, ctx, "backup key unconfirmed, reloading the chain failed",
                 std::current_exception());
      std::rethrow_exception(post_failure);
    }
    logFailure(service, ctx, "backup key posted, reloading the chain failed",
               std::current_exception());
    result.backup_key.assign(key.key_text.data(), key.key_text.size());
    return result;
  }
  const std::optional<client::UserSigchainDeviceEntry> entry =
      reloaded->FindDeviceEntryByID(id, user_sigchain::ShouldAllowRevoked::kRefuse);
  if (!entry) {
    if (post_failure) std::rethrow_exception(post_failure);
    throw ClientException(1, "backup-key device missing from the chain after its post",
                          EXT_CODE_NONE);
  }
  if (post_failure) {
    logFailure(service, ctx,
               "backup key posting reported a failure, but the chain lists the device",
               post_failure);
  }
  result.backup_key.assign(key.key_text.data(), key.key_text.size());
  // The link is this device's own doing: not a change to put to the user.
  bestEffort(service, ctx, "dismissing the backup-key link from the inbox failed",
             [&] { service.dismissSigchainInbox(ctx, tail + 1); });
  bestEffort(service, ctx, "reading the backup-key device failed",
             [&] { result.device = reloaded->ToBasicUserDeviceInfo(ctx, *entry); });
  return result;
}

}  // namespace

ErrorOrResult<GenerateBackupKeyResult, ErrorDesc> GenerateBackupKeyWith(
    Service& service, const std::shared_ptr<Context>& ctx, const BackupKeyGenerator& generate) {
  const GlobalContext& gctx = *service.GCtx();
  const std::shared_ptr<const User> user = LoadLatestOwnUser(ctx, gctx);
  if (ReviewIsPending(ctx, gctx, *user)) {
    return ErrorDesc(20001, "Review all devices before generating a backup key!");
  }
  const std::optional<BackupKeyData> key = drawUnknownName(service, ctx, *user, generate);
  if (!key) {
    return ErrorDesc(
        20007,
        "Unable to generate backup key with unique name, likely too many backup keys already");
  }
  const JBDeviceID id = GenerateJBDeviceID();
  const std::uint64_t tail = user->GetSeqno();
  std::exception_ptr post_failure;
  try {
    user->PostBackupKey(ctx, id, DeviceKey(key->signing_pair, key->encryption_pair),
                        key->device_name, {});
  } catch (...) {
    post_failure = std::current_exception();
  }
  return confirmPosted(service, ctx, gctx, *key, id, tail, post_failure);
}

ErrorOrResult<GenerateBackupKeyResult, ErrorDesc> GenerateBackupKey(
    Service& service, const std::shared_ptr<Context>& ctx) {
  return GenerateBackupKeyWith(service, ctx, BackupKeyData::KeyGen);
}

ErrorOrResult<std::nullptr_t, ErrorDesc> SetLockdownMode(Service& service,
                                                         const std::shared_ptr<Context>& ctx,
                                                         const std::string&, bool enable) {
  const GlobalContext& gctx = *service.GCtx();
  std::shared_ptr<const User> user = LoadLatestOwnUser(ctx, gctx);
  // Decided from what the chain carries, as the link is verified: lockdown
  // another instance set over a pending rotation goes off with a link, and
  // comes into force with the rotation alone.
  if (enable == user->IsLockdownSet() && enable == user->IsLockdownEnabled()) {
    return ErrorDesc(1, "Attempt to set lockdown mode to a state it was already in");
  }
  if (user->GetApprovalClassCount() >= 2) {
    return ErrorDesc(20010, "Cannot change lockdown mode while some devices are still unapproved");
  }
  // Lockdown never comes into force over a per-user key that a link left
  // for a later rotation (the key server's own revocation carries none):
  // this device rotates first, once it has reviewed the chain, as a load
  // would have.
  if (enable && user->PUKRotationPending()) {
    if (ReviewIsPending(ctx, gctx, *user)) {
      return ErrorDesc(20001, "Review all devices before enabling lockdown mode!");
    }
    user->RotatePUKIfNeeded(ctx);
    user = LoadLatestOwnUser(ctx, gctx);
    if (user->IsLockdownEnabled()) return nullptr;
  }
  user->PostSetLockdown(ctx, enable);
  return nullptr;
}

ErrorOrResult<std::nullptr_t, ErrorDesc> ApproveFromBackupKey(
    Service& service, const std::shared_ptr<Context>& ctx, const std::string& request_id,
    const std::string& backup_key, std::uint64_t seqno, const std::vector<JBDeviceID>& device_ids,
    bool acknowledged) {
  GlobalContext& gctx = *service.GCtx();
  const std::shared_ptr<const User> user = LoadLatestOwnUser(ctx, gctx);
  if (ReviewIsPending(ctx, gctx, *user)) {
    return ErrorDesc(20001, "Review all devices before approving from backup key!");
  }
  const std::uint64_t chain_seqno = user->GetSeqno();
  if (seqno != chain_seqno) {
    const std::string given = std::to_string(seqno);
    const std::string expected = std::to_string(chain_seqno);
    logLine(service, ctx, "provided seqno: " + given + ", expected seqno: " + expected,
            LogLevel_Error);
    if (seqno > chain_seqno) {
      return ErrorDesc(20005, "provided seqno does not match most recent seqno");
    }
    return ErrorDesc(
        20005, "user sigchain has been updated since device review: " + given + " < " + expected);
  }
  // This device is the one being approved: it never counts as revoked.
  service.checkAccessLoss(ctx, request_id, user->ComputeAccessLossOnRevoke(device_ids, {}, true),
                          acknowledged, seqno, chain_seqno);
  const BackupKeyData key = BackupKeyData::Parse(backup_key, user->GetUserID(), user->GetCloudID());
  UserLoader::ApproveFromBackupKey(ctx, &gctx, user.get(),
                                   DeviceKey(key.signing_pair, key.encryption_pair), device_ids);
  return nullptr;
}

}  // namespace jexobase::operation_bodies
