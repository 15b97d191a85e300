#include "core/protobuf_missing_field_exception.h"

namespace jexobase {

ProtobufMissingFieldException::ProtobufMissingFieldException()
    : WithOwnCopy(6002, "some field(s) in protobuf message are empty",
                  EXT_CODE_PROTOBUF_MISSING_FIELD) {}

ProtobufMissingFieldException::ProtobufMissingFieldException(const std::string& field)
    : WithOwnCopy(6002, field + " is empty", EXT_CODE_PROTOBUF_MISSING_FIELD) {}

ProtobufMissingFieldException::~ProtobufMissingFieldException() = default;

}  // namespace jexobase
