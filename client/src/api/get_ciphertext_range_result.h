#pragma once

namespace jexobase::voicemail {

// The ciphertext range that holds a requested plaintext range.
struct GetCiphertextRangeResult {};

}  // namespace jexobase::voicemail
