// A stored user-chain state as a disk or a peer instance might hand it over,
// made into a loaded user and asked every question: each may refuse with an
// exception, none may crash. The per-user context names the state's user and
// its first device as this device, with and without an inbox, so that the
// own-user paths run too.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>

#include "client/sigchains.pb.h"
#include "core/context.h"
#include "core/logger.h"
#include "runtime/global_context.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user.h"
#include "support/call_log.h"
#include "support/recording_inbox_storage.h"

namespace {

using namespace jexobase;
using user_sigchain::ShouldAllowRevoked;

class SilentLogger : public ILogger {
 public:
  void Log(const std::shared_ptr<Context>&, const std::string&, const LogLevel&) override {}
};

template <typename Query>
void ask(Query query) {
  try {
    query();
  } catch (const std::exception&) {
  }
}

void askEverything(const User& user, const std::shared_ptr<Context>& ctx,
                   const client::UserChainState& message) {
  const raradiver::v1::LinkHash tail = message.chain_state().tail_hash();
  const JBDeviceID some_id(message.devices().empty()
                               ? std::string(16, '\0')
                               : message.devices().begin()->second.device_id().device_id());
  const raradiver::v1::KID some_kid = message.devices().empty()
                                          ? raradiver::v1::KID()
                                          : message.devices().begin()->second.keys().signing();
  raradiver::v1::DeviceID device_id;
  device_id.set_device_id(some_id);

  ask([&] { user.GetUserID(); });
  ask([&] { user.GetSeqno(); });
  ask([&] { user.AccountSeqno(); });
  ask([&] { user.GetCloudID(); });
  ask([&] { user.CachedAt(); });
  ask([&] { user.Self(); });
  ask([&] { user.GetSeqnoFor(tail); });
  ask([&] { user.GetSeqnoForAccountChain(tail); });
  ask([&] { user.GetSeqnoForEmailChain(tail); });
  ask([&] { user.IsAncestor(tail); });
  ask([&] { user.IsAncestorAccountChain(tail); });
  ask([&] { user.TailLinkHash(); });
  ask([&] { user.AccountTailLinkHash(); });
  ask([&] { user.UserChainLinkHashForSeqno(user.GetSeqno()); });
  ask([&] { user.CloneState(); });
  ask([&] { user.GetApprovalClassCount(); });
  ask([&] { user.MissingAnyDeviceNames(); });
  ask([&] { user.GetDeviceNameVersionOrZero("laptop"); });
  ask([&] { user.DeviceEntry(some_id); });
  ask([&] { user.FindDeviceEntryByID(some_id, ShouldAllowRevoked::kAllow); });
  ask([&] { user.FindDeviceEntryByID(some_id, ShouldAllowRevoked::kRefuse); });
  ask([&] { user.find_device_by_id(some_id, ShouldAllowRevoked::kAllow); });
  ask([&] { user.find_device_by_signing_kid(some_kid, ShouldAllowRevoked::kAllow); });
  ask([&] { user.GetAllDevices(); });
  ask([&] { user.GetActiveDevices(); });
  ask([&] { user.GetRevokedDevices(); });
  ask([&] { user.GetDevicesToReview(); });
  ask([&] { user.HasBackupKey(); });
  ask([&] { user.isStranded(); });
  ask([&] { user.IsStable(some_id); });
  for (const bool keep_own_device : {false, true}) {
    ask([&] { user.ComputeAccessLossOnRevoke({some_id}, {}, keep_own_device); });
    ask([&] { user.ComputeAccessLossOnRevoke({}, {some_id}, keep_own_device); });
  }
  ask([&] { user.ComputeAccessGainOnApprove(ctx, some_kid); });
  ask([&] { user.IsActiveDeviceKey(some_kid.key_bytes()); });
  ask([&] { user.GetDeviceSigningKey(some_id); });
  ask([&] { user.GetActiveEscrowDevice(); });
  ask([&] { user.GetActiveEscrowDeviceKey(); });
  ask([&] { user.GetActiveEscrowAdminUserID(); });
  ask([&] { user.MatchesDesignatedEscrowAdmin({"u", GroupMemberType::USER, 1, "", 1}); });
  ask([&] { user.IsLockdownEnabled(); });
  ask([&] { user.GetEarliestAccessiblePUKInLockdownMode(); });
  ask([&] { user.HasReviewed(device_id, device_id); });
  ask([&] { user.IsReviewedByAnyOf(device_id, {device_id}); });
  ask([&] { user.ContactSyncTrusts(tail, device_id); });
  for (const bool even_if_stranded : {false, true}) {
    ask([&] { user.GetLatestPUKPublicHalf(even_if_stranded); });
    ask([&] { user.GetLatestPUKWithSeed(even_if_stranded); });
  }
  for (const uint32_t generation : {0u, 1u, 2u, std::numeric_limits<uint32_t>::max()}) {
    ask([&] { user.GetPUKPublicHalf(generation); });
    ask([&] { user.GetPUKWithSeed(generation); });
  }
  ask([&] { user.GetPUKBoxer(); });
  ask([&] { user.GetAccessiblePUKs(); });
  ask([&] { user.Email(); });
  ask([&] { user.EmailDetails(); });
  ask([&] { user.HistoricalEmailDetails(); });
  ask([&] { user.KnownEmail(); });
  ask([&] { user.AccountMemberDetails(); });
  ask([&] { user.KnownAccountID(); });
  ask([&] { user.GetAccountID(); });
  ask([&] { user.Adn(); });
  ask([&] { user.KnownAdn(); });
  ask([&] { user.ADNDetailsForAccountChain(); });
  ask([&] { user.GetHistoricalAdnDetails(); });
  ask([&] { user.Idp(); });
  ask([&] { user.KnownIdp(); });
  ask([&] { user.IDPDetailsForAccount(); });
  ask([&] { user.GetUnverifiedIDPAttestation(); });
  ask([&] { user.VerifyAttestationForDevice(tail, device_id); });
  ask([&] { user.ShouldUpdateAttestationDeviceOnly(tail, device_id); });

  const int64_t cached_at = message.chain_state().cached_at().time();
  const LoadUserArg all = LoadUserArg(UserID(message.user_id().uid()))
                              .SetNeedAllChainsAndPreimages()
                              .SetFreshness(cached_at);
  for (const LoadUserArg& arg : {LoadUserArg(UserID("u")), all}) {
    for (const int64_t now : {std::numeric_limits<int64_t>::min(), int64_t{0}, cached_at,
                              std::numeric_limits<int64_t>::max()}) {
      ask([&] { user.AnySigchainStale(arg, now); });
      ask([&] { user.SigchainsCachedAtDebug(arg, now); });
    }
  }
  ask([&] { user.GetFPTails(); });
  ask([&] { user.Fingerprint(); });
  ask([&] { user.ToDebugString(ctx); });
  for (const auto& device : message.devices()) {
    ask([&] { user.ToBasicUserDeviceInfo(ctx, device.second); });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  client::UserChainState message;
  if (!message.ParseFromArray(data, static_cast<int>(size))) return 0;

  SilentLogger logger;
  testing::CallLog calls;
  for (const bool with_inbox : {false, true}) {
    GlobalContext gctx;
    gctx.SetLog(&logger);
    gctx.setUID(UserID(message.user_id().uid()));
    if (!message.devices().empty()) {
      gctx.setJBDeviceID(JBDeviceID(message.devices().begin()->second.device_id().device_id()));
    }
    if (with_inbox) {
      gctx.setSigchainInbox(std::make_unique<SigchainInbox>(
          &gctx, std::make_unique<testing::RecordingInboxStorage>(&calls)));
    }
    const std::shared_ptr<Context> ctx = Context::NewWorkerThreadContext(Context::JB_SERVICE);
    User user(&gctx, std::make_unique<user_sigchain::State>(message));
    askEverything(user, ctx, message);

    // Completion with the side chains the state carries keeps them.
    user.SetAccountChain(
        std::make_unique<account_sigchain::State>(message.other_chains().account_chain()));
    user.SetADNChain(std::make_unique<adn_sigchain::State>(message.other_chains().adn_chain()));
    user.SetEmailChain(
        std::make_unique<email_sigchain::State>(message.other_chains().email_chain()));
    if (user.AccountSeqno() !=
        message.other_chains().account_chain().chain_state().seqno().seqno()) {
      __builtin_trap();
    }
  }
  return 0;
}
