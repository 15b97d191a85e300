#include "phone/prepared_call_keys.h"

#include <atomic>

namespace jexobase::phone {

std::uint64_t PreparedCallKeys::NewKeyId() noexcept {
  static std::atomic<std::uint64_t> last_id{0};
  return last_id.fetch_add(1, std::memory_order_relaxed) + 1;
}

PreparedCallKeys& PreparedCallKeys::ForThisThread() {
  thread_local PreparedCallKeys keys;
  return keys;
}

PreparedCallKeys::PreparedKey& PreparedCallKeys::Get(std::uint64_t key_id, SecretKey const& key) {
  // A media thread mostly serves one call direction at a time.
  if (entries_[latest_].key_id == key_id) return use(entries_[latest_]);
  Entry* oldest = &entries_.front();
  for (Entry& entry : entries_) {
    if (entry.key_id == key_id) return use(entry);
    if (entry.last_use < oldest->last_use) oldest = &entry;
  }
  // Emptied first, so that a failure on the way leaves no entry that could
  // match with a key it does not hold.
  oldest->key_id = 0;
  oldest->prepared.reset();
  oldest->prepared.emplace(key);
  oldest->key_id = key_id;
  return use(*oldest);
}

PreparedCallKeys::PreparedKey& PreparedCallKeys::use(Entry& entry) {
  entry.last_use = ++uses_;
  latest_ = static_cast<std::size_t>(&entry - entries_.data());
  return *entry.prepared;
}

}  // namespace jexobase::phone
