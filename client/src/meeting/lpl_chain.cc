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

std::vector<std::string> Runner::fetchBreakoutRoomParentDeviceKeys(
    const std::shared_ptr<Context>&) {
  // The parent meeting's list cannot be read yet, so no breakout-room list
  // can be confirmed.
  throw HeartbeatException("breakout room parent device keys unavailable",
                           static_cast<HeartbeatFailureServerReason>(3));
}

client::LPLChainLink Runner::fetchLink(const std::shared_ptr<Context>& /*ctx*/,
                                       const MeetingParticipant& /*requester*/,
                                       const LeaderInfo& /*leader*/, const std::string& /*hash*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Runner::verifyLink(const std::shared_ptr<Context>& /*ctx*/,
                        const client::LPLChainLink& /*link*/, const std::string& /*hash*/) const {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Runner::fetchAndVerifyChain(const std::shared_ptr<Context>& /*ctx*/,
                                 std::vector<client::LPLChainLink>& /*links*/,
                                 const MeetingParticipant& /*requester*/,
                                 const LeaderInfo& /*leader*/, const std::string& /*tail_hash*/,
                                 std::unique_lock<std::mutex>& /*lock*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

std::vector<client::LPLChainLink> Runner::verifyAndApplyChainUpdateWithMutables(
    const std::shared_ptr<Context>& /*ctx*/, State& /*state*/, State::UIDByParticipant& /*uids*/,
    const LeaderInfo& /*leader*/, const std::string& /*tail_hash*/,
    std::unique_lock<std::mutex>& /*lock*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Runner::prepopulatePKPHashes(const std::shared_ptr<Context>& /*ctx*/,
                                  const std::vector<client::LPLChainLink>& /*links*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

client::LPLHeartbeat Runner::getLastHeartbeatForBootstrap(const std::shared_ptr<Context>& /*ctx*/,
                                                          std::unique_lock<std::mutex>& /*lock*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

}  // namespace jexobase::lpl
