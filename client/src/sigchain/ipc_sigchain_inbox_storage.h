#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/contextified.h"
#include "sigchain/i_sigchain_inbox_storage.h"

namespace jexobase {

class IPC;

// The inbox storage of an instance that does not own the signature-chain
// inbox: GetInbox asks the owning peer for its copy on every call, and
// everything that would change the inbox, notify or register is refused
// with InternalError 1 ("<operation> should not be called"), only the owner
// doing those.
class IPCSigchainInboxStorage : public Contextified, public ISigchainInboxStorage {
 public:
  // The bundle is not owned and must outlive the storage; nothing is sent.
  IPCSigchainInboxStorage(GlobalContext* gctx, IPC* ipc);
  ~IPCSigchainInboxStorage() override;

  IPCSigchainInboxStorage(const IPCSigchainInboxStorage&) = delete;
  IPCSigchainInboxStorage& operator=(const IPCSigchainInboxStorage&) = delete;

  // Refused with extended code 124.
  void ObserveLinks(const std::shared_ptr<Context>& ctx, const LinkBatch& links) override;
  void ObserveEscrowAdmin(const std::shared_ptr<Context>& ctx,
                          const std::optional<client::EscrowInboxState>& escrow) override;
  void FlushNotifications(const std::shared_ptr<Context>& ctx, const User& user) override;
  void Dismiss(const std::shared_ptr<Context>& ctx, std::uint64_t seqno) override;
  // Worker threads only; an answer without an inbox gives an empty one.
  client::SigchainInbox GetInbox(const std::shared_ptr<Context>& ctx) override;
  void Shutdown(const std::shared_ptr<Context>& ctx) override;
  // Refused with extended code 0.
  void RegisterHandler(const std::shared_ptr<Context>& ctx,
                       sigchain_inbox::INotificationHandler* handler) override;
  void DeregisterHandler(const std::shared_ptr<Context>& ctx,
                         sigchain_inbox::INotificationHandler* handler) override;

 private:
  IPC* ipc_;
};

}  // namespace jexobase
