#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "instrumenters/i_net_instrumenter.h"
#include "instrumenters/instrumentation_stat.h"

namespace jexobase {

// The sizes and durations of one tag's exchanges, always merged together.
struct NetInstrumentationStat {
  InstrumentationStat<uint64_t> size;
  InstrumentationStat<int64_t> duration;

  void Merge(const NetInstrumentationStat& other) {
    size.Merge(other.size);
    duration.Merge(other.duration);
  }
};

// In-memory network statistics; safe from any thread.
class NetInstrumenter : public INetInstrumenter {
 public:
  std::string AddEvent(const std::string& tag, uint64_t bytes, bool upload,
                       int64_t duration_ms) override;
  std::string LogInterval() override;
  std::string LogTotal() override;

 private:
  using TagStats = std::unordered_map<std::string, NetInstrumentationStat>;

  // Callers hold mutex_.
  void endInterval();

  std::mutex mutex_;
  TagStats interval_uploads_;
  TagStats total_uploads_;
  TagStats interval_downloads_;
  TagStats total_downloads_;
};

}  // namespace jexobase
