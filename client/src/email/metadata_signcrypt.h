#pragma once

// Signcryption of one metadata item for one key holder: the key comes from
// the holder's e-mail seed, the signature from the signer's device key.

#include <string>

#include "api/key_validity.h"
#include "email/signcrypt_config.h"
#include "email_crypto/signcrypt.pb.h"
#include "keymaterial/email/email_entity.h"
#include "keymaterial/email/email_entity_with_secrets.h"

namespace jexobase::jxmail {

// A serialised SigncryptCiphertextTransport of the padded plaintext, signed
// with the signer's current device key under the key holder's latest seed.
std::string encrypt_and_sign_metadata(const EmailEntityWithSecrets& signer,
                                      const EmailEntityWithSecrets& key_holder,
                                      const std::string& plaintext, const SigncryptConfig& config);

// An opened item and how current the key that signed it still is.
struct VerifiedMetadata {
  std::string plaintext;
  KeyValidity signer_key_validity = KeyValidity::INVALID;
};

// The plaintext, verified under the signer key that the transport names and
// that satisfies the configuration's signer requirement.
VerifiedMetadata decrypt_and_verify_metadata(
    const EmailEntity& signer, const EmailEntityWithSecrets& key_holder,
    const email_crypto::SigncryptCiphertextTransport& transport, const SigncryptConfig& config);

}  // namespace jexobase::jxmail
