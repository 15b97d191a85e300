#pragma once

// Who an encrypted metadata item says signed it, read before any key is
// looked up so that the reader knows whose key to fetch.

#include <utility>

#include "api/jb_device_id.h"
#include "email_crypto/signcrypt.pb.h"
#include "keymaterial/email/normalized_jxmail_address.h"

namespace jexobase::jxmail {

// The claimed signer's address and signing device, from the first
// signcryption; nothing is verified. No signcryption: ClientException 1/73.
std::pair<NormalizedJxmailAddress, JBDeviceID> extract_metadata_signer(
    const email_crypto::AsymmetricSigncryptCiphertextTransport& transport);

}  // namespace jexobase::jxmail
