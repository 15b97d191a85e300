#pragma once

#include <chrono>

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// The elapsed time a peer reports differs from the locally perceived one by
// more than the allowed maximum. Code 1, extended code 9; keeps the three
// durations.
class ElapsedTimeException : public WithOwnCopy<ElapsedTimeException, InternalError> {
 public:
  ElapsedTimeException(std::chrono::nanoseconds remote_elapsed_duration,
                       std::chrono::nanoseconds perceived_elapsed_duration,
                       std::chrono::nanoseconds max_elapsed_time_diff);
  ~ElapsedTimeException() override;

  std::chrono::nanoseconds get_remote_elapsed_duration() const { return remote_; }
  std::chrono::nanoseconds get_perceived_elapsed_duration() const { return perceived_; }
  std::chrono::nanoseconds get_max_elapsed_time_diff() const { return max_; }

 private:
  std::chrono::nanoseconds remote_;
  std::chrono::nanoseconds perceived_;
  std::chrono::nanoseconds max_;
};

}  // namespace jexobase
