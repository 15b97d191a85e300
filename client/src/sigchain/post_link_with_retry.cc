#include "sigchain/post_link_with_retry.h"

#include <algorithm>
#include <chrono>

#include "core/clock.h"
#include "core/insecure_rand.h"
#include "core/labeling_logger.h"
#include "core/pause_unless_canceled.h"
#include "core/sigchain_server_error.h"
#include "runtime/global_context.h"
#include "sigchain/i_user_loader.h"

namespace jexobase::sigchain_utils {
namespace {

// The random part of a wait: 1 to `bound`, or none for a bound of 0 (the
// generator would otherwise draw from its whole range).
uint64_t jitter(uint32_t bound) { return bound == 0 ? 0 : InsecureRand(bound); }

}  // namespace

void PostLinkWithRetry(GlobalContext* gctx, const std::shared_ptr<Context>& ctx,
                       const std::string& what,
                       const std::function<void(const std::shared_ptr<Context>&)>& post,
                       const std::function<void(const std::shared_ptr<Context>&)>& reload) {
  const RetrySettings& settings = gctx->GetUserLoader()->GetRetrySettings();
  const LabelingLogger log(gctx->GetLog(), "sigchain_utils");
  // Returning without a post would report an unwritten link as written.
  const uint64_t attempts = std::max<uint64_t>(settings.max_attempts, 1);
  uint64_t wait = settings.base_delay_ms + jitter(settings.max_jitter_ms);
  std::string combined;
  for (uint64_t i = 0;; ++i) {
    try {
      post(ctx);
      return;
    } catch (const SigchainServerError& e) {
      if (!e.IsRetryable()) {
        log.Log(ctx, nullptr, "PostLinkWithRetry", __LINE__,
                "permanent sigchain server error: " + e.get_error_msg(), LogLevel_Error);
        throw;
      }
      log.Log(ctx, nullptr, "PostLinkWithRetry", __LINE__,
              "transient sigchain server error: " + e.get_error_msg() + ", for " + what +
                  ", will retry",
              LogLevel_Debug);
      combined += "err " + std::to_string(i) + ": " + e.what() + ",";
      if (i + 1 >= attempts) {
        log.Log(ctx, nullptr, "PostLinkWithRetry", __LINE__,
                "PostLinkWithRetry failed despite " + std::to_string(attempts) + " retries: for " +
                    what + " combined_err: " + combined,
                LogLevel_Info);
        throw;
      }
      log.Log(ctx, nullptr, "PostLinkWithRetry", __LINE__,
              "PostLinkWithRetry retrying (" + std::to_string(i + 1) + "/" +
                  std::to_string(attempts) + ") after " + std::to_string(wait) + "ms wait to " +
                  what + " err: " + e.what(),
              LogLevel_Info);
    }
    PauseUnlessCanceled(ctx, *gctx->GetClock(), std::chrono::milliseconds(wait));
    const uint64_t r = jitter(settings.max_jitter_ms);
    reload(ctx);
    wait += settings.base_delay_ms + r;
  }
}

}  // namespace jexobase::sigchain_utils
