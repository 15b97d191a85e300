#include "phone/queued_key_packs.h"

#include <utility>

#include "core/internal_error.h"

namespace jexobase::phone {

namespace {

constexpr auto kPackTooLarge = static_cast<InternalErrorExtendedCode>(94);
constexpr auto kQueueFull = static_cast<InternalErrorExtendedCode>(95);

}  // namespace

bool QueuedKeyPacks::expired(const Queued& queued, std::int64_t now) {
  return now - queued.queued_at >= std::chrono::nanoseconds(kLifetime).count();
}

bool QueuedKeyPacks::Put(const std::string& session_id, const ::phone::ParticipantKeyPack& pkp,
                         std::int64_t now) {
  Expire(now);
  if (ended_.Contains(session_id, now)) return false;
  if (pkp.ByteSizeLong() > kMaxPackBytes) {
    throw InternalError(1, "key pack too large to wait for its call", kPackTooLarge);
  }
  const auto queued = packs_.find(session_id);
  if (queued != packs_.end()) {
    queued->second = Queued{pkp, now};
    return true;
  }
  if (packs_.size() >= kCapacity) {
    throw InternalError(1, "too many key packs wait for their calls", kQueueFull);
  }
  packs_.emplace(session_id, Queued{pkp, now});
  return true;
}

std::optional<::phone::ParticipantKeyPack> QueuedKeyPacks::Take(const std::string& session_id,
                                                                std::int64_t now) {
  Expire(now);
  ended_.Forget(session_id);
  auto node = packs_.extract(session_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped().pkp);
}

void QueuedKeyPacks::End(const std::string& session_id, std::int64_t now) {
  packs_.erase(session_id);
  ended_.Add(session_id, now);
}

void QueuedKeyPacks::Expire(std::int64_t now) {
  std::erase_if(packs_, [now](const auto& entry) { return expired(entry.second, now); });
  ended_.Expire(now);
}

void QueuedKeyPacks::Clear() {
  packs_.clear();
  ended_.Clear();
}

}  // namespace jexobase::phone
