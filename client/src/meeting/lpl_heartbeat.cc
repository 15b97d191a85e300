#include <stdexcept>
#include <string>
#include <utility>

#include "api/meeting_key.h"
#include "client/meeting_crypto.pb.h"
#include "core/context.h"
#include "core/internal_error.h"
#include "core/log_level.h"
#include "core/proto_serialize.h"
#include "core/require_worker_thread.h"
#include "core/set_meeting_value_exception.h"
#include "core/trace_logger.h"
#include "meeting/lpl.h"
#include "meeting/meeting_crypto_e2ee.h"
#include "runtime/clock.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "runtime/meeting_tasks.h"
#include "util/duration_format.h"
#include "util/hex.h"
#include "util/time_format.h"
#include "zududur/cpp/public_key_hex.h"
#include "zududur/cpp/wipers.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::lpl {

void Runner::verifyHeartbeatPrevHash(const std::shared_ptr<Context>& ctx,
                                     const client::LPLHeartbeat& hb) {
  verifiedLastHeartbeatInfo received(hb);
  if (verified_last_hb_) {
    // The leader meets its own heartbeat again when the host echoes it.
    if (*verified_last_hb_ == received) {
      return;
    }
    const auto expected = verified_last_hb_->get_hash();
    const std::string& prev = hb.data().annex_1().previous_heartbeat_hash();
    const bool matches = hb.data().annex_1().has_previous_heartbeat_hash() &&
                         prev == std::string(expected.begin(), expected.end());
    if (!matches) {
      if (hb_chain_failures_left_ == 0) {
        throw HeartbeatException(
            "previous heartbeat hash mismatch, expected: " + hexEncodeUnchecked(expected),
            static_cast<HeartbeatFailureServerReason>(3));
      }
      --hb_chain_failures_left_;
      Log(ctx, nullptr, __func__, __LINE__,
          "tolerating previous heartbeat hash mismatch, expected: " + hexEncodeUnchecked(expected),
          LogLevel_Info);
    }
  }
  verified_last_hb_ = std::move(received);
}

std::vector<client::LPLChainLink> Runner::verifyAndApplyHeartbeat(const std::shared_ptr<Context>&,
                                                                  const LeaderInfo& li,
                                                                  const client::LPLHeartbeat&,
                                                                  MonotonicTimestampOptions,
                                                                  std::unique_lock<std::mutex>&) {
  // Followers cannot check the leader's chain yet: a received heartbeat is
  // a failure, so a follower gives up by the loop's rule as if none came.
  throw HeartbeatException(
      "heartbeat verification unavailable, leader: " + li.leader.get_participant().printf(),
      static_cast<HeartbeatFailureServerReason>(3));
}

void Runner::verifyHeartbeatSig(const LeaderInfo& /*li*/,
                                const client::LPLHeartbeat& /*hb*/) const {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Runner::verifyHeartbeat(const std::shared_ptr<Context>& /*ctx*/, const LeaderInfo& /*li*/,
                             const client::LPLHeartbeat& /*hb*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

}  // namespace jexobase::lpl
