#pragma once

// The associated data that binds one recipient box to its manifest: the WOOF
// digest of a RecipientSigMaterial. Writer and reader build it alike from
// what the transport says, so a box opens only for the manifest, recipient
// key and signer it was made for.

#include <array>
#include <cstdint>
#include <optional>

#include "email_crypto/email_crypto.pb.h"
#include "email_crypto/manifest.pb.h"
#include "keymaterial/email/normalized_jxmail_address.h"
#include "raradiver/v1/epoch_records.pb.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::jxmail {

// The signer's id, kid, address and the sender address go in only together
// with a signing public key; the BCC commitment and the sigmat transport only
// when given. `jtt_root` is always set, even when empty.
std::array<uint8_t, 32> assemble_associated_data(
    const NormalizedJxmailAddress& sender_address, const email_crypto::EntityID& signer_id,
    const email_crypto::SigningKID& signer_kid,
    const std::optional<jexobox::signing::PublicKey>& signing_public_key,
    const NormalizedJxmailAddress& signer_address,
    const jexobox::encryption::asymmetric::PublicKey& ephemeral_public_key,
    const email_crypto::EntityID& recipient_id, const email_crypto::EmailKID& recipient_kid,
    const jexobox::encryption::asymmetric::PublicKey& recipient_public_key,
    const NormalizedJxmailAddress& recipient_address,
    const std::array<uint8_t, 32>& manifest_ciphertext_hash,
    const std::optional<std::array<uint8_t, 32>>& bcc_commitment, uint64_t version,
    const raradiver::v1::HistoryTreeRoot& jtt_root,
    const std::optional<email_crypto::RecipientSigMaterialTransport>& sigmat_xport);

}  // namespace jexobase::jxmail
