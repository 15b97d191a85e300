#pragma once

#include <memory>
#include <mutex>

namespace jexobase {

class Context;
class GlobalContext;

namespace sigchain_inbox {

class INotificationHandler;

// Whether one notification handler is registered with its user's
// signature-chain inbox. The inbox refuses to deregister a handler it does
// not know and takes handlers on worker threads only; this remembers which
// side of that the handler is on.
class InboxRegistration {
 public:
  explicit InboxRegistration(INotificationHandler* handler) : handler_(handler) {}

  // On a worker thread; a second registration does nothing.
  void Register(std::shared_ptr<Context> const& ctx, GlobalContext* gctx);
  // Does nothing, and reads no context, unless registered.
  void Deregister(std::shared_ptr<Context> const& ctx, GlobalContext* gctx);

 private:
  INotificationHandler* const handler_;
  std::mutex mutex_;
  bool registered_ = false;
};

}  // namespace sigchain_inbox
}  // namespace jexobase
