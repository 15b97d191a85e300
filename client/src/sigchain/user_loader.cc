#include "sigchain/user_loader.h"

#include <exception>
#include <string>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/internal_error.h"
#include "core/trace_logger.h"
#include "instrumenters/chain_loader_instrumenter.h"
#include "instrumenters/performance_instrumenter.h"

namespace jexobase {

UserLoader::UserLoader(GlobalContext* gctx, unsigned int max_batch_size,
                       OwnUserDuties own_user_duties)
    : Contextified(gctx),
      LabelingLogger(Contextified::GetLog(), "UserLoader"),
      storage_(gctx),
      max_batch_size_(max_batch_size),
      own_user_duties_(own_user_duties) {}

UserLoader::~UserLoader() = default;

bool UserLoader::is_shutdown() {
  const std::lock_guard<std::mutex> lock(shutdown_mutex_);
  return shutdown_;
}

std::chrono::steady_clock::time_point UserLoader::registerOutstandingRequest() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (is_shutdown()) {
    throw ClientException(1,
                          "registerOutstandingRequest: request aborted because loader was shutdown",
                          kUserLoaderRefusal);
  }
  ++outstanding_requests_;
  return std::chrono::steady_clock::now();
}

void UserLoader::completeOutstandingRequest(
    std::chrono::steady_clock::time_point start,
    const std::unordered_map<UserID, LoadUserArg>& requests) {
  const std::lock_guard<std::mutex> lock(mutex_);
  --outstanding_requests_;
  outstanding_cond_.notify_all();
  const int64_t elapsed_ms =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count() /
      1000000;
  if (const auto instrumenter = chainLoaderInstrumenter("completeOutstandingRequest")) {
    for (const auto& entry : requests) {
      instrumenter->UserLoaderCalled(entry.second.GetUID(), entry.second.Freshness(), elapsed_ms);
    }
  }
}

std::shared_ptr<ChainLoaderInstrumenter> UserLoader::chainLoaderInstrumenter(
    const char* caller) const {
  // Completion runs on every way out of a request, failures included: a
  // context without instrumentation loses the counts, not the request.
  try {
    const std::shared_ptr<PerformanceInstrumenter> instrumenter = GetPerfInstrumenter();
    return {instrumenter, instrumenter->GetChainLoaderInstrumenter()};
  } catch (const std::exception& e) {
    Log(nullptr, nullptr, caller, __LINE__, std::string("unable to count requests: ") + e.what(),
        LogLevel_Error);
  }
  return nullptr;
}

void UserLoader::addCtxToPendingLocked(const std::shared_ptr<Context>& ctx) {
  pending_ctx_.insert(ctx);
}

void UserLoader::removeCtxFromPending(const std::shared_ptr<Context>& ctx) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = pending_ctx_.find(ctx);
  if (found == pending_ctx_.end()) {
    Log(ctx, nullptr, "removeCtxFromPending", __LINE__, "ctx was not in pending_ctx_",
        LogLevel_Error);
    return;
  }
  pending_ctx_.erase(found);
}

void UserLoader::Shutdown(const std::shared_ptr<Context>& ctx) {
  const TraceLogger trace(ctx, "Shutdown", this, "Shutdown", __LINE__);
  {
    const std::lock_guard<std::mutex> lock(shutdown_mutex_);
    if (shutdown_)
      throw InternalError(1, "User loader shutdown multiple times", kUserLoaderRefusal);
    shutdown_ = true;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  for (const auto& pending : pending_ctx_) pending->Cancel();
  outstanding_cond_.wait(lock, [&] { return outstanding_requests_ == 0; });
}

}  // namespace jexobase
