#include <stdexcept>

#include "meeting/lpl.h"

namespace jexobase::lpl {

std::string Runner::createTail(client::LPLChainLink&, const std::array<uint8_t, 32>&) const {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

jexobox::signing::DetachedSig Runner::signHeartbeat(const std::shared_ptr<Context>&,
                                                    const client::LPLHeartbeatSigMaterial&) const {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

client::LPLBinding Runner::PopulateLPLBinding(const LeaderInfo&) const {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

std::string Runner::linkKey(const std::string&) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Runner::broadcast(const std::shared_ptr<Context>&, std::unique_lock<std::mutex>&,
                       BroadcastCoalesceMode) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool Runner::shouldCoalesce() const {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool Runner::shouldCreateLink() const {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Runner::purgeLeftPKPsLocked(const std::shared_ptr<Context>&) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Runner::deleteMeetingValues(const std::shared_ptr<Context>&, const std::vector<std::string>&) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Runner::verifyBreakoutRoomParticipants(const std::shared_ptr<Context>&, const State&) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

}  // namespace jexobase::lpl
