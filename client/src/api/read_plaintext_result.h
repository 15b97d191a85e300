#pragma once

namespace jexobase::voicemail {

// The plaintext bytes of one ReadPlaintext request.
struct ReadPlaintextResult {};

}  // namespace jexobase::voicemail
