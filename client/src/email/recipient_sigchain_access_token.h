#pragma once

// The token in a recipient box that lets the recipient read the sender's
// signature chain: the signer's signature over who sent what to whom.

#include <array>
#include <cstdint>

#include "email_crypto/email_crypto.pb.h"
#include "email_crypto/manifest.pb.h"
#include "raradiver/v1/epoch_records.pb.h"
#include "zududur/cpp/key_types.h"
#include "zududur/cpp/signing_key_pair.h"

namespace jexobase::jxmail {

email_crypto::RecipientSigchainAccessTokenTransport make_recipient_sigchain_access_token(
    const email_crypto::EntityID& signer_id, const SigningKeyPair& key_pair,
    const email_crypto::EntityID& recipient_id,
    const std::array<uint8_t, 32>& manifest_ciphertext_hash,
    const raradiver::v1::HistoryTreeRoot& jtt_root);

// Returns when the token's signature verifies under `signing_public_key`;
// only the signature is checked, not the ids or hash the token names.
// Failures are ClientExceptions whose message begins with this function's
// name (code 1, extended code 74 for anything but a ClientException).
void verify_recipient_sigchain_access_token(
    const jexobox::signing::PublicKey& signing_public_key,
    const email_crypto::RecipientSigchainAccessTokenTransport& token);

}  // namespace jexobase::jxmail
