#include "core/request_context_check.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/check_report.h"
#include "core/context.h"

namespace jexobase {

#ifdef JEXOBASE_REQUEST_CONTEXT_CHECK
constexpr bool kEnabled = true;
#else
constexpr bool kEnabled = false;
#endif

// The cancelers of a request's context and of those that follow it. The
// threads doing the request's work share it.
class RequestContextScope::Members {
 public:
  explicit Members(const void* request) : cancelers_{request} {}

  bool Has(const void* canceler) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::find(cancelers_.begin(), cancelers_.end(), canceler) != cancelers_.end();
  }
  void Add(const void* canceler) {
    const std::lock_guard<std::mutex> lock(mutex_);
    cancelers_.push_back(canceler);
  }
  void Remove(const void* canceler) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The newest entry first: followers mostly end in the reverse order of
    // their making.
    const auto found = std::find(cancelers_.rbegin(), cancelers_.rend(), canceler);
    if (found != cancelers_.rend()) cancelers_.erase(std::next(found).base());
  }

 private:
  std::mutex mutex_;
  std::vector<const void*> cancelers_;
};

namespace {

// The request whose work the thread does now; none outside a request.
thread_local std::shared_ptr<RequestContextScope::Members> t_request;

// The requests under way on every thread, for a wait made on a thread that
// does no request's work. Never destroyed: a thread may end after the
// program's statics.
class LiveRequests {
 public:
  void Add(RequestContextScope::Members* request) {
    const std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  void Remove(RequestContextScope::Members* request) {
    const std::lock_guard<std::mutex> lock(mutex_);
    requests_.erase(std::find(requests_.begin(), requests_.end(), request));
  }
  // Whether `canceler` is that of one of them, or of a context that follows one.
  bool AnyHas(const void* canceler) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(
        requests_.begin(), requests_.end(),
        [canceler](RequestContextScope::Members* request) { return request->Has(canceler); });
  }

 private:
  std::mutex mutex_;
  std::vector<RequestContextScope::Members*> requests_;
};

LiveRequests& liveRequests() {
  static auto* const live = new LiveRequests;
  return *live;
}

const void* cancelerOf(const Context& ctx) { return ctx.GetCanceler().get(); }

// The request a follower of `leader`, made on this thread, joins.
std::shared_ptr<RequestContextScope::Members> requestFollowedBy(const Context& leader) {
  if (!kEnabled || !t_request || !t_request->Has(cancelerOf(leader))) return nullptr;
  return t_request;
}

}  // namespace

RequestContextScope::RequestContextScope(const Context& request) {
  if (!kEnabled) return;
  previous_ = std::exchange(t_request, std::make_shared<Members>(cancelerOf(request)));
  liveRequests().Add(t_request.get());
}

RequestContextScope::~RequestContextScope() {
  if (!kEnabled) return;
  liveRequests().Remove(t_request.get());
  t_request = std::move(previous_);
}

RequestContextFollower::RequestContextFollower(const Context& leader, const Context& follower)
    : request_(requestFollowedBy(leader)), joined_(request_ ? cancelerOf(follower) : nullptr) {
  if (request_) request_->Add(joined_);
}

RequestContextFollower::~RequestContextFollower() {
  if (request_) request_->Remove(joined_);
}

CarriedRequest::Request CarriedRequest::Running() { return kEnabled ? t_request : nullptr; }

CarriedRequest::Request CarriedRequest::Exchange(Request request) {
  return std::exchange(t_request, std::move(request));
}

void CheckWaitOnRequestContext(const Context& ctx, const char* what) {
  if (!kEnabled) return;
  const void* const canceler = cancelerOf(ctx);
  if (t_request) {
    if (t_request->Has(canceler)) return;
    ReportFailedCheck(
        std::string("a peer's request waited on a context its cancels do not reach: ") + what);
    return;
  }
  // The thread does no request's work, yet waits as one does: whatever
  // moved the work here did not hand it over.
  if (liveRequests().AnyHas(canceler)) {
    ReportFailedCheck(
        std::string("a peer's request's work waited on a thread it was not handed to: ") + what);
  }
}

void CheckQueuedOffRequestContext(const Context& ctx, const char* what) {
  if (!kEnabled) return;
  if (liveRequests().AnyHas(cancelerOf(ctx))) {
    ReportFailedCheck(std::string("a peer's request's work was queued with its context: ") + what);
  }
}

}  // namespace jexobase
