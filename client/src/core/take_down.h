#pragma once

#include <exception>

#include "core/log_level.h"

namespace jexobase {

// Marks an exception as the end that its owner's own take-down made of a
// piece of work (a meeting being left refuses its writes): it is no failure,
// and whoever reports failures to the host tells it nothing of it.
class TakeDown {
 public:
  virtual ~TakeDown() = default;

 protected:
  TakeDown() = default;
  TakeDown(const TakeDown&) = default;
  TakeDown& operator=(const TakeDown&) = default;
};

// Whether `error` is marked as its owner's own take-down; false for null.
bool IsTakeDown(const std::exception_ptr& error);

// The level at which a failure of `error` is logged: Info for a take-down,
// which is no failure, else Error.
LogLevel FailureLogLevel(const std::exception_ptr& error);

}  // namespace jexobase
