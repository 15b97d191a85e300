#pragma once

#include <cstdint>
#include <memory>

#include "client/sigchains.pb.h"
#include "sigchain/sigchain_inbox_handler_type.h"

namespace jexobase {

class Context;

namespace sigchain_inbox {

// A component told about changes on the signed-in user's own chain. The
// inbox storage calls it while holding its lock, so an implementation only
// queues work and never calls back into the inbox. Every event has an empty
// default: an implementer overrides what it reacts to.
class INotificationHandler {
 public:
  virtual ~INotificationHandler() = default;

  virtual HandlerType GetSigchainInboxHandlerType() const = 0;

  // The user has a new per-user key; `keys` are the user's current public
  // e-mail keys.
  virtual void OnSigchainInboxNewPUK(const std::shared_ptr<Context>& ctx,
                                     const client::UserKeysAtSeqno& keys);
  // This device was approved by the link at `seqno`; `by_backup_key` when
  // the approving device is a backup key.
  virtual void OnSigchainInboxDeviceApproved(const std::shared_ptr<Context>& ctx,
                                             std::uint64_t seqno, bool by_backup_key);
  // An identity or device change waits for review, the first at `seqno`.
  virtual void OnSigchainIdentityOrDeviceChanged(const std::shared_ptr<Context>& ctx,
                                                 std::uint64_t seqno);
  // The escrow-admin state changed and needs the user's consent.
  virtual void OnSigchainInboxRequestEscrowConsent(const std::shared_ptr<Context>& ctx);
};

}  // namespace sigchain_inbox
}  // namespace jexobase
