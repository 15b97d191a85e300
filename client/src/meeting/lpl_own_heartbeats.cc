#include "meeting/lpl_own_heartbeats.h"

#include <algorithm>

#include "core/proto_bytes.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::lpl {

void OwnHeartbeats::Clear() { signed_.clear(); }

void OwnHeartbeats::Signed(const client::LPLHeartbeat& hb) {
  signed_.push_back(Entry{hashToProtoBytes(WoofDigest(hb)), hb.data().counter()});
  if (signed_.size() > kKept) signed_.pop_front();
}

void OwnHeartbeats::Verified(const client::LPLHeartbeat& hb) {
  if (CounterBefore(hb)) Signed(hb);
}

std::optional<std::uint32_t> OwnHeartbeats::CounterBefore(const client::LPLHeartbeat& hb) const {
  const std::string& previous = hb.data().annex_1().previous_heartbeat_hash();
  if (previous.empty()) return std::nullopt;
  const auto found = std::find_if(signed_.begin(), signed_.end(),
                                  [&](const Entry& entry) { return entry.hash == previous; });
  if (found == signed_.end()) return std::nullopt;
  return found->counter;
}

}  // namespace jexobase::lpl
