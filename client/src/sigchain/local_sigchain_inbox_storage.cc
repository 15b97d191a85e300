#include "sigchain/local_sigchain_inbox_storage.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/exception_to_error_desc.h"
#include "core/hex.h"
#include "core/link_type.h"
#include "core/proto_at.h"
#include "core/proto_parse.h"
#include "core/proto_serialize.h"
#include "core/protobuf_parse_exception.h"
#include "core/require_main_thread.h"
#include "core/require_worker_thread.h"
#include "core/trace_logger.h"
#include "raradiver/v1/user_links.pb.h"
#include "runtime/global_context.h"
#include "runtime/localstorage/kv_store_key_prefixes.h"
#include "sigchain/i_sigchain_inbox_notification_handler.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user.h"
#include "sigchain/user_sigchain_state.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {
namespace {

namespace v1 = raradiver::v1;
using Item = client::SigchainInboxItem;
using sigchain_inbox::HandlerType;

constexpr auto kExtInboxState = static_cast<InternalErrorExtendedCode>(124);
constexpr auto kExtNone = static_cast<InternalErrorExtendedCode>(0);
constexpr int64_t kBackupKeyDeviceType = 5;

[[noreturn]] void throwStateError(const std::string& op, const std::string& detail) {
  throw ClientException(1, op + ": " + detail, kExtInboxState);
}

// Whether `kid` is exactly this device's public signing key.
bool isThisDevice(const std::shared_ptr<Context>& ctx, const v1::KID& kid) {
  const jexobox::signing::PublicKey own = ctx->GetDeviceKey().PublicSigningKey();
  return kid.key_bytes() == std::string(own.begin(), own.end());
}

Item makeItem(std::uint64_t seqno, Item::ItemType type) {
  Item item;
  item.mutable_seqno()->set_seqno(seqno);
  item.set_item_type(type);
  return item;
}

// An e-mail or account change, whose details the chain state must hold at
// the link's own seqno.
Item& addChangeItem(client::SigchainInbox& inbox, std::uint64_t seqno, Item::ItemType type,
                    std::uint64_t details_seqno, const std::string& what, const v1::UTCTime& time) {
  if (details_seqno != seqno) {
    throw ClientException(20004,
                          "Cannot notify sigchain inbox about " + what +
                              " change without preimage: " + std::to_string(details_seqno) +
                              " != " + std::to_string(seqno),
                          kExtNone);
  }
  Item& item = *inbox.add_identity_change_inbox();
  item = makeItem(seqno, type);
  *item.mutable_time() = time;
  return item;
}

// No link has seqno 0: a review placed there waits for the chain's seqno.
constexpr std::uint64_t kSeqnoNotYetKnown = 0;

// A record that no longer parses may have held a review this device still
// owes, and an empty inbox would open every gate a review closes: it loads
// as a review needed, so that keys, backup keys and lockdown wait for a new
// review.
client::SigchainInbox inboxOwingAReview() {
  client::SigchainInbox inbox;
  *inbox.add_identity_change_inbox() = makeItem(kSeqnoNotYetKnown, Item::REVIEWNEEDED);
  return inbox;
}

// Keeps every review the inbox owes within reach of a dismissal, so that
// the seqno a host is told, before a flush or after it, is one its
// dismissal clears. Each writer adds an item only at a seqno it has seen, yet
// another writer, or damage, may leave an item beyond the seqno seen or a
// dismissal floor at or above what is owed: no dismissal would ever reach
// them, and the gates they close would stay closed for good. Such an item
// comes down to the seqno seen, and the floor drops below the first item
// owed. A review owed at seqno 0 (since an unreadable record) waits at the
// seqno seen or, with nothing seen, at the chain's seqno (`current`) once a
// flush knows it, seen from then on. An item within what was seen stays
// where it is: it may stand for a link a later load observed, which this
// chain's review has not shown. Runs on every load and every flush, before
// anything is told.
void keepOwedWithinReach(client::SigchainInbox& inbox, std::uint64_t current) {
  const std::uint64_t seen = inbox.max_seqno_seen().seqno();
  const std::uint64_t owed_at = seen != kSeqnoNotYetKnown ? seen : current;
  std::optional<std::uint64_t> first_owed;
  for (Item& item : *inbox.mutable_identity_change_inbox()) {
    std::uint64_t seqno = std::min(item.seqno().seqno(), seen);
    if (seqno == kSeqnoNotYetKnown) seqno = owed_at;
    item.mutable_seqno()->set_seqno(seqno);
    if (seqno != kSeqnoNotYetKnown) first_owed = std::min(first_owed.value_or(seqno), seqno);
  }
  if (!first_owed) return;
  if (seen < *first_owed) inbox.mutable_max_seqno_seen()->set_seqno(*first_owed);
  if (inbox.max_seqno_dismissed().seqno() >= *first_owed) {
    inbox.mutable_max_seqno_dismissed()->set_seqno(*first_owed - 1);
  }
}

bool isIdentityChange(const Item& item) {
  return item.item_type() == Item::EMAIL || item.item_type() == Item::ACCOUNT ||
         item.item_type() == Item::REVIEWNEEDED;
}

// Marks the handler told the new key and approval up to the seqno seen, and
// returns the seqno it was told up to before.
std::uint64_t markTold(client::SigchainInbox& inbox, HandlerType type) {
  v1::Seqno& mark = (*inbox.mutable_handler_seqno_notified())[static_cast<std::uint32_t>(type)];
  const std::uint64_t told = mark.seqno();
  mark.set_seqno(inbox.max_seqno_seen().seqno());
  return told;
}

}  // namespace

