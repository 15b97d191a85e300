#pragma once

#include <string>

#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "core/export.h"

namespace jexobase {

// The text forms in which the host exchanges identifiers and keys with the
// library.

// Two lower-case hex digits per byte, high nibble first.
JEXOBASE_EXPORT std::string EncodeToHex(const std::string& bytes);
// Upper- and lower-case digits; an odd length or another character fails
// with code 1.
JEXOBASE_EXPORT ErrorOrResult<std::string, ErrorDesc> DecodeFromHex(const std::string& text);
// URL-safe base64 without padding.
JEXOBASE_EXPORT std::string EncodeToBase64URL(const std::string& bytes);
// Lenient: decodes up to the first character outside the URL-safe alphabet
// and drops bits that do not complete a byte.
JEXOBASE_EXPORT ErrorOrResult<std::string, ErrorDesc> DecodeFromBase64URL(const std::string& text);

}  // namespace jexobase
