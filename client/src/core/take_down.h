#pragma once

#include <exception>
#include <string>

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

// Test builds: a line logged at the error level or above while the
// exception being handled is a take-down fails the test (core/check_report.h):
// the handler tells of the owner's own end as a failure. The line is named by
// its logger's `label`, its `func` and its `text`. Elsewhere it does nothing.
void CheckNoTakeDownLoggedAsFailure(LogLevel level, const std::string& label,
                                    const std::string& func, const std::string& text);

}  // namespace jexobase
