#pragma once

// Cutting a validated manifest down for one recipient before it is stored in
// that recipient's mailbox: no secrets, no password expiry, and on the
// recipient's side no boxes or commitments that concern others.

#include <string>
#include <vector>

#include "email_crypto/manifest.pb.h"
#include "keymaterial/email/email_entity.h"
#include "keymaterial/email/normalized_jxmail_address.h"

namespace jexobase::jxmail {

// Validates `transport` (point DOCTOR, signer as the transport claims it)
// and returns the copy for `recipient`. A recipient without a box of its own
// gets ClientException 50006.
email_crypto::ManifestCiphertextTransport doctor_for_recipient(
    const NormalizedJxmailAddress& sender, const std::vector<EmailEntity>& sender_entities,
    const NormalizedJxmailAddress& recipient, const std::vector<EmailEntity>& recipient_entities,
    const email_crypto::ManifestCiphertextTransport& transport, const std::string& bcc_header);

}  // namespace jexobase::jxmail