LocalSigchainInboxStorage::LocalSigchainInboxStorage(GlobalContext* gctx)
    : Contextified(gctx), LabelingLogger(Contextified::GetLog(), "LSIS"), permanent_(gctx) {}

LocalSigchainInboxStorage::~LocalSigchainInboxStorage() = default;

std::string LocalSigchainInboxStorage::storage_key() const {
  return SigchainInboxKeyPrefix + static_cast<const std::string&>(GCtx()->GetUID()) + "-" +
         static_cast<const std::string&>(GCtx()->GetJBDeviceID());
}

void LocalSigchainInboxStorage::initLocked(const std::shared_ptr<Context>& ctx) {
  if (loaded_) return;
  std::vector<uint8_t> value;
  if (!permanent_.Get(ctx, storage_key(), &value)) {
    Log(ctx, nullptr, __func__, __LINE__, "unable to fetch inbox from storage, starting fresh",
        LogLevel_Debug);
  }
  const std::string bytes(value.begin(), value.end());
  client::SigchainInbox inbox;
  try {
    inbox = protoParseFromString<client::SigchainInbox>(bytes);
  } catch (const ProtobufParseException& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        "unable to parse inbox: " + hexEncodeUnchecked(bytes) + " : " + e.get_error_msg() +
            " a review is needed",
        LogLevel_Debug);
    inbox = inboxOwingAReview();
  }
  // What this device saw of its chain is never beyond the chain as it
  // verified and stored it: a record that says otherwise (damage, another
  // writer) would pass over the links at those seqnos once they are on the
  // chain, a device added there with them. The stored chain is the floor
  // instead, and those links are observed when they arrive. Compared here,
  // with the stored user, and not at a flush: a load stores the user before
  // it shows the inbox its links, the own user's loads run one at a time
  // and none is accepted below the stored tail, so an honest record never
  // saw beyond the stored chain; a flush, though, may come with a user older
  // than what a load beside it has shown. With no readable user stored the
  // comparison waits for the first batch of links (see ObserveLinks).
  const std::optional<std::uint64_t> chain = storedChainSeqno(ctx);
  if (chain) holdToChainLocked(inbox, *chain);
  floor_unchecked_ = !chain;
  keepOwedWithinReach(inbox, kSeqnoNotYetKnown);
  inbox_ = std::move(inbox);
  loaded_ = true;
}

std::optional<std::uint64_t> LocalSigchainInboxStorage::storedChainSeqno(
    const std::shared_ptr<Context>& ctx) const {
  const UserID uid = GCtx()->GetUID();
  v1::UserID id;
  id.set_uid(uid);
  user_sigchain::State state(id, true);
  if (!SigchainStorage(GCtx()).FetchUser(ctx, uid, &state)) return std::nullopt;
  if (state.GetState().user_id().uid() != uid || state.GetSeqno() == 0) return std::nullopt;
  return state.GetSeqno();
}

