#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/i_memory_store.h"
#include "support/call_log.h"

namespace jexobase::testing {

// The host's memory store, kept in memory. Every call is recorded, in order,
// under "SetMemoryKV", "GetMemoryKV" or "DeleteMemoryKV" with the key as
// ids[0] (and, for a set, the bytes as the value). With set_reads_throw,
// GetMemoryKV throws std::runtime_error("memory store unavailable").
class RecordingMemoryStore : public IMemoryStore {
 public:
  void SetMemoryKV(std::string const& key, std::vector<std::uint8_t> const& value) override;
  // An absent key gives false and leaves the value alone.
  bool GetMemoryKV(std::string const& key, std::vector<std::uint8_t>* value) override;
  void DeleteMemoryKV(std::string const& key) override;

  void set_reads_throw(bool reads_throw);
  std::optional<std::vector<std::uint8_t>> Value(std::string const& key) const;
  std::vector<std::string> Keys() const;

  CallLog& log() { return log_; }
  CallLog const& log() const { return log_; }

 private:
  mutable std::mutex mutex_;
  bool reads_throw_ = false;
  std::map<std::string, std::vector<std::uint8_t>> values_;
  CallLog log_{CallLog::Recorder::kHostApp};
};

}  // namespace jexobase::testing
