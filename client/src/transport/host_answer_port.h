#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "transport/curly.h"

namespace jexobase {

class ILogger;
class IWebService;

// The request layer of an entry object whose host hands its web answers
// back on its own thread, at any time, even while the object is being
// taken down. An answer is handled whole, or dropped when no layer is open;
// releasing the layer waits for the answers being handled, so that nothing
// the layer logs through is used after its owner lets it go.
class HostAnswerPort {
 public:
  HostAnswerPort() = default;
  HostAnswerPort(const HostAnswerPort&) = delete;
  HostAnswerPort& operator=(const HostAnswerPort&) = delete;

  // A layer bound to `service` in place of any earlier one, logging through
  // `logger`, which must outlive every answer the host still hands in.
  Curly& Open(ILogger* logger, IWebService* service);
  // The open layer; null when none is.
  Curly* Get();
  // Hands an answer frame to the open layer; false (and nothing done) when
  // none is open.
  bool Deliver(const std::string& text);
  // Fails every waiting request and every later one at once as cancelled;
  // the layer stays, so that late answers are dropped by it.
  void Close();
  // Releases the layer once the answers being handled are done; those that
  // come meanwhile are dropped. Never called from inside Deliver.
  void Release();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::shared_ptr<Curly> curly_;
  int delivering_ = 0;
};

}  // namespace jexobase
