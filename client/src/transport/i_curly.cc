#include "transport/i_curly.h"

#include <chrono>
#include <exception>

#include "core/async_value_timeout_error.h"

namespace jexobase {

ICurly::~ICurly() = default;

template <typename Request>
auto ICurly::exchange(Request const& request) {
  const auto answer = Do(request);
  try {
    return answer->WaitForResolveAndGet(request.GetCtx(), std::chrono::nanoseconds(kAnswerBound));
  } catch (const AsyncValueTimeoutError&) {
    const std::exception_ptr timed_out = std::current_exception();
    GiveBack(request.ReqID());
    std::rethrow_exception(timed_out);
  }
}

CurlyResponse ICurly::Exchange(CurlyHTTPRequest const& request) { return exchange(request); }

std::vector<std::string> ICurly::Exchange(CurlyDNSTXTLookupRequest const& request) {
  return exchange(request);
}

}  // namespace jexobase
