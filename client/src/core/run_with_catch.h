#pragma once

#include <exception>
#include <string>

#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "core/exception_to_error_desc.h"

namespace jexobase {

// Runs fn and returns what it returns; whatever it throws becomes the error
// that ExceptionToErrorDesc makes of it under `operation`. Never throws,
// never logs.
template <typename R, typename Fn>
ErrorOrResult<R, ErrorDesc> runWithCatch(const std::string& operation, const Fn& fn) {
  try {
    return fn();
  } catch (...) {
    return ExceptionToErrorDesc(operation, std::current_exception());
  }
}

}  // namespace jexobase
