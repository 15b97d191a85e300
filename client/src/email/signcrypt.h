#pragma once

// The one-key core of metadata signcryption: the plaintext is signed, with
// the signature covering the symmetric key and who signcrypted for whom,
// then encrypted under that key.

#include <cstdint>
#include <string>

#include "email_crypto/signcrypt.pb.h"
#include "keymaterial/email/device_signing_key_pair.h"
#include "keymaterial/email/device_signing_public_key.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::jxmail {

// Written into every signature transport; readers refuse 0.
inline constexpr uint64_t kMetadataVersion = 1;

// The cake_aes stream of a SigncryptEncryptionPayload under `key`.
std::string signcrypt(const DeviceSigningKeyPair& signing_key,
                      const jexobox::encryption::symmetric::SecretKey& key,
                      const std::string& signing_label, const std::string& plaintext,
                      const email_crypto::SigncryptSigTransport& transport);

// The plaintext, returned only after the payload's material digest matched
// the one rebuilt here and its signature verified under `signer_key`.
std::string designcrypt(const DeviceSigningPublicKey& signer_key,
                        const jexobox::encryption::symmetric::SecretKey& key,
                        const std::string& signing_label, const std::string& ciphertext,
                        const email_crypto::SigncryptSigTransport& transport);

}  // namespace jexobase::jxmail
