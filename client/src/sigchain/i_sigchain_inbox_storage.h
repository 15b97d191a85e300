#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "client/sigchains.pb.h"
#include "raradiver/v1/link_envelope.pb.h"

namespace jexobase {

class Context;
class User;
namespace sigchain_inbox {
class INotificationHandler;
}
namespace user_sigchain {
class State;
}

// Where the signature-chain inbox keeps its state and its handlers: in the
// user's database on the service side, or in a peer process over IPC. The
// storage serialises its operations and decides when each handler is told
// what.
class ISigchainInboxStorage {
 public:
  virtual ~ISigchainInboxStorage() = default;

  // A link has just been appended to the signed-in user's own chain; `state`
  // is the chain state after it.
  virtual void ObserveLink(const std::shared_ptr<Context>& ctx,
                           const raradiver::v1::LinkGeneric& link,
                           const user_sigchain::State& state) = 0;
  // Sets the pending escrow-admin state, or clears it when none.
  virtual void ObserveEscrowAdmin(const std::shared_ptr<Context>& ctx,
                                  const std::optional<client::EscrowInboxState>& escrow) = 0;
  // Tells the registered handlers what they have not been told yet; `user`
  // is the freshly loaded signed-in user.
  virtual void FlushNotifications(const std::shared_ptr<Context>& ctx, const User& user) = 0;
  // The user has reviewed everything up to `seqno`.
  virtual void Dismiss(const std::shared_ptr<Context>& ctx, std::uint64_t seqno) = 0;
  // A copy of the inbox as it stands.
  virtual client::SigchainInbox GetInbox(const std::shared_ptr<Context>& ctx) = 0;
  // Ends the storage's work.
  virtual void Shutdown(const std::shared_ptr<Context>& ctx) = 0;
  // Handlers are not owned: their owner keeps them alive while registered.
  virtual void RegisterHandler(const std::shared_ptr<Context>& ctx,
                               sigchain_inbox::INotificationHandler* handler) = 0;
  virtual void DeregisterHandler(const std::shared_ptr<Context>& ctx,
                                 sigchain_inbox::INotificationHandler* handler) = 0;
};

}  // namespace jexobase
