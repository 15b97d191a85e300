#pragma once

#include <cstdint>
#include <functional>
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

// Shown one link of the signed-in user's own chain and the chain state just
// after it.
using LinkVisitor =
    std::function<void(const raradiver::v1::LinkGeneric& link, const user_sigchain::State& state)>;
// Links just appended to the own chain, one accepted answer's: shows each, in
// chain order, to the visitor it is given. Its own errors pass through.
using LinkBatch = std::function<void(const LinkVisitor& visit)>;

// Where the signature-chain inbox keeps its state and its handlers: in the
// user's database on the service side, or in a peer process over IPC. The
// storage serialises its operations and decides when each handler is told
// what.
class ISigchainInboxStorage {
 public:
  virtual ~ISigchainInboxStorage() = default;

  // Takes in what the batch's links make of the inbox, kept as one change:
  // all of it or, when the batch or a link throws, none of it. The cost is
  // of the order of the batch, whatever its length.
  virtual void ObserveLinks(const std::shared_ptr<Context>& ctx, const LinkBatch& links) = 0;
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
