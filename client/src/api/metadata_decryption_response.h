#pragma once

#include <optional>
#include <string>

#include "api/key_validity.h"

namespace jexobase::jxmail {

// A decrypted label or user setting, signed by the signed-in user or one of
// the owner's key holders; or a decrypted subject, which whoever sent the
// mail may have signed, so that the host must compare its signer with the
// mail's sender.
struct MetadataDecryptionResponse {
  // Exactly the bytes the writer encrypted.
  std::string plaintext;
  // The verified signer's address and how current its signing key still is
  // (INVALID for a device since revoked); absent for a label the server
  // made, which authenticates no signer.
  std::optional<std::string> signer_address;
  std::optional<KeyValidity> signer_key_validity;
  // True when the item is not keyed to exactly the owner's current entities
  // and should be encrypted again; the plaintext is delivered either way.
  // Always false for a subject.
  bool delegation_group_keyed_incorrectly = false;
};

}  // namespace jexobase::jxmail
