#include "phone/queued_key_packs.h"

#include <algorithm>

namespace jexobase::phone {

bool QueuedKeyPacks::expired(const Queued& queued, std::int64_t now) {
  return now - queued.queued_at >= std::chrono::nanoseconds(kLifetime).count();
}

void QueuedKeyPacks::Put(const std::string& session_id, const ::phone::ParticipantKeyPack& pkp,
                         std::int64_t now) {
  Expire(now);
  packs_.erase(session_id);
  if (packs_.size() >= kCapacity) {
    const auto oldest = std::min_element(
        packs_.begin(), packs_.end(),
        [](const auto& a, const auto& b) { return a.second.queued_at < b.second.queued_at; });
    packs_.erase(oldest);
  }
  packs_.emplace(session_id, Queued{pkp, now});
}

std::optional<::phone::ParticipantKeyPack> QueuedKeyPacks::Take(const std::string& session_id,
                                                                std::int64_t now) {
  Expire(now);
  auto node = packs_.extract(session_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped().pkp);
}

void QueuedKeyPacks::Erase(const std::string& session_id) { packs_.erase(session_id); }

void QueuedKeyPacks::Expire(std::int64_t now) {
  std::erase_if(packs_, [now](const auto& entry) { return expired(entry.second, now); });
}

void QueuedKeyPacks::Clear() { packs_.clear(); }

}  // namespace jexobase::phone
