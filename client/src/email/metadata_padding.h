#pragma once

// Block padding of metadata before it is signcrypted, so that ciphertext
// lengths reveal only a multiple of 16 bytes.

#include <string>

namespace jexobase::jxmail {

// Appends n bytes of value n, n = 16 - (length mod 16): 1 to 16 bytes, a
// full block when the input is already aligned.
std::string pad_metadata(const std::string& plaintext);

// Removes what pad_metadata appended; anything it cannot have made throws
// ClientException 1/72.
std::string unpad_metadata(const std::string& padded);

}  // namespace jexobase::jxmail
