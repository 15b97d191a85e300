#include "service/user_info.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "api/device_type.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/log_level.h"
#include "core/raradiver_error_code.h"
#include "core/sigchain_server_error.h"
#include "raradiver/i_raradiver_client.h"
#include "raradiver/v1/raradiver_p2.pb.h"
#include "runtime/global_context.h"
#include "service/no_chain_to_a_device_on_it.h"
#include "service/own_user.h"
#include "sigchain/designated_escrow_admin.h"
#include "sigchain/i_user_loader.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user.h"
#include "util/user_has_no_sigchain.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/signing_key_verifying_only.h"

namespace jexobase {
namespace {

// The key server's phone numbers and extension, unverified and untimed. An
// extension counts only with its id.
void appendPhoneNumbers(const raradiver::v1::GetUserContactInfoResponse& info,
                        IdentityAndDevices& out) {
  out.phone_numbers.reserve(out.phone_numbers.size() + info.phone_numbers_size());
  for (const raradiver::v1::PhoneNumber& number : info.phone_numbers()) {
    IdentityPhoneNumber item;
    item.value = number.number();
    out.phone_numbers.push_back(std::move(item));
  }
  if (info.extension_id().id().empty()) return;
  IdentityPhoneExtension extension;
  extension.number = std::to_string(info.extension_number().number());
  extension.extension_id = info.extension_id().id();
  out.extensions.push_back(std::move(extension));
}

// Whether the chain entry is this device: its id, and its current key as the
// request context carries it (read only for an entry with this id).
bool isThisDevice(const std::shared_ptr<Context>& ctx, const JBDeviceID& own_id,
                  const client::UserSigchainDeviceEntry& entry) {
  if (JBDeviceID(entry.device_id().device_id()) != own_id) return false;
  return SigningKeyVerifyingOnly(entry.keys().signing()).PublicKey() ==
         ctx->GetDeviceKey().PublicSigningKey();
}

}  // namespace

void UserInfo::refuseNoChainToADeviceOnIt(const std::shared_ptr<Context>& ctx) const {
  // Answered "no chain", the host goes on to provision the device.
  RefuseNoChainToADeviceOnIt(ctx, *this, *this, "LoadIdentityAndDevices",
                             IDeviceKeyPoster::StandingUse::kDecides);
}

UserInfo::UserInfo(GlobalContext* gctx)
    : Contextified(gctx), LabelingLogger(Contextified::GetLog(), "UserInfo") {}

UserInfo::~UserInfo() = default;

IdentityAndDevices UserInfo::LoadIdentityAndDevices(const std::shared_ptr<Context>& ctx) const {
  IdentityAndDevices out;
  const LoadUserArg arg = LatestOwnUserArg(*GCtx());
  std::shared_ptr<const User> user;
  try {
    user = GetUserLoader()->LoadUser(ctx, arg);
  } catch (const UserHasNoSigchain&) {
    refuseNoChainToADeviceOnIt(ctx);
    Log(ctx, nullptr, "LoadIdentityAndDevices", __LINE__, "no sigchain", LogLevel_Info);
    const InitUserPersistentAuthOptions options = GetInitAuthOptions();
    out.current_device_name = options.device_name;
    out.current_device_type = options.device_type;
    loadFromKeyserverWhenNotProvisioned(ctx, out);
    return out;
  } catch (const SigchainServerError& e) {
    if (e.get_api_code() == RARADIVER_ERROR_CODE_USER_HAS_NO_SIGCHAIN) {
      refuseNoChainToADeviceOnIt(ctx);
    }
    throw;
  }
  Log(ctx, nullptr, "LoadIdentityAndDevices", __LINE__, user->ToDebugString(ctx), LogLevel_Debug);
  loadIdentityFromSigchain(ctx, *user, out);
  loadPhoneNumbersFromKeyserver(ctx, out);
  const std::optional<DesignatedEscrowAdminInfo> admin =
      LoadDesignatedEscrowAdmin(ctx, GCtx(), *user, arg);
  if (admin) {
    out.escrow_admin = static_cast<const BasicEscrowAdminInfo&>(*admin);
    out.escrow_admin_mismatch = !user->MatchesDesignatedEscrowAdmin(*admin);
  }
  return out;
}

void UserInfo::loadIdentityFromSigchain(const std::shared_ptr<Context>& ctx, const User& user,
                                        IdentityAndDevices& out) const {
  out.seqno = user.GetSeqno();
  out.lockdown_enabled = user.IsLockdownEnabled();
  // A device deprovisioned by the load itself has no id any more and is
  // listed with the others.
  const JBDeviceID own_id = GCtx()->GetJBDeviceIDAllowEmpty();
  for (const client::UserSigchainDeviceEntry& entry : user.GetAllDevices()) {
    if (entry.active() &&
        entry.device_type().enum_value() == static_cast<int64_t>(DeviceType::BACKUP_KEY)) {
      out.has_backup_key = true;
    }
    if (entry.active() && isThisDevice(ctx, own_id, entry)) {
      out.current_device = user.ToBasicUserDeviceInfo(ctx, entry);
      out.current_device_name = out.current_device.name;
      out.current_device_type = out.current_device.type;
      out.has_current_device = true;
      continue;
    }
    out.devices.push_back(user.ToBasicUserDeviceInfo(ctx, entry));
  }
  formatSigchainUserEmails(ctx, user.HistoricalEmailDetails(), out);
  formatSigchainADNs(ctx, user.GetHistoricalAdnDetails(), out);
  if (user.KnownAccountID() && !user.GetAccountID().empty()) {
    out.account.value = user.GetAccountID();
    out.account.from_chain = true;
    const client::LocalAccountMemberDetails member = user.AccountMemberDetails();
    const std::uint64_t seqno = member.user_seqno().seqno();
    if (seqno >= 2) {
      out.account.since = member.time().time();
      out.account.unreviewed = GCtx()->GetSigchainInbox()->GetMaxSeqnoDismissed(ctx) < seqno;
    }
  }
  out.fingerprint = user.Fingerprint();
}

void UserInfo::formatSigchainUserEmails(const std::shared_ptr<Context>& ctx,
                                        const std::vector<client::LocalEmailDetails>& history,
                                        IdentityAndDevices& out) const {
  const std::uint64_t dismissed = GCtx()->GetSigchainInbox()->GetMaxSeqnoDismissed(ctx);
  std::optional<IdentityEmail> pending;
  bool missing = false;
  for (const client::LocalEmailDetails& record : history) {
    const std::int64_t time = record.time().time();
    if (pending) {
      pending->until = time;
      out.email_history.push_back(std::move(*pending));
      pending.reset();
    }
    if (!record.has_email_details()) {
      missing = true;
      continue;
    }
    const std::uint64_t seqno = record.user_seqno().seqno();
    IdentityEmail item;
    item.value = record.email_details().email();
    item.from_chain = true;
    // The root's address is the user's from the start.
    item.since = seqno >= 2 ? time : 0;
    item.unreviewed = dismissed < seqno;
    pending = std::move(item);
  }
  std::reverse(out.email_history.begin(), out.email_history.end());
  if (pending) out.emails.push_back(std::move(*pending));
  if (missing) {
    Log(ctx, nullptr, "formatSigchainUserEmails", __LINE__,
        "Some emails have missing preimages, email history will be incomplete", LogLevel_Error);
  }
}

void UserInfo::formatSigchainADNs(
    const std::shared_ptr<Context>& ctx,
    const std::vector<client::LocalADNDetailsForAccountChain>& history,
    IdentityAndDevices& out) const {
  std::optional<IdentityADN> pending;
  bool missing = false;
  bool first = true;
  for (const client::LocalADNDetailsForAccountChain& record : history) {
    // The account's root records "no domain yet": not a value of its own.
    if (record.account_seqno().seqno() == 1 && record.has_adn_details() &&
        record.adn_details().adn().domain().empty()) {
      continue;
    }
    const std::int64_t time = record.time().time();
    if (pending) {
      pending->until = time;
      out.adn_history.push_back(std::move(*pending));
      pending.reset();
    }
    if (!record.has_adn_details()) {
      missing = true;
      first = false;
      continue;
    }
    const std::string& domain = record.adn_details().adn().domain();
    if (!domain.empty()) {
      IdentityADN item;
      item.value = domain;
      item.from_chain = true;
      item.since = first ? 0 : time;
      pending = std::move(item);
    }
    first = false;
  }
  std::reverse(out.adn_history.begin(), out.adn_history.end());
  if (pending) {
    out.adn = std::move(*pending);
  } else {
    out.adn = IdentityADN{};
    out.adn.from_chain = true;
  }
  if (missing) {
    Log(ctx, nullptr, "formatSigchainADNs", __LINE__,
        "Some ADNs do not have preimages, the ADN history will be incomplete", LogLevel_Debug);
  }
}

void UserInfo::loadPhoneNumbersFromKeyserver(const std::shared_ptr<Context>& ctx,
                                             IdentityAndDevices& out) const {
  appendPhoneNumbers(GetJBClient()->GetUserContactInfo(ctx, GCtx()->GetUID()), out);
}

void UserInfo::loadFromKeyserverWhenNotProvisioned(const std::shared_ptr<Context>& ctx,
                                                   IdentityAndDevices& out) const {
  const raradiver::v1::GetUserContactInfoResponse info =
      GetJBClient()->GetUserContactInfo(ctx, GCtx()->GetUID());
  for (const raradiver::v1::EmailAddress& email : info.emails()) {
    IdentityEmail item;
    item.value = email.email();
    out.emails.push_back(std::move(item));
  }
  appendPhoneNumbers(info, out);
  out.account.value = info.account_id().id();
  out.adn.value = info.adn().domain();
}

}  // namespace jexobase
