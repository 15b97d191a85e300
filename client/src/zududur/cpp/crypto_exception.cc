#include "zududur/cpp/crypto_exception.h"

namespace jexobase::jexobox {

namespace {

std::string Named(const char* description, int32_t code, const char* name) {
  return std::string(description) + "(" + std::to_string(code) + " ZududurError::" + name + ")";
}

}  // namespace

std::string CryptoException::MessageFor(const ZududurError& error) {
  const int32_t code = error.code();
  switch (code) {
    case ZududurError::DECRYPTION_FAILED:
      return Named(
          "Decryption failed. The message might be corrupted, or we might be using the wrong key.",
          code, "DECRYPTION_FAILED");
    case ZududurError::VERIFICATION_FAILED:
      return Named(
          "Signature verification failed. The message might be corrupted, or we might be using "
          "the wrong key.",
          code, "VERIFICATION_FAILED");
    case ZududurError::BAD_KEY_VERSION:
      return Named("Unexpected crypto error code ", code, "BAD_KEY_VERSION");
    case ZududurError::INCORRECT_LENGTH:
      return Named("Something, somewhere does not have the correct length.", code,
                   "INCORRECT_LENGTH");
    default:
      return "Unexpected crypto error code " + std::to_string(code);
  }
}

CryptoException::CryptoException(const ZududurError& error)
    : WithOwnCopy(MessageFor(error)), error_(error) {}

CryptoException::CryptoException(const std::string& message, const ZududurError& error)
    : WithOwnCopy(message), error_(error) {}

}  // namespace jexobase::jexobox