// The stored value is the bare message: unlike the chain records it has no
// schema byte in front.
void LocalSigchainInboxStorage::saveLocked(const std::shared_ptr<Context>& ctx,
                                           const client::SigchainInbox& inbox) const {
  const std::string bytes = protoSerializeToString(inbox);
  permanent_.Set(ctx, storage_key(), std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// The inbox in memory takes a change only once its record holds it: a
// write that fails (and throws to the caller) leaves every gate as the
// record has it, in this process too, and no later save (a flush, an escrow
// change, the shutdown) can store a change its caller was told had failed.
void LocalSigchainInboxStorage::commitLocked(const std::shared_ptr<Context>& ctx,
                                             client::SigchainInbox next) {
  saveLocked(ctx, next);
  inbox_ = std::move(next);
}

void LocalSigchainInboxStorage::ObserveLinks(const std::shared_ptr<Context>& ctx,
                                             const LinkBatch& links) {
  const TraceLogger trace(ctx, __func__, this, __func__, __LINE__);
  const std::lock_guard<std::mutex> lock(mutex_);
  initLocked(ctx);
  // Worked on one copy for the whole batch and saved once: a link that throws
  // part-way changes nothing, so that observing the batch again after the
  // failed load adds no second item, and a long answer costs one write, not
  // one per link.
  client::SigchainInbox next = inbox_;
  const std::uint64_t seen = next.max_seqno_seen().seqno();
  // A record loaded with no readable user beside it is held to the chain
  // here, once: the loader stores the user it verified before it shows the
  // inbox that answer's links, so the stored chain now holds every link of
  // this batch and is the chain this device verified; an honest record saw
  // no further. Only a seen seqno beyond it comes down: the links below it
  // stay dealt with, so no review is raised twice and none dismissed comes
  // back.
  std::optional<std::uint64_t> chain;
  if (floor_unchecked_) chain = storedChainSeqno(ctx);
  const bool held = chain && holdToChainLocked(next, *chain);
  links([&](const v1::LinkGeneric& link, const user_sigchain::State& state) {
    const std::uint64_t seqno = state.GetSeqno();
    if (seqno <= next.max_seqno_seen().seqno()) return;
    applyLink(ctx, next, link, state);
    next.mutable_max_seqno_seen()->set_seqno(seqno);
  });
  if (held || next.max_seqno_seen().seqno() != seen) commitLocked(ctx, std::move(next));
  if (chain) floor_unchecked_ = false;
}

bool LocalSigchainInboxStorage::holdToChainLocked(client::SigchainInbox& inbox,
                                                  std::uint64_t chain) {
  bool lowered = false;
  if (inbox.max_seqno_seen().seqno() > chain) {
    inbox.mutable_max_seqno_seen()->set_seqno(chain);
    lowered = true;
  }
  for (auto& [type, mark] : *inbox.mutable_handler_seqno_notified()) {
    if (mark.seqno() <= chain) continue;
    mark.set_seqno(chain);
    lowered = true;
  }
  for (auto& [type, mark] : identity_marks_) mark = std::min(mark, chain);
  return lowered;
}

void LocalSigchainInboxStorage::applyLink(const std::shared_ptr<Context>& ctx,
                                          client::SigchainInbox& inbox, const v1::LinkGeneric& link,
                                          const user_sigchain::State& state) const {
  const std::uint64_t seqno = state.GetSeqno();
  const int64_t type = link.outer().type().enum_value();
  const v1::UTCTime time = link.untrusted_ctime();
  switch (static_cast<LinkType>(type)) {
    case LinkType::USER_ROOT:
    case LinkType::USER_DEVICE_REVOKE:
    case LinkType::USER_DEVICE_ROTATE:
    case LinkType::USER_PER_USER_KEY_ROTATE:
      setPUKInbox(ctx, inbox, state);
      return;
    case LinkType::USER_DEVICE_ADD: {
      const auto inner = protoParseFromString<v1::InnerLinkDeviceAdd>(link.inner());
      setPUKInbox(ctx, inbox, state);
      addDeviceReviewInbox(inbox, seqno);
      updateApprovalClass(inbox, state);
      if (isThisDevice(ctx, inner.base().kid())) clearItems(ctx, inbox, seqno);
      return;
    }
    case LinkType::USER_DEVICE_APPROVE: {
      const auto inner = protoParseFromString<v1::InnerLinkDeviceApprove>(link.inner());
      setPUKInbox(ctx, inbox, state);
      maybeSetDeviceApproveInbox(inbox, state, inner.base().kid());
      if (isThisDevice(ctx, inner.base().kid())) clearItems(ctx, inbox, seqno);
      return;
    }
    case LinkType::USER_DEVICE_ADD_AND_APPROVE: {
      const auto inner = protoParseFromString<v1::InnerLinkDeviceAddAndApprove>(link.inner());
      setPUKInbox(ctx, inbox, state);
      addDeviceReviewInbox(inbox, seqno);
      maybeSetDeviceApproveInbox(inbox, state, inner.base().kid());
      // Made here, or adding this device: either way this device has dealt
      // with what was pending before.
      if (isThisDevice(ctx, inner.base().kid()) || isThisDevice(ctx, inner.key_bag().signing())) {
        clearItems(ctx, inbox, seqno);
      }
      return;
    }
    case LinkType::USER_EMAIL_CHANGE: {
      const client::LocalEmailDetails details = state.get_email_details();
      addChangeItem(inbox, seqno, Item::EMAIL, details.user_seqno().seqno(), "email", time)
          .mutable_email()
          ->set_email(details.email_details().email());
      return;
    }
    case LinkType::USER_ACCOUNT_CHANGE: {
      const client::LocalAccountMemberDetails& details = state.get_account_member_details();
      *addChangeItem(inbox, seqno, Item::ACCOUNT, details.user_seqno().seqno(), "account", time)
           .mutable_account() = details.account_member_details().account_id();
      return;
    }
    case LinkType::USER_DEVICE_RENAME:
    case LinkType::USER_SET_LOCKDOWN:
      return;
    default:
      Log(ctx, nullptr, "ObserveLink", __LINE__,
          "Observed unknown link type: " + std::to_string(type), LogLevel_Debug);
      return;
  }
}

// The new key's seqno, with the keys of the state just appended: a handler
// that registers before the next flush must not hear of the previous
// generation's keys.
void LocalSigchainInboxStorage::setPUKInbox(const std::shared_ptr<Context>& ctx,
                                            client::SigchainInbox& inbox,
                                            const user_sigchain::State& state) const {
  Item& puk = *inbox.mutable_puk_inbox();
  puk.mutable_seqno()->set_seqno(state.GetSeqno());
  puk.set_item_type(Item::NEW_PUK);
  try {
    // Read from the state in place: a copy of it for each link would cost
    // work quadratic in the length of the answer.
    *puk.mutable_user_keys() = User::ToUserKeysAtSeqno(state);
  } catch (const ClientException& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        "Unable to prepare PUK rotation notify: " + std::string(e.what()), LogLevel_Warning);
    puk.clear_user_keys();
  }
}

void LocalSigchainInboxStorage::addDeviceReviewInbox(client::SigchainInbox& inbox,
                                                     std::uint64_t seqno) {
  *inbox.add_identity_change_inbox() = makeItem(seqno, Item::REVIEWNEEDED);
}

void LocalSigchainInboxStorage::clearItems(const std::shared_ptr<Context>& ctx,
                                           client::SigchainInbox& inbox,
                                           std::uint64_t seqno) const {
  Log(ctx, nullptr, "ObserveLink", __LINE__,
      "clearing inbox state, processed previous approval @" + std::to_string(seqno),
      LogLevel_Debug);
  inbox.clear_identity_change_inbox();
}

// True when this device's approval class dropped below the one last read;
// the class is recorded either way. A device not on the chain changes
// nothing.
bool LocalSigchainInboxStorage::updateApprovalClass(client::SigchainInbox& inbox,
                                                    const user_sigchain::State& state) const {
  v1::DeviceID own;
  own.set_device_id(GCtx()->GetJBDeviceID());
  std::uint64_t approval_class = 0;
  try {
    approval_class = state.approval_class(own);
  } catch (const ClientException&) {
    return false;
  }
  const bool dropped = approval_class < inbox.last_approval_class().seqno();
  inbox.mutable_last_approval_class()->set_seqno(approval_class);
  return dropped;
}

void LocalSigchainInboxStorage::maybeSetDeviceApproveInbox(client::SigchainInbox& inbox,
                                                           const user_sigchain::State& state,
                                                           const v1::KID& kid) const {
  if (!updateApprovalClass(inbox, state)) return;
  const client::UserSigchainDeviceEntry approver =
      state.find_device_by_signing_kid(kid, user_sigchain::ShouldAllowRevoked::kAllow).second;
  Item approval = makeItem(state.GetSeqno(), Item::DEVICE_APPROVED);
  *approval.mutable_approved_by() = approver.device_id();
  approval.set_approved_by_backup_key(approver.device_type().enum_value() == kBackupKeyDeviceType);
  *inbox.mutable_approval_inbox() = std::move(approval);
}

const Item* LocalSigchainInboxStorage::findIdentityChangeItem(std::uint64_t above) const {
  for (const Item& item : inbox_.identity_change_inbox()) {
    if (item.seqno().seqno() > above && isIdentityChange(item)) return &item;
  }
  return nullptr;
}

void LocalSigchainInboxStorage::notifyHandler(const std::shared_ptr<Context>& ctx, HandlerType type,
                                              sigchain_inbox::INotificationHandler* handler,
                                              std::uint64_t told) {
  if (inbox_.puk_inbox().seqno().seqno() > told) {
    handler->OnSigchainInboxNewPUK(ctx, inbox_.puk_inbox().user_keys());
  }
  if (inbox_.approval_inbox().seqno().seqno() > told) {
    handler->OnSigchainInboxDeviceApproved(ctx, inbox_.approval_inbox().seqno().seqno(),
                                           inbox_.approval_inbox().approved_by_backup_key());
  }
  tellIdentityChange(ctx, type, handler, identity_marks_[type]);

  if (!inbox_.has_escrow_inbox()) return;
  const auto mark = escrow_marks_.find(type);
  const client::EscrowInboxState told_escrow =
      mark == escrow_marks_.end() ? client::EscrowInboxState() : mark->second;
  if (WoofDigest(told_escrow) != WoofDigest(inbox_.escrow_inbox())) {
    handler->OnSigchainInboxRequestEscrowConsent(ctx);
    escrow_marks_[type] = inbox_.escrow_inbox();
  }
}

void LocalSigchainInboxStorage::tellIdentityChange(const std::shared_ptr<Context>& ctx,
                                                   HandlerType type,
                                                   sigchain_inbox::INotificationHandler* handler,
                                                   std::uint64_t above) {
  if (const Item* item = findIdentityChangeItem(above)) {
    handler->OnSigchainIdentityOrDeviceChanged(ctx, item->seqno().seqno());
  }
  identity_marks_[type] = inbox_.max_seqno_seen().seqno();
}

void LocalSigchainInboxStorage::preparePUKRotateNotification(const std::shared_ptr<Context>& ctx,
                                                             client::SigchainInbox& inbox,
                                                             const User& user) const {
  try {
    *inbox.mutable_puk_inbox()->mutable_user_keys() = user.ToUserKeysAtSeqno();
  } catch (const ClientException& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        "Unable to prepare PUK rotation notify: " + std::string(e.what()), LogLevel_Warning);
    inbox.clear_puk_inbox();
  }
}

