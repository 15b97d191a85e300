#include "memory_secret_store.h"

void MemorySecretStore::Set(const std::string& key, const std::vector<std::uint8_t>& value) {
  entries_[key] = value;
}

bool MemorySecretStore::Get(const std::string& key, std::vector<std::uint8_t>* value) {
  const auto found = entries_.find(key);
  if (found == entries_.end()) {
    value->clear();
  } else {
    *value = found->second;
  }
  return true;
}

void MemorySecretStore::Delete(const std::string& key) { entries_.erase(key); }
