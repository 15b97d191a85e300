#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

namespace jexobase {

// A map of at most `capacity` keys to shared values that drops the least
// recently used key when a new one would exceed it. Values are shared: an
// evicted value lives on for whoever still holds it. No lock of its own; the
// owner serialises every call.
template <typename K, typename V>
class LRUCache {
 public:
  explicit LRUCache(uint64_t capacity) : capacity_(capacity) {}

  // Null when absent; otherwise the key becomes the most recently used.
  std::shared_ptr<V> get(const K& key) {
    const auto found = map_.find(key);
    if (found == map_.end()) return nullptr;
    recency_.splice(recency_.begin(), recency_, found->second.first);
    return found->second.second;
  }

  // Inserts or replaces; either way the key becomes the most recently used.
  void set(const K& key, std::shared_ptr<V> value) {
    const auto found = map_.find(key);
    if (found != map_.end()) {
      found->second.second = std::move(value);
      recency_.splice(recency_.begin(), recency_, found->second.first);
      return;
    }
    recency_.push_front(key);
    map_.emplace(key, std::make_pair(recency_.begin(), std::move(value)));
    if (map_.size() > capacity_) evict_oldest();
  }

  void evict_oldest() {
    if (recency_.empty()) return;
    map_.erase(recency_.back());
    recency_.pop_back();
  }

 private:
  using Recency = std::list<K>;

  uint64_t capacity_;
  // Most recently used first.
  Recency recency_;
  std::unordered_map<K, std::pair<typename Recency::iterator, std::shared_ptr<V>>> map_;
};

}  // namespace jexobase