void LocalSigchainInboxStorage::FlushNotifications(const std::shared_ptr<Context>& ctx,
                                                   const User& user) {
  const TraceLogger trace(ctx, __func__, this, __func__, __LINE__);
  const std::lock_guard<std::mutex> lock(mutex_);
  initLocked(ctx);
  // Made on a copy and committed before anything is told: a flush whose
  // write fails leaves the inbox as its record holds it, and each handler
  // is told only what the record says it was told.
  client::SigchainInbox next = inbox_;
  // A device that is not an active device of the user has nothing to review.
  if (!user.FindDeviceEntryByID(GCtx()->GetJBDeviceID(), user_sigchain::ShouldAllowRevoked::kRefuse)
           .has_value()) {
    next.clear_identity_change_inbox();
  }
  keepOwedWithinReach(next, user.GetSeqno());
  preparePUKRotateNotification(ctx, next, user);
  std::map<HandlerType, std::uint64_t> told;
  for (const auto& entry : handlers_) told[entry.first] = markTold(next, entry.first);
  commitLocked(ctx, std::move(next));
  for (const auto& [type, handler] : handlers_) notifyHandler(ctx, type, handler, told[type]);
}

void LocalSigchainInboxStorage::Dismiss(const std::shared_ptr<Context>& ctx, std::uint64_t seqno) {
  const TraceLogger trace(ctx, "@seqno=" + std::to_string(seqno), this, __func__, __LINE__);
  const std::lock_guard<std::mutex> lock(mutex_);
  initLocked(ctx);
  const std::uint64_t seen = inbox_.max_seqno_seen().seqno();
  if (seen < seqno) {
    throwStateError(__func__, "Trying to dismiss inbox up to seqno: " + std::to_string(seqno) +
                                  ", but max seqno seen is: " + std::to_string(seen));
  }
  const std::uint64_t dismissed = inbox_.max_seqno_dismissed().seqno();
  if (dismissed >= seqno) {
    Log(ctx, nullptr, __func__, __LINE__,
        "max_seqno_dismissed is " + std::to_string(dismissed) + ", nothing to do", LogLevel_Debug);
    return;
  }
  client::SigchainInbox next = inbox_;
  const auto& items = next.identity_change_inbox();
  const int count = items.size();
  Log(ctx, nullptr, __func__, __LINE__, std::to_string(count) + " items in inbox_", LogLevel_Debug);
  // Only the leading run up to the first item above the seqno goes; later
  // items stay even when they are not above it.
  int first_kept = count;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t item_seqno = ProtoAt(items, i, __func__).seqno().seqno();
    if (item_seqno > seqno) {
      Log(ctx, nullptr, __func__, __LINE__,
          "Found inbox with seqno=" + std::to_string(item_seqno) + " at i=" + std::to_string(i),
          LogLevel_Debug);
      first_kept = i;
      break;
    }
  }
  if (first_kept == 0) {
    Log(ctx, nullptr, __func__, __LINE__, "Not erasing anything from inbox_", LogLevel_Debug);
  } else {
    next.mutable_identity_change_inbox()->DeleteSubrange(0, first_kept);
    Log(ctx, nullptr, __func__, __LINE__,
        "Erased " + std::to_string(first_kept) + " items from inbox_", LogLevel_Debug);
  }
  next.mutable_max_seqno_dismissed()->set_seqno(seqno);
  commitLocked(ctx, std::move(next));
  // A review still owed after this one (further on, or out of order behind
  // it) is told at once: the host was told only the first, and the marks
  // would keep the others untold until the next process.
  for (const auto& [type, handler] : handlers_) tellIdentityChange(ctx, type, handler, seqno);
}

