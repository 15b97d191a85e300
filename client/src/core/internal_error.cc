#include "core/internal_error.h"

#include <utility>

namespace jexobase {
namespace {

std::string WhatText(int error_code, const std::string& error_msg) {
  return std::to_string(error_code) + ": " + error_msg;
}

}  // namespace

InternalError::InternalError(int error_code, std::string error_msg,
                             InternalErrorExtendedCode ext_code)
    : InternalError(error_code, std::move(error_msg), ext_code, EXCEPTION_TYPE_INTERNAL) {}

InternalError::InternalError(int error_code, std::string error_msg,
                             InternalErrorExtendedCode ext_code, ExceptionType exception_type)
    : InternalError(error_code, std::move(error_msg),
                    std::make_shared<InternalErrorExceptionInfo>(exception_type, ext_code)) {}

InternalError::InternalError(int error_code, std::string error_msg,
                             std::shared_ptr<InternalErrorExceptionInfo> info)
    : WithOwnCopy(WhatText(error_code, error_msg)),
      error_code(error_code),
      error_msg(std::move(error_msg)),
      info(info ? std::move(info)
                : std::make_shared<InternalErrorExceptionInfo>(EXCEPTION_TYPE_INTERNAL,
                                                               EXT_CODE_NONE)) {}

InternalError::~InternalError() = default;

ErrorDesc InternalError::ToErrorDesc() const { return ErrorDesc(error_code, error_msg, info); }

}  // namespace jexobase
