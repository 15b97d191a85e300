#include "meeting/prepared_session_keys.h"

namespace jexobase {

PreparedSessionKeys& PreparedSessionKeys::ForThisThread() {
  thread_local PreparedSessionKeys keys;
  return keys;
}

PreparedSessionKeys::PreparedKey& PreparedSessionKeys::Get(SecretKey const& session_key) {
  // A media thread mostly sends or receives one stream at a time.
  Entry& latest = entries_[latest_];
  if (latest.prepared && latest.session_key == session_key) {
    latest.last_use = ++uses_;
    return *latest.prepared;
  }
  Entry* oldest = &entries_.front();
  for (Entry& entry : entries_) {
    if (entry.prepared && entry.session_key == session_key) {
      entry.last_use = ++uses_;
      latest_ = static_cast<std::size_t>(&entry - entries_.data());
      return *entry.prepared;
    }
    if (entry.last_use < oldest->last_use) oldest = &entry;
  }
  // Reset first, so that a failing construction leaves no stale pair.
  oldest->prepared.reset();
  oldest->session_key = session_key;
  oldest->prepared.emplace(session_key);
  oldest->last_use = ++uses_;
  latest_ = static_cast<std::size_t>(oldest - entries_.data());
  return *oldest->prepared;
}

}  // namespace jexobase