void LocalSigchainInboxStorage::ObserveEscrowAdmin(
    const std::shared_ptr<Context>& ctx, const std::optional<client::EscrowInboxState>& escrow) {
  const std::lock_guard<std::mutex> lock(mutex_);
  initLocked(ctx);
  client::SigchainInbox next = inbox_;
  if (escrow.has_value()) {
    *next.mutable_escrow_inbox() = *escrow;
  } else {
    next.clear_escrow_inbox();
  }
  commitLocked(ctx, std::move(next));
}

client::SigchainInbox LocalSigchainInboxStorage::GetInbox(const std::shared_ptr<Context>& ctx) {
  const std::lock_guard<std::mutex> lock(mutex_);
  initLocked(ctx);
  return inbox_;
}

void LocalSigchainInboxStorage::Shutdown(const std::shared_ptr<Context>& ctx) {
  RequireMainThread(*ctx, __func__, __LINE__);
  // On the main thread a line reaches the host at once: a failure is logged
  // after the lock is released.
  std::optional<std::string> failure;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!loaded_) return;
    try {
      saveLocked(ctx, inbox_);
    } catch (...) {
      failure = ExceptionToErrorDesc(__func__, std::current_exception()).printf();
    }
    loaded_ = false;
    shutdown_ = true;
  }
  if (failure) Log(ctx, nullptr, __func__, __LINE__, *failure, LogLevel_Error);
}

