#pragma once

#include <string>

namespace jexobase::jxmail {

// A decrypted label or user setting. The signer was verified during
// decryption, so nothing about it is reported here.
struct MetadataDecryptionResponse {
  // Exactly the bytes the writer encrypted.
  std::string plaintext;
  // True when the item is not keyed to exactly the owner's current entities
  // and should be encrypted again; the plaintext is delivered either way.
  bool delegation_group_keyed_incorrectly = false;
};

}  // namespace jexobase::jxmail
