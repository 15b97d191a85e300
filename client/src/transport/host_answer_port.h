#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "transport/call_gate.h"
#include "transport/curly.h"

namespace jexobase {

class ILogger;
class IWebService;

// The request layer of an entry object whose host hands its web answers
// back on its own thread, at any time, even while the object is being
// taken down. An answer is handled whole, or dropped when no layer takes
// answers; releasing or replacing the layer waits for the answers being
// handled, so that nothing the layer logs through is used after its owner
// lets it go.
class HostAnswerPort {
 public:
  HostAnswerPort() = default;
  HostAnswerPort(const HostAnswerPort&) = delete;
  HostAnswerPort& operator=(const HostAnswerPort&) = delete;

  // A layer bound to `service` in place of any earlier one, logging through
  // `logger`, which must outlive every answer the host still hands in; its
  // requests go to the host through `host_calls` and, for the objects that
  // hold them, `mail_slots` (Curly::Init).
  Curly& Open(ILogger* logger, IWebService* service,
              std::shared_ptr<HostGate> host_calls = nullptr,
              std::shared_ptr<const MailAppSlots> mail_slots = nullptr);
  // The owner's own layer, not bound to the host, in place of any earlier
  // one: the host's answers are dropped as when no layer is open.
  Curly& Open(std::unique_ptr<Curly> layer);
  // The open layer; null when none is.
  Curly* Get();
  // The same, shared with one who lends it on: it outlives its release
  // until that holder lets go (closed, it fails every request at once).
  std::shared_ptr<Curly> Shared();
  // Hands an answer frame to the open layer; false (and nothing done) when
  // none takes answers. When handling the answer throws, `on_failure` runs
  // inside the catch while the layer is still in place, so that whatever its
  // owner replaces only after releasing the layer is still there; without
  // one the exception reaches the caller.
  bool Deliver(const std::string& text, const std::function<void()>& on_failure = {});
  // Fails every waiting request and every later one at once as cancelled;
  // the layer stays, so that late answers are dropped by it.
  void Close();
  // Releases the layer once the answers being handled are done; those that
  // come meanwhile are dropped. Never called from inside Deliver. Freed
  // here unless it is Shared.
  void Release();

 private:
  Curly& install(std::unique_ptr<Curly> layer, bool takes_answers);

  CallGate delivering_;
  std::mutex mutex_;
  std::shared_ptr<Curly> curly_;
  bool takes_answers_ = false;
};

}  // namespace jexobase
