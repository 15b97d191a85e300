#include "core/request_context_check.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/check_report.h"
#include "core/context.h"

namespace jexobase {
namespace {

#ifdef JEXOBASE_REQUEST_CONTEXT_CHECK
constexpr bool kEnabled = true;
#else
constexpr bool kEnabled = false;
#endif

// The cancelers of the running request's context and of those that follow
// it; empty outside a request. A request's work runs on one thread.
thread_local std::vector<const void*> t_request;

const void* cancelerOf(const Context& ctx) { return ctx.GetCanceler().get(); }

bool inRequest(const Context& ctx) {
  return std::find(t_request.begin(), t_request.end(), cancelerOf(ctx)) != t_request.end();
}

}  // namespace

RequestContextScope::RequestContextScope(const Context& request) {
  if (kEnabled) previous_ = std::exchange(t_request, {cancelerOf(request)});
}

RequestContextScope::~RequestContextScope() {
  if (kEnabled) t_request = std::move(previous_);
}

RequestContextFollower::RequestContextFollower(const Context& leader, const Context& follower)
    : joined_(kEnabled && !t_request.empty() && inRequest(leader) ? cancelerOf(follower)
                                                                  : nullptr) {
  if (joined_ != nullptr) t_request.push_back(joined_);
}

RequestContextFollower::~RequestContextFollower() {
  if (joined_ == nullptr) return;
  // The newest entry first: followers mostly end in the reverse order of
  // their making.
  const auto found = std::find(t_request.rbegin(), t_request.rend(), joined_);
  if (found != t_request.rend()) t_request.erase(std::next(found).base());
}

void CheckWaitOnRequestContext(const Context& ctx, const char* what) {
  if (!kEnabled || t_request.empty() || inRequest(ctx)) return;
  ReportFailedCheck(std::string("a peer's request waited on a context its cancels do not reach: ") +
                    what);
}

}  // namespace jexobase
