#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace jexobase::phone {

// The session ids the host ended lately: a partner's key pack that comes
// for one of them is late for its call, not early for a new one, and waits
// for no call. A session is remembered for `lifetime`, as long as an early
// pack would have waited; at most `capacity` are, the one ended first
// making room for the next (the host ends sessions, and only ever one at a
// time). A call started again under an ended session id forgets it.
//
// Times are the caller's monotonic clock, in nanoseconds. Not synchronised:
// its owner serialises every call.
class EndedSessions {
 public:
  EndedSessions(std::size_t capacity, std::chrono::nanoseconds lifetime)
      : capacity_(capacity), lifetime_(lifetime) {}

  void Add(const std::string& session_id, std::int64_t now);
  void Forget(const std::string& session_id) { ended_at_.erase(session_id); }
  bool Contains(const std::string& session_id, std::int64_t now);
  // Forgets every session ended `lifetime` ago.
  void Expire(std::int64_t now);
  void Clear() { ended_at_.clear(); }
  std::size_t Size() const { return ended_at_.size(); }

 private:
  const std::size_t capacity_;
  const std::chrono::nanoseconds lifetime_;
  std::map<std::string, std::int64_t> ended_at_;
};

}  // namespace jexobase::phone
