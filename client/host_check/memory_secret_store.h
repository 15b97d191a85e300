#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/i_secret_store.h"

// The host's secret store, in memory: it outlives the library objects, so a
// restarted service finds what the first one stored.
class MemorySecretStore : public jexobase::ISecretStore {
 public:
  using Entries = std::map<std::string, std::vector<std::uint8_t>>;

  void Set(const std::string& key, const std::vector<std::uint8_t>& value) override;
  bool Get(const std::string& key, std::vector<std::uint8_t>* value) override;
  void Delete(const std::string& key) override;

  const Entries& entries() const { return entries_; }

 private:
  Entries entries_;
};
