#pragma once

// The structural and cryptographic checks every manifest passes before it is
// relied on (after creation, before doctoring, before decryption), and the
// small readers of a transport. Nothing here opens a box or decrypts.

#include <cstdint>
#include <string>
#include <vector>

#include "api/email_verification.h"
#include "email/manifest_validation_point.h"
#include "email_crypto/manifest.pb.h"
#include "keymaterial/email/email_entity.h"
#include "keymaterial/email/normalized_jxmail_address.h"

namespace jexobase::jxmail {

// Lowest manifest version accepted at `point`; an unknown point throws
// ClientException 13001.
uint64_t get_min_manifest_version(ManifestValidationPoint point);

// ClientException 13001 "check_nonempty: <name> may not be empty" for an
// empty `value`.
void check_nonempty(const std::string& value, const std::string& name);

// Whether the transport's signer kid names a device.
bool manifest_is_signed(const email_crypto::ManifestCiphertextTransport& transport);

// The From address the transport claims: field 17 when non-empty, else the
// signer's address; normalised.
NormalizedJxmailAddress extract_sender_email(
    const email_crypto::ManifestCiphertextTransport& transport);

// The signer as the transport claims it, before the key server confirms it:
// one signing key (validity 2), no encryption key.
EmailEntity extract_untrusted_signer(const email_crypto::ManifestCiphertextTransport& transport);

// What validation established about the recipient boxes of a copy.
enum class RecipientCheck {
  // Not checked: unsigned mail or a recipient's copy.
  UNCHECKED,
  // A copy opened by its own sender or a delegate whose boxes prove nothing:
  // in any mailbox when its recipient commitment is an HMAC keyed by the
  // copy's own field, which whoever stores the copy can recompute; at any
  // version when it is filed in the inbox, where no commitment is checked.
  UNBOUND,
  // The sender's copy outside the inbox, whose signed commitment binds every
  // keyed box.
  BOUND,
};

// Throws on the first failed check (ClientException 13001 "validate_manifest:
// ..." unless the check names its own error). `signer` is null for unsigned
// mail; `reader` is empty at creation.
RecipientCheck validate_manifest(const email_crypto::ManifestCiphertextTransport& transport,
                                 const std::string& bcc_header,
                                 const NormalizedJxmailAddress& sender,
                                 const std::vector<EmailEntity>& sender_entities,
                                 const EmailEntity* signer, const NormalizedJxmailAddress& reader,
                                 ManifestValidationPoint point, MailboxType mailbox);

}  // namespace jexobase::jxmail
