#pragma once

// Signcryption of one metadata item for every key holder of its owner: each
// recipient gets its own signcryption under a key derived from an X25519
// exchange between a fresh ephemeral key and the recipient's mail key, bound
// to the recipient record and the owner.

#include <string>
#include <vector>

#include "email/metadata_signcrypt.h"
#include "email/signcrypt_config.h"
#include "email_crypto/signcrypt.pb.h"
#include "keymaterial/email/email_entity.h"
#include "keymaterial/email/email_entity_with_secrets.h"

namespace jexobase::jxmail {

// A serialised AsymmetricSigncryptCiphertextTransport with one record per
// recipient that is not a virtual user, in the given order. Without a
// signer each signcryption is signed with the key derived for its
// recipient.
std::string asymmetric_encrypt_metadata(const EmailEntity& owner,
                                        const EmailEntityWithSecrets* signer,
                                        const std::vector<EmailEntity>& recipients,
                                        const std::string& plaintext,
                                        const AsymmetricSigncryptConfig& config);

// The plaintext from the first record that names the reader (it alone is
// tried). Without a signer the signature is checked against the key derived
// for the reader, which authenticates no sender.
VerifiedMetadata asymmetric_decrypt_metadata(
    const EmailEntity& owner, const EmailEntity* signer, const EmailEntityWithSecrets* reader,
    const email_crypto::AsymmetricSigncryptCiphertextTransport& transport,
    const AsymmetricSigncryptConfig& config);

}  // namespace jexobase::jxmail
