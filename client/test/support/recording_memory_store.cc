#include "support/recording_memory_store.h"

#include <stdexcept>

namespace jexobase::testing {

void RecordingMemoryStore::SetMemoryKV(std::string const& key,
                                       std::vector<std::uint8_t> const& value) {
  log_.Add(RecordedCall{"SetMemoryKV", {key}, std::nullopt, value});
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = value;
}

bool RecordingMemoryStore::GetMemoryKV(std::string const& key, std::vector<std::uint8_t>* value) {
  log_.Add(RecordedCall{"GetMemoryKV", {key}, std::nullopt, {}});
  std::lock_guard<std::mutex> lock(mutex_);
  if (reads_throw_) throw std::runtime_error("memory store unavailable");
  auto found = values_.find(key);
  if (found == values_.end()) return false;
  *value = found->second;
  return true;
}

void RecordingMemoryStore::DeleteMemoryKV(std::string const& key) {
  log_.Add(RecordedCall{"DeleteMemoryKV", {key}, std::nullopt, {}});
  std::lock_guard<std::mutex> lock(mutex_);
  values_.erase(key);
}

void RecordingMemoryStore::set_reads_throw(bool reads_throw) {
  std::lock_guard<std::mutex> lock(mutex_);
  reads_throw_ = reads_throw;
}

std::optional<std::vector<std::uint8_t>> RecordingMemoryStore::Value(std::string const& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> RecordingMemoryStore::Keys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> keys;
  for (auto const& entry : values_) keys.push_back(entry.first);
  return keys;
}

}  // namespace jexobase::testing
