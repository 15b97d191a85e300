#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace jexobase::idp_internal {

// A make-once cache for work behind the host's network: each key's value is
// made at most once for the life of the cache, and concurrent askers for one
// key share that making. Value is an ErrorOrResult, so a failure is kept like
// a result. Nothing expires and nothing is evicted.
//
// Lock order: cache lock, then entry lock. A maker holds only its entry's
// lock; an asker that finds an entry waits for it holding the cache lock.
template <typename Key, typename Value>
class IdpCache {
 public:
  struct Lookup {
    Value value;
    // True when the value was not made by this call.
    bool from_cache;
  };
  using Create = std::function<Value()>;
  // Whether an outcome may be kept for later askers.
  using Keep = std::function<bool(const Value&)>;

  virtual ~IdpCache() = default;

  // The value of `key`, made with `create` when no kept value exists. An
  // outcome that `keep` refuses (an empty `keep` refuses none) is handed to
  // this caller only; the next asker makes the value again. When `create`
  // throws, the exception propagates and nothing is kept.
  Lookup GetForKey(const Key& key, const Create& create, const Keep& keep = {}) {
    std::unique_lock<std::mutex> cache_lock(mutex_);
    std::shared_ptr<Entry>& slot = entries_[key];
    if (!slot) slot = std::make_shared<Entry>();
    const std::shared_ptr<Entry> entry = slot;
    std::unique_lock<std::mutex> entry_lock(entry->mutex);
    if (entry->value) return Lookup{*entry->value, true};
    cache_lock.unlock();

    Value value = create();
    if (!keep || keep(value)) entry->value = value;
    return Lookup{std::move(value), false};
  }

 private:
  struct Entry {
    std::mutex mutex;
    // Empty until an outcome is kept; until then the entry is made by
    // whoever holds its lock next.
    std::optional<Value> value;
  };

  std::mutex mutex_;
  std::unordered_map<Key, std::shared_ptr<Entry>> entries_;
};

}  // namespace jexobase::idp_internal
