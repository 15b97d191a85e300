#include "core/client_exception.h"

#include <utility>

namespace jexobase {

ClientException::ClientException(int error_code, std::string error_msg,
                                 InternalErrorExtendedCode ext_code)
    : WithOwnCopy(error_code, std::move(error_msg), ext_code, EXCEPTION_TYPE_CLIENT) {}

ClientException::~ClientException() = default;

}  // namespace jexobase
