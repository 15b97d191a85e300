#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "core/error_desc.h"
#include "core/exception_info.h"
#include "core/exception_type.h"
#include "core/internal_error_extended_code.h"
#include "core/own_copy.h"

namespace jexobase {

// The base of every failure inside the library. what() is fixed at
// construction as the decimal error code, ": " and the message; the info is
// never null and is shared with the ErrorDesc values made from the error.
class InternalError : public WithOwnCopy<InternalError, std::runtime_error> {
 public:
  // Exception type 3 (internal error) with the given extended code.
  InternalError(int error_code, std::string error_msg, InternalErrorExtendedCode ext_code);
  InternalError(int error_code, std::string error_msg, InternalErrorExtendedCode ext_code,
                ExceptionType exception_type);
  // Shares the caller's info; a null info is replaced by a default one
  // (exception type 3, extended code 0) so that the info is never null.
  InternalError(int error_code, std::string error_msg,
                std::shared_ptr<InternalErrorExceptionInfo> info);
  ~InternalError() override;

  InternalError(const InternalError&) = default;
  InternalError& operator=(const InternalError&) = default;

  int get_error_code() const { return error_code; }
  // The setters leave what() as it was built.
  void set_error_code(int code) { error_code = code; }
  // The message without the code.
  const std::string& get_error_msg() const { return error_msg; }
  void set_error_msg(std::string msg) { error_msg = std::move(msg); }
  InternalErrorExtendedCode get_ext_code() const { return info->get_ext_code(); }
  const std::shared_ptr<InternalErrorExceptionInfo>& get_info() const { return info; }

  // The code, the message and the same info object, shared.
  ErrorDesc ToErrorDesc() const;

 private:
  int error_code;
  std::string error_msg;
  std::shared_ptr<InternalErrorExceptionInfo> info;
};

}  // namespace jexobase
