#include "core/protobuf_parse_exception.h"

namespace jexobase {

ProtobufParseException::ProtobufParseException()
    : WithOwnCopy(6001, "parsing message error", EXT_CODE_PROTOBUF_PARSE) {}

ProtobufParseException::ProtobufParseException(const std::string& detail)
    : WithOwnCopy(6001, "parsing message error: " + detail, EXT_CODE_PROTOBUF_PARSE) {}

ProtobufParseException::~ProtobufParseException() = default;

}  // namespace jexobase
