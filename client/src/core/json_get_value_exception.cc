#include "core/json_get_value_exception.h"

namespace jexobase {

JSONGetValueException::JSONGetValueException(const std::string& detail)
    : WithOwnCopy(2, "JSON error: " + detail, EXT_CODE_JSON_GET_VALUE) {}

JSONGetValueException::~JSONGetValueException() = default;

}  // namespace jexobase
