#include "email/doctor_for_recipient.h"

#include <unordered_set>

#include "core/client_exception.h"
#include "email/entity_lookups.h"
#include "email/validate_manifest.h"
#include "zududur/cpp/key_access_error.h"

namespace jexobase::jxmail {

namespace {

using Box = email_crypto::RecipientBoxes_RecipientBox;

constexpr int kNoRecipientBox = 50006;
constexpr int kStrandedRecipient = 50007;

NormalizedJxmailAddress box_address(const Box& box) {
  return NormalizedJxmailAddress(box.recipient_email_address().email());
}

// A box handed to a recipient must open for it: only key-less virtual users
// may come without a sealed key.
void check_kept_box(const Box& box) {
  const std::string& address = box.recipient_email_address().email();
  const auto type = parse_entity_type(box.recipient_id().entity_type());
  if (type == EntityType::VIRTUAL_USER) {
    if (!box.sealed_key_box().empty()) {
      throw ClientException(1, "doctor_for_recipient: virtual users cannot have keys: " + address,
                            EXT_CODE_NONE);
    }
    return;
  }
  if (!box.sealed_key_box().empty()) return;
  if (type == EntityType::E2E_USER && box.recipient_public_encryption_key().key().empty()) {
    throw KeyAccessError(kStrandedRecipient, "no public key found in box, user stranded?");
  }
  throw ClientException(
      1,
      "doctor_for_recipient: cannot send email with empty box; was it supposed to be a draft? " +
          address,
      EXT_CODE_NONE);
}

}  // namespace

email_crypto::ManifestCiphertextTransport doctor_for_recipient(
    const NormalizedJxmailAddress& sender, const std::vector<EmailEntity>& sender_entities,
    const NormalizedJxmailAddress& recipient, const std::vector<EmailEntity>& recipient_entities,
    const email_crypto::ManifestCiphertextTransport& transport, const std::string& bcc_header) {
  const EmailEntity signer = extract_untrusted_signer(transport);
  validate_manifest(transport, bcc_header, sender, sender_entities, &signer, recipient,
                    ManifestValidationPoint::DOCTOR, MailboxType::NONE);

  std::unordered_set<NormalizedJxmailAddress> wanted{recipient};
  for (const EmailEntity& entity : sender_entities) wanted.insert(entity.get_email_address());
  for (const EmailEntity& entity : recipient_entities) wanted.insert(entity.get_email_address());

  std::vector<Box> kept;
  bool recipient_has_box = false;
  for (const Box& box : transport.recipient_boxes().boxes()) {
    const NormalizedJxmailAddress address = box_address(box);
    if (wanted.count(address) == 0) continue;
    kept.push_back(box);
    recipient_has_box = recipient_has_box || address == recipient;
  }
  if (!recipient_has_box) {
    throw ClientException(
        kNoRecipientBox,
        std::string(__func__) + ": no recipient box found for: " + recipient.ToString(),
        EXT_CODE_NONE);
  }

  email_crypto::ManifestCiphertextTransport copy = transport;
  copy.clear_secrets();
  copy.clear_password_expiration_seconds();

  if (is_entity_or_delegate_of(recipient, sender, sender_entities)) {
    // The sender's side keeps every box, so its copy still shows who the mail
    // went to, but no longer carries keys meant for others.
    for (Box& box : *copy.mutable_recipient_boxes()->mutable_boxes()) {
      if (wanted.count(box_address(box)) == 0) box.clear_sealed_key_box();
    }
    return copy;
  }

  copy.clear_bcc_commitment_key();
  copy.clear_recipient_commitment_key();
  copy.clear_recipient_commitment();
  copy.clear_recipient_commitment_signature();
  copy.mutable_recipient_boxes()->clear_boxes();
  for (const Box& box : kept) {
    check_kept_box(box);
    *copy.mutable_recipient_boxes()->add_boxes() = box;
  }
  return copy;
}

}  // namespace jexobase::jxmail
