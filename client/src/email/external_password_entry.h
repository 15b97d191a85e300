#pragma once

#include <string>

namespace jexobase::jxmailsrv {

// What a password-protected message gives one outside recipient: the
// message's manifest, the seed derived from the recipient's password and the
// binding of the recipient's box, by which the manifest is checked before
// anything is opened.
struct ExternalPasswordEntry {
  // The serialised ManifestCiphertextTransport.
  std::string manifest;
  // The 32-byte password seed as hexadecimal text.
  std::string seed;
  // The 32-byte associated data of the recipient's box as lower-case
  // hexadecimal text (64 characters).
  std::string recipient_sig_hash;
};

}  // namespace jexobase::jxmailsrv
