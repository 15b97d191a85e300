#include "phone/ended_sessions.h"

#include <algorithm>

namespace jexobase::phone {

void EndedSessions::Add(const std::string& session_id, std::int64_t now) {
  Expire(now);
  if (!ended_at_.contains(session_id) && ended_at_.size() >= capacity_) {
    ended_at_.erase(std::min_element(ended_at_.begin(), ended_at_.end(), [](auto& a, auto& b) {
      return a.second < b.second;
    }));
  }
  ended_at_.insert_or_assign(session_id, now);
}

bool EndedSessions::Contains(const std::string& session_id, std::int64_t now) {
  Expire(now);
  return ended_at_.contains(session_id);
}

void EndedSessions::Expire(std::int64_t now) {
  std::erase_if(ended_at_,
                [&](const auto& entry) { return now - entry.second >= lifetime_.count(); });
}

}  // namespace jexobase::phone
