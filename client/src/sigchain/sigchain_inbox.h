#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/identity_changes.h"
#include "client/sigchains.pb.h"
#include "core/labeling_logger.h"
#include "runtime/contextified.h"
#include "sigchain/i_sigchain_inbox_storage.h"

namespace jexobase {

class Context;
class GlobalContext;

// The inbox of changes on the signed-in user's own signature chain that need
// attention. A facade over its storage, which holds the state and does the
// locking; the per-user context owns the inbox. The queries read a fresh copy
// from the storage each time: nothing is cached here.
class SigchainInbox : public Contextified, public LabelingLogger {
 public:
  // Logs through the context's logger, which must be set.
  SigchainInbox(GlobalContext* gctx, std::unique_ptr<ISigchainInboxStorage> storage);
  ~SigchainInbox() override;

  SigchainInbox(const SigchainInbox&) = delete;
  SigchainInbox& operator=(const SigchainInbox&) = delete;

  // Forwarded to the storage; their results and exceptions pass through.
  void ObserveLinks(const std::shared_ptr<Context>& ctx, const LinkBatch& links);
  // A batch of the one link, with the state after it.
  void ObserveLink(const std::shared_ptr<Context>& ctx, const raradiver::v1::LinkGeneric& link,
                   const user_sigchain::State& state);
  void ObserveEscrowAdmin(const std::shared_ptr<Context>& ctx,
                          const std::optional<client::EscrowInboxState>& escrow);
  void FlushNotifications(const std::shared_ptr<Context>& ctx, const User& user);
  void Dismiss(const std::shared_ptr<Context>& ctx, std::uint64_t seqno);
  client::SigchainInbox GetInbox(const std::shared_ptr<Context>& ctx);
  void Shutdown(const std::shared_ptr<Context>& ctx);
  void RegisterHandler(const std::shared_ptr<Context>& ctx,
                       sigchain_inbox::INotificationHandler* handler);
  void DeregisterHandler(const std::shared_ptr<Context>& ctx,
                         sigchain_inbox::INotificationHandler* handler);

  // 0 when the inbox has none.
  std::uint64_t GetMaxSeqnoSeen(const std::shared_ptr<Context>& ctx);
  std::uint64_t GetMaxSeqnoDismissed(const std::shared_ptr<Context>& ctx);

  // Unread means something to show the user: an identity-change item or a
  // pending escrow state. A new PUK and this device's approval are told to
  // handlers only, so they do not count.
  bool HasUnreads(const std::shared_ptr<Context>& ctx);
  static bool hasUnreads(const client::SigchainInbox& inbox);
  bool HasDeviceReviewUnread(const std::shared_ptr<Context>& ctx);
  bool HasPUKUnread(const std::shared_ptr<Context>& ctx);
  bool HasDeviceApprovedUnread(const std::shared_ptr<Context>& ctx);
  bool HasEscrowUnread(const std::shared_ptr<Context>& ctx);
  // The items, plus one for a pending escrow state.
  std::uint64_t GetMessagesSize(const std::shared_ptr<Context>& ctx);

  // The inbox for logs, ending with the hex of the whole message.
  std::string ToDebugString(const std::shared_ptr<Context>& ctx);

  // What the host's approval modal lists for `user`, the signed-in user just
  // loaded. An inbox that has not seen the user's tail throws InternalError
  // 1/124; an item time a second or more before 1970 throws
  // gsl::narrowing_error.
  IdentityChanges ToIdentityChanges(const std::shared_ptr<Context>& ctx, const User& user);

 private:
  std::unique_ptr<ISigchainInboxStorage> storage_;
};

}  // namespace jexobase
