#pragma once

#include <string>

namespace jexobase {

// What a thread does for a peer's shadow (the context the service keeps
// for another instance of its host, under whichever user that instance
// named) must never reach the host's app: a prompt or a notice raised
// there would be shown as the host's own user's. Only the host's secret
// store, which keeps the shadow's records, may be used. The service opens
// a scope on its thread for the whole of a request on a shadow, and the
// host task queue checks every task it is handed that calls the host's
// app. Test builds report such a task pushed inside a scope
// (core/check_report.h).
// Other builds check nothing.
class PeerShadowScope {
 public:
  // No scope when `shadow` is false: the thread serves the host's own user.
  explicit PeerShadowScope(bool shadow = true);
  ~PeerShadowScope();
  PeerShadowScope(const PeerShadowScope&) = delete;
  PeerShadowScope& operator=(const PeerShadowScope&) = delete;

 private:
  const bool shadow_;
};

// Reports `task_type`, a task for the host's app, when the calling thread is
// inside a PeerShadowScope, in the builds that check.
void CheckNoHostTaskForPeerShadow(const std::string& task_type);

}  // namespace jexobase
