#include "core/json_parse_exception.h"

namespace jexobase {

JSONParseException::JSONParseException(const std::string& detail)
    : WithOwnCopy(1, "JSON parse error: " + detail, EXT_CODE_JSON_PARSE) {}

JSONParseException::~JSONParseException() = default;

}  // namespace jexobase
