#include "core/protobuf_serialize_exception.h"

namespace jexobase {

ProtobufSerializeException::ProtobufSerializeException()
    : WithOwnCopy(1, "serialize message error", EXT_CODE_PROTOBUF_SERIALIZE) {}

ProtobufSerializeException::ProtobufSerializeException(const std::string& detail)
    : WithOwnCopy(1, "serialize message error: " + detail, EXT_CODE_PROTOBUF_SERIALIZE) {}

ProtobufSerializeException::~ProtobufSerializeException() = default;

}  // namespace jexobase
