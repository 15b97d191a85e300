#pragma once

#include <string>
#include <utility>

#include "core/error_desc.h"
#include "core/jexobase_throw_error.h"

namespace jexobase {

// Either a result or an error, with a flag that tells which is meant: what
// every host callback that ends an asynchronous request receives. Test
// is_result() before reading either side.
template <typename T, typename E = ErrorDesc>
class ErrorOrResult {
 public:
  // A result: the error is the default one.
  ErrorOrResult(const T& result) : result_(result), error_(), is_result_(true) {}
  ErrorOrResult(T&& result) : result_(std::move(result)), error_(), is_result_(true) {}
  // An error: the result is default-constructed.
  ErrorOrResult(const E& error) : result_(), error_(error), is_result_(false) {}
  ErrorOrResult(E&& error) : result_(), error_(std::move(error)), is_result_(false) {}

  bool is_result() const { return is_result_; }

  // The result; for an error throws std::runtime_error with the error's
  // message.
  const T& get_result() const {
    if (!is_result_) {
      jexobase_throw_error("ErrorOrResult: tried to get a result but it's an error: " +
                           error_.get_error_msg());
    }
    return result_;
  }

  // The error; for a result throws std::runtime_error.
  const E& get_error() const {
    if (is_result_) {
      jexobase_throw_error("ErrorOrResult: tried to get an error but it's a result");
    }
    return error_;
  }

 private:
  T result_;
  E error_;
  bool is_result_;
};

}  // namespace jexobase
