#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "meeting/i_rekeyer.h"
#include "support/patience.h"

namespace jexobase::testing {

// An IRekeyer that counts its passes and keeps when each one started. A test
// can make the next passes throw, or hold passes inside Rekey until it
// releases them, to see what the caller does meanwhile.
class CountingRekeyer : public IRekeyer {
 public:
  // The clock is not owned; pass starts are read from it.
  explicit CountingRekeyer(IClock& clock) : clock_(clock) {}

  void Rekey(const std::shared_ptr<Context>& ctx) override;
  void OnJexobaseError(const std::shared_ptr<Context>&, const ErrorDesc&) override {}

  // The next `count` passes throw a std::runtime_error "rekey failed".
  void FailNext(int count);
  // Passes that begin while held wait inside Rekey until Release.
  void Hold();
  void Release();

  // Waits in real time until `count` passes have begun.
  bool WaitForPasses(int count, std::chrono::milliseconds limit = kPatience);
  int passes() const;
  // The clock's UTCnow at the start of each pass, in order.
  std::vector<std::int64_t> pass_starts() const;

 private:
  IClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::int64_t> starts_;
  int failures_left_ = 0;
  bool held_ = false;
};

}  // namespace jexobase::testing
