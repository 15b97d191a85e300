#include "core/compression_exception.h"

namespace jexobase {

CompressionException::CompressionException(const std::string& detail)
    : WithOwnCopy(2, "CompressionException: " + detail, EXT_CODE_COMPRESSION) {}

CompressionException::~CompressionException() = default;

}  // namespace jexobase