void LocalSigchainInboxStorage::RegisterHandler(const std::shared_ptr<Context>& ctx,
                                                sigchain_inbox::INotificationHandler* handler) {
  RequireWorkerThread(*ctx, __func__, __LINE__);
  const TraceLogger trace(ctx, __func__, this, __func__, __LINE__);
  const std::lock_guard<std::mutex> lock(mutex_);
  if (shutdown_) throwStateError(__func__, "shutdown");
  initLocked(ctx);
  const HandlerType type = handler->GetSigchainInboxHandlerType();
  if (handlers_.contains(type)) {
    throwStateError(
        __func__, "duplicate SigchainInbox handler with type: " + sigchain_inbox::to_string(type));
  }
  handlers_[type] = handler;
  notifyHandler(ctx, type, handler, markTold(inbox_, type));
}

void LocalSigchainInboxStorage::DeregisterHandler(const std::shared_ptr<Context>& ctx,
                                                  sigchain_inbox::INotificationHandler* handler) {
  RequireMainThread(*ctx, __func__, __LINE__);
  // Outside the lock: on the main thread its lines reach the host at once.
  const TraceLogger trace(ctx, __func__, this, __func__, __LINE__);
  const std::lock_guard<std::mutex> lock(mutex_);
  if (shutdown_) throwStateError(__func__, "shutdown");
  const HandlerType type = handler->GetSigchainInboxHandlerType();
  if (handlers_.erase(type) == 0) {
    throwStateError(__func__, "SigchainInbox handler with type: " +
                                  sigchain_inbox::to_string(type) + " was not registered");
  }
}

}  // namespace jexobase
