#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runtime/async_value.h"
#include "transport/curly_dns_txt_lookup_request.h"
#include "transport/curly_http_request.h"
#include "transport/curly_response.h"

namespace jexobase {

// The library's only road to the network. Exchange sends a request and
// waits for its answer; cancelling the request's Context fails the wait and
// drops the request.
class ICurly {
 public:
  // How long an exchange waits for the host's answer: a host may never
  // answer a request frame, and no server may hold a worker for good.
  static constexpr std::chrono::seconds kAnswerBound{60};

  virtual ~ICurly();

  // Sends `request` and waits for its answer, at most kAnswerBound on the
  // library's own clock (g_systemClock, which the time limits of its waits
  // for the host run on). Past it the request is given back (the host is told to
  // drop it, and an answer that comes later is ignored) and the wait's
  // AsyncValueTimeoutError is thrown. The answer of a lookup is one text
  // per TXT record, in the host's order.
  CurlyResponse Exchange(CurlyHTTPRequest const& request);
  std::vector<std::string> Exchange(CurlyDNSTXTLookupRequest const& request);

 protected:
  // Send a request and return at once the reader of its answer. Not open
  // to callers: a wait of theirs on it would have no deadline.
  virtual std::shared_ptr<AsyncValueReader<CurlyResponse>> Do(CurlyHTTPRequest const& request) = 0;
  virtual std::shared_ptr<AsyncValueReader<std::vector<std::string>>> Do(
      CurlyDNSTXTLookupRequest const& request) = 0;
  // Gives back the request `req_id` if it still waits: its reader fails with
  // AsyncValueTimeoutError and the host is told to drop it.
  virtual void GiveBack(std::string const& req_id) = 0;

 private:
  template <typename Request>
  auto exchange(Request const& request);
};

}  // namespace jexobase
