#include "email/jxmail.h"

namespace jexobase::jxmail {

ErrorOrResult<std::pair<ManifestEntry, std::string>> Jxmail::EncryptPiece(
    std::string const& plaintext) {
  return IJxmail::EncryptPiece(plaintext);
}

ErrorOrResult<std::string> Jxmail::DecryptPiece(ManifestEntry const& entry,
                                                std::string const& ciphertext) {
  return IJxmail::DecryptPiece(entry, ciphertext);
}

}  // namespace jexobase::jxmail
