#include "sigchain/sigchain_inbox.h"

#include <algorithm>
#include <gsl/narrow>
#include <utility>

#include "core/hex.h"
#include "core/proto_serialize.h"

namespace jexobase {
namespace {

using Item = client::SigchainInboxItem;

std::uint64_t MessagesSize(const client::SigchainInbox& inbox) {
  return gsl::narrow<std::uint64_t>(inbox.identity_change_inbox_size()) +
         (inbox.has_escrow_inbox() ? 1 : 0);
}

std::string SeqnoTag(const Item& item) {
  return "\n[" + std::to_string(item.seqno().seqno()) + "] ";
}

}  // namespace

SigchainInbox::SigchainInbox(GlobalContext* gctx, std::unique_ptr<ISigchainInboxStorage> storage)
    : Contextified(gctx),
      LabelingLogger(Contextified::GetLog(), "SI"),
      storage_(std::move(storage)) {}

SigchainInbox::~SigchainInbox() = default;

void SigchainInbox::ObserveLinks(const std::shared_ptr<Context>& ctx, const LinkBatch& links) {
  storage_->ObserveLinks(ctx, links);
}

void SigchainInbox::ObserveLink(const std::shared_ptr<Context>& ctx,
                                const raradiver::v1::LinkGeneric& link,
                                const user_sigchain::State& state) {
  ObserveLinks(ctx, [&](const LinkVisitor& visit) { visit(link, state); });
}

void SigchainInbox::ObserveEscrowAdmin(const std::shared_ptr<Context>& ctx,
                                       const std::optional<client::EscrowInboxState>& escrow) {
  storage_->ObserveEscrowAdmin(ctx, escrow);
}

void SigchainInbox::FlushNotifications(const std::shared_ptr<Context>& ctx, const User& user) {
  storage_->FlushNotifications(ctx, user);
}

void SigchainInbox::Dismiss(const std::shared_ptr<Context>& ctx, std::uint64_t seqno) {
  storage_->Dismiss(ctx, seqno);
}

client::SigchainInbox SigchainInbox::GetInbox(const std::shared_ptr<Context>& ctx) {
  return storage_->GetInbox(ctx);
}

void SigchainInbox::Shutdown(const std::shared_ptr<Context>& ctx) { storage_->Shutdown(ctx); }

void SigchainInbox::RegisterHandler(const std::shared_ptr<Context>& ctx,
                                    sigchain_inbox::INotificationHandler* handler) {
  storage_->RegisterHandler(ctx, handler);
}

void SigchainInbox::DeregisterHandler(const std::shared_ptr<Context>& ctx,
                                      sigchain_inbox::INotificationHandler* handler) {
  storage_->DeregisterHandler(ctx, handler);
}

std::uint64_t SigchainInbox::GetMaxSeqnoSeen(const std::shared_ptr<Context>& ctx) {
  return GetInbox(ctx).max_seqno_seen().seqno();
}

std::uint64_t SigchainInbox::GetMaxSeqnoDismissed(const std::shared_ptr<Context>& ctx) {
  return GetInbox(ctx).max_seqno_dismissed().seqno();
}

bool SigchainInbox::HasUnreads(const std::shared_ptr<Context>& ctx) {
  return hasUnreads(GetInbox(ctx));
}

bool SigchainInbox::hasUnreads(const client::SigchainInbox& inbox) {
  return MessagesSize(inbox) != 0;
}

bool SigchainInbox::HasDeviceReviewUnread(const std::shared_ptr<Context>& ctx) {
  const client::SigchainInbox inbox = GetInbox(ctx);
  return std::ranges::any_of(inbox.identity_change_inbox(), [](const Item& item) {
    return item.item_type() == Item::REVIEWNEEDED;
  });
}

bool SigchainInbox::HasPUKUnread(const std::shared_ptr<Context>& ctx) {
  const client::SigchainInbox inbox = GetInbox(ctx);
  return inbox.has_puk_inbox() && inbox.puk_inbox().item_type() == Item::NEW_PUK;
}

bool SigchainInbox::HasDeviceApprovedUnread(const std::shared_ptr<Context>& ctx) {
  const client::SigchainInbox inbox = GetInbox(ctx);
  return inbox.has_approval_inbox() && inbox.approval_inbox().item_type() == Item::DEVICE_APPROVED;
}

bool SigchainInbox::HasEscrowUnread(const std::shared_ptr<Context>& ctx) {
  return GetInbox(ctx).has_escrow_inbox();
}

std::uint64_t SigchainInbox::GetMessagesSize(const std::shared_ptr<Context>& ctx) {
  return MessagesSize(GetInbox(ctx));
}

std::string SigchainInbox::ToDebugString(const std::shared_ptr<Context>& ctx) {
  const client::SigchainInbox inbox = GetInbox(ctx);
  std::string out = "\nSigchainInbox has " + std::to_string(MessagesSize(inbox)) + " message(s):";
  if (inbox.has_puk_inbox()) out += SeqnoTag(inbox.puk_inbox()) + "new PUK\n";
  if (inbox.has_approval_inbox()) out += SeqnoTag(inbox.approval_inbox()) + "device approval\n";
  for (const Item& item : inbox.identity_change_inbox()) {
    out += SeqnoTag(item);
    switch (item.item_type()) {
      case Item::EMAIL:
        out += "New Email: " + item.email().email() + "\n";
        break;
      case Item::ACCOUNT:
        out += "New Account: " + item.account().id() + "\n";
        break;
      default:
        out += "Unknown Item\n";
        break;
    }
  }
  out += "\nMaxSeenSeqno: " + std::to_string(inbox.max_seqno_seen().seqno());
  out += "\nhex(client::SigchainInbox): " + hexEncodeUnchecked(protoSerializeToString(inbox));
  return out;
}

}  // namespace jexobase
