#pragma once

#include <cstdint>
#include <string>

namespace jexobase {

// Bytes and durations of the key-server exchanges, per endpoint tag, over
// the current interval and since construction. Every operation returns a
// text for its caller to log.
class INetInstrumenter {
 public:
  virtual ~INetInstrumenter() = default;

  virtual std::string AddEvent(const std::string& tag, uint64_t bytes, bool upload,
                               int64_t duration_ms) = 0;
  // The interval's tables (uploads, then downloads); then folds the interval
  // into the totals and starts a new one.
  virtual std::string LogInterval() = 0;
  // Ends the interval as LogInterval does, then returns the totals' tables.
  virtual std::string LogTotal() = 0;
};

}  // namespace jexobase
