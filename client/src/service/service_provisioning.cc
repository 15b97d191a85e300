#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/device_info.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/enum_names.h"
#include "core/http_response_exception.h"
#include "core/log_level.h"
#include "core/raradiver_error_code.h"
#include "core/sigchain_server_error.h"
#include "core/trace_logger.h"
#include "devicekeys/i_device_key_poster.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "service/no_chain_to_a_device_on_it.h"
#include "service/operation_bodies.h"
#include "service/own_user.h"
#include "service/service.h"
#include "service/service_tasks.h"
#include "sigchain/i_user_loader.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/post_link_with_retry.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user.h"
#include "sigchain/user_loader.h"
#include "util/user_has_no_sigchain.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/public_key_hex.h"
#include "zududur/cpp/signing_key_verifying_only.h"

namespace jexobase {
namespace {

using ProvisionResult = EnsureDeviceIsProvisionedResult::Result;

constexpr char kNotSignedIn[] = "InitUserPersistentAuth must be called first";
constexpr char kUnhandledState[] = "unhandled deviceProvisionedState";

GlobalContext& signedInGCtx(const Service& service) {
  GlobalContext* const gctx = service.GCtx();
  if (gctx == nullptr) throw ClientException(1, kNotSignedIn, EXT_CODE_NONE);
  return *gctx;
}

// The chain knows this device otherwise than the device knows itself; that
// cannot be mended from here, so the user is logged out and the device
// deprovisioned, and a new sign-in starts over.
ErrorDesc deprovisionMismatch(const Service& service, const std::shared_ptr<Context>& ctx) {
  signedInGCtx(service).OnLogoutAndDeprovision(ctx);
  return ErrorDesc(1, "device is not properly provisioned. log back in to retry.");
}

// The device's first link is on the chain: its key record shows so from
// here on, which a chain later denied to it cannot undo.
ProvisionResult justProvisioned(Service& service, const std::shared_ptr<Context>& ctx) {
  service.GetDeviceKeyPoster()->MarkStoredRecordOnChain(ctx, 1);
  return ProvisionResult::JUST_PROVISIONED;
}

// Whether the key server answered the send of a link with its verdict on
// the link, not taking it. No answer, a transport failure, a server fault,
// an answer worth retrying, a time-out (408) or "too many requests" (429)
// leaves open whether the link landed: the server may have kept it all the
// same.
bool refusedOutright(const std::exception_ptr& failure) {
  constexpr int kRequestTimeout = 408;
  constexpr int kTooManyRequests = 429;
  try {
    std::rethrow_exception(failure);
  } catch (const SigchainServerError& e) {
    return !e.IsRetryable();
  } catch (const HTTPResponseException& e) {
    const int status = e.get_http_status();
    return status >= 400 && status < 500 && status != kRequestTimeout && status != kTooManyRequests;
  } catch (...) {
    return false;
  }
}

// Whether the user's chain, loaded now, names this device: a link of it
// landed whatever the answers said, the resend of a request whose first
// answer went astray among them. Only the server's word that the user has no
// chain, or a chain without the device, says no; a load that fails (an
// exchange the host left unanswered among them) leaves it open, and counts
// as yes.
bool chainNamesTheDevice(Service& service, const std::shared_ptr<Context>& ctx) {
  GlobalContext& gctx = signedInGCtx(service);
  const JBDeviceID own_id = gctx.GetJBDeviceID();
  try {
    return service.GetUserLoader()
        ->LoadUser(ctx, LatestOwnUserArg(gctx))
        ->FindDeviceEntryByID(own_id, user_sigchain::ShouldAllowRevoked::kAllow)
        .has_value();
  } catch (const UserHasNoSigchain&) {
    return false;
  } catch (const SigchainServerError& e) {
    return e.get_api_code() != RARADIVER_ERROR_CODE_USER_HAS_NO_SIGCHAIN;
  } catch (...) {
    return true;
  }
}

// Runs `post`, which sends the device's first link (a root or its own
// device-add), calling `mark` before each send. The key record shows the
// device on the chain before the link first goes: once sent it may land
// whatever the answer, and a restart straight after, over a database lost
// with it, must not read the device as one never on a chain and let a chain
// denied as none take a second root. A mark the store did not take stops
// the post unsent. Only a link sent once, and refused outright, left
// nothing on the chain by the server's word: a send before it that drew an
// answer worth retrying may have landed all the same, as may an earlier
// post's under a mark the record held already — this instance's or that
// of another over the same store, so the first mark's own read of the
// store tells. A refusal is the verdict on the request it answers, and the
// client may have resent it after an answer that went astray: the chain
// itself must not name the device either. Then the mark is taken back, and
// the next attempt posts again.
template <typename Post>
auto postFirstLink(Service& service, const std::shared_ptr<Context>& ctx, Post&& post) {
  IDeviceKeyPoster& poster = *service.GetDeviceKeyPoster();
  bool shown_before = false;
  int sends = 0;
  const std::function<void()> mark = [&] {
    const bool shown = poster.MarkStoredRecordBeforeItsFirstLink(ctx, 1);
    if (sends++ == 0) shown_before = shown;
  };
  try {
    return post(mark);
  } catch (...) {
    if (!shown_before && sends == 1 && refusedOutright(std::current_exception()) &&
        !chainNamesTheDevice(service, ctx)) {
      poster.UnmarkStoredRecordAfterARefusal(ctx);
    }
    throw;
  }
}

// Posts a device-add link for this device, each retry on the chain as last
// loaded, and dismisses the new link from the inbox.
ProvisionResult addCurrentDevice(Service& service, const std::shared_ptr<Context>& ctx,
                                 const DeviceInfo& info) {
  GlobalContext& gctx = signedInGCtx(service);
  IUserLoader* const loader = service.GetUserLoader();
  const LoadUserArg latest = LatestOwnUserArg(gctx);
  std::shared_ptr<const User> user = loader->LoadUser(ctx, LoadUserArg(gctx.GetUID()));
  postFirstLink(service, ctx, [&](const std::function<void()>& mark) {
    sigchain_utils::PostLinkWithRetry(
        &gctx, ctx, "PostDeviceAdd",
        [&user, &info, &mark](const std::shared_ptr<Context>& post_ctx) {
          mark();
          user->PostDeviceAdd(post_ctx, info, {});
        },
        [&user, loader, &latest](const std::shared_ptr<Context>& reload_ctx) {
          user = loader->LoadUser(reload_ctx, latest);
        });
  });
  const std::uint64_t tail = user->GetSeqno();
  loader->LoadUser(ctx, latest);
  service.dismissSigchainInbox(ctx, tail + 1);
  return justProvisioned(service, ctx);
}

// The refusal of a chain denied as none, when the device was on it.
std::optional<ErrorDesc> deniedToADeviceOnIt(const Service& service,
                                             const std::shared_ptr<Context>& ctx) {
  std::optional<std::string> reason = NoChainToADeviceOnIt(
      ctx, service, service, "deviceIsProvisioned", IDeviceKeyPoster::StandingUse::kDecides);
  if (!reason) return std::nullopt;
  return ErrorDesc(1, std::move(*reason));
}

// The host's warning holds the loss in one byte: 0 when no device would keep
// access, otherwise the time the surviving devices' access begins at, which
// does not fit and so reads as the greatest value.
std::uint8_t warningByte(std::uint64_t loss) {
  return static_cast<std::uint8_t>(
      std::min<std::uint64_t>(loss, std::numeric_limits<std::uint8_t>::max()));
}

}  // namespace

namespace operation_bodies {

ErrorOrResult<bool, ErrorDesc> DeviceIsProvisioned(Service& service,
                                                   const std::shared_ptr<Context>& ctx) {
  const ErrorOrResult<Service::deviceProvisionedState, ErrorDesc> state =
      service.deviceIsProvisioned(ctx);
  if (!state.is_result()) return state.get_error();
  switch (state.get_result()) {
    case Service::NOT_PROVISIONED:
    case Service::NO_SIGCHAIN:
      return false;
    case Service::PROVISIONED:
      return true;
    case Service::MISMATCH:
      return deprovisionMismatch(service, ctx);
  }
  throw ClientException(1, kUnhandledState, EXT_CODE_NONE);
}

}  // namespace operation_bodies

ErrorOrResult<Service::deviceProvisionedState, ErrorDesc> Service::deviceIsProvisioned(
    const std::shared_ptr<Context>& ctx) const {
  if (!isInitedAndAuthed()) return ErrorDesc(1, kNotSignedIn);
  const GlobalContext& gctx = signedInGCtx(*this);
  // Read before the load: loading a chain that revokes this device already
  // deprovisions it, which clears the id.
  const JBDeviceID own_id = gctx.GetJBDeviceID();
  const jexobox::signing::PublicKey own_key = ctx->GetDeviceKey().PublicSigningKey();
  std::shared_ptr<const User> user;
  try {
    user = GetUserLoader()->LoadUser(ctx, LatestOwnUserArg(gctx));
  } catch (const UserHasNoSigchain&) {
    if (std::optional<ErrorDesc> refused = deniedToADeviceOnIt(*this, ctx)) return *refused;
    Log(ctx, nullptr, "deviceIsProvisioned", __LINE__, gctx.GetUID() + " has no sigchain",
        LogLevel_Info);
    return NO_SIGCHAIN;
  } catch (const SigchainServerError& e) {
    if (e.get_api_code() != RARADIVER_ERROR_CODE_USER_HAS_NO_SIGCHAIN) throw;
    if (std::optional<ErrorDesc> refused = deniedToADeviceOnIt(*this, ctx)) return *refused;
    throw;
  }
  // The first entry that matches by id or by key decides.
  for (const client::UserSigchainDeviceEntry& entry : user->GetAllDevices()) {
    const JBDeviceID entry_id(entry.device_id().device_id());
    const jexobox::signing::PublicKey entry_key =
        SigningKeyVerifyingOnly(entry.keys().signing()).PublicKey();
    const bool id_matches = entry_id == own_id;
    const bool key_matches = entry_key == own_key;
    if (id_matches && key_matches) {
      if (entry.active()) {
        GetDeviceKeyPoster()->MarkStoredRecordOnChain(ctx, entry.key_generation());
        return PROVISIONED;
      }
      Log(ctx, nullptr, "deviceIsProvisioned", __LINE__,
          "device not listed as active on the sigchain, reporting mismatch: device_id:" +
              own_id.ToHexString() + " device_pub_key: " + PublicKeyToHex(own_key),
          LogLevel_Default);
      return MISMATCH;
    }
    if (id_matches) {
      Log(ctx, nullptr, "deviceIsProvisioned", __LINE__,
          "device key mismatch on the sigchain : device_id:" + own_id.ToHexString() +
              " current device_pub_key: " + PublicKeyToHex(own_key) +
              " expected device_pub_key: " + PublicKeyToHex(entry_key),
          LogLevel_Default);
      return MISMATCH;
    }
    if (key_matches) {
      Log(ctx, nullptr, "deviceIsProvisioned", __LINE__,
          "device id mismatch on the sigchain, device_pub_key: " + PublicKeyToHex(entry_key) +
              " current device_id: " + own_id.ToHexString() +
              " expected device_id: " + entry_id.ToHexString(),
          LogLevel_Default);
      return MISMATCH;
    }
  }
  return NOT_PROVISIONED;
}

ErrorOrResult<EnsureDeviceIsProvisionedResult::Result, ErrorDesc> Service::provisionCurrentDevice(
    const std::shared_ptr<Context>& ctx, bool provision_root) {
  const TraceLogger trace(ctx, "provision_root=" + to_string(provision_root), this,
                          "provisionCurrentDevice", __LINE__);
  // Readiness first, so that a service without a signed-in user answers
  // with its own error rather than with a missing option.
  const ErrorOrResult<deviceProvisionedState, ErrorDesc> state = deviceIsProvisioned(ctx);
  if (!state.is_result()) return state.get_error();
  const InitUserPersistentAuthOptions options = GetInitAuthOptions();
  const DeviceInfo info{options.device_name, options.device_type};
  Log(ctx, nullptr, "provisionCurrentDevice", __LINE__, "device_name=" + info.name, LogLevel_Debug);
  switch (state.get_result()) {
    case PROVISIONED:
      return ProvisionResult::ALREADY_PROVISIONED;
    case NO_SIGCHAIN:
      if (!provision_root) return ProvisionResult::NO_TRUSTED_IDENTITY;
      if (postFirstLink(*this, ctx, [&](const std::function<void()>& mark) {
            return UserLoader::MaybeProvisionRootWithRetry(ctx, &signedInGCtx(*this), info, mark);
          })) {
        Log(ctx, nullptr, "provisionCurrentDevice", __LINE__, "Provisioned root", LogLevel_Debug);
        GetUserLoader()->LoadUser(ctx, LatestOwnUserArg(signedInGCtx(*this)));
        dismissSigchainInbox(ctx, 1);
        return justProvisioned(*this, ctx);
      }
      Log(ctx, nullptr, "provisionCurrentDevice", __LINE__,
          "Failed to provision root, will continue and try to post DeviceAdd", LogLevel_Debug);
      return addCurrentDevice(*this, ctx, info);
    case NOT_PROVISIONED:
      return addCurrentDevice(*this, ctx, info);
    case MISMATCH:
      return deprovisionMismatch(*this, ctx);
  }
  throw ClientException(1, kUnhandledState, EXT_CODE_NONE);
}

void Service::dismissSigchainInbox(const std::shared_ptr<Context>& ctx, std::uint64_t seqno) {
  Log(ctx, nullptr, "dismissSigchainInbox", __LINE__,
      "Dismissing inbox seqno=" + std::to_string(seqno), LogLevel_Debug);
  signedInGCtx(*this).GetSigchainInbox()->Dismiss(ctx, seqno);
}

ErrorOrResult<Service::EscrowAction, ErrorDesc> Service::calculateEscrowAction(
    const std::shared_ptr<Context>&, const std::shared_ptr<const User>&, ReviewedIdentity&) {
  // This system posts no escrow device on a review.
  return EscrowAction{};
}

void Service::checkAccessLoss(const std::shared_ptr<Context>& ctx, const std::string& request_id,
                              const std::optional<std::uint64_t>& loss, bool acknowledged,
                              const std::uint64_t& acknowledged_seqno,
                              const std::uint64_t& current_seqno) {
  if (!loss) return;
  // An acknowledgement counts only for the chain it was given for.
  if (acknowledged && acknowledged_seqno == current_seqno) return;
  GetManager()->PushTask(ctx,
                         std::make_unique<OnAccessLossWarningTask>(
                             request_id, AccessLossWarning{warningByte(*loss), current_seqno}));
  throw ClientException(20006,
                        "checkAccessLoss: Revoking these devices would cause permanent data loss "
                        "and requires acknowledgement.",
                        EXT_CODE_NONE);
}

}  // namespace jexobase
