#include "email/recipient_box_predicates.h"

#include <cstdint>

#include "api/entity_type.h"
#include "core/hex.h"
#include "keymaterial/email/key_type.h"

namespace jexobase {
namespace jxmail {
namespace {

// Unclamped: a type this build does not know matches no predicate.
bool HasType(const email_crypto::RecipientBoxes_RecipientBox& box, EntityType type) {
  return box.recipient_id().entity_type() == static_cast<uint32_t>(type);
}

bool HasKeyType(const email_crypto::RecipientBoxes_RecipientBox& box, KeyType type) {
  return box.recipient_encryption_kid().key_type() == static_cast<uint32_t>(type);
}

}  // namespace

bool entity_is_e2e(const email_crypto::RecipientBoxes_RecipientBox& box) {
  return HasType(box, EntityType::E2E_USER) || HasType(box, EntityType::E2E_GROUP);
}

bool entity_is_virtual(const email_crypto::RecipientBoxes_RecipientBox& box) {
  return HasType(box, EntityType::VIRTUAL_USER);
}

bool entity_is_preprovision(const email_crypto::RecipientBoxes_RecipientBox& box) {
  return HasType(box, EntityType::PREPROVISION_USER);
}

bool entity_is_plaintext_group(const email_crypto::RecipientBoxes_RecipientBox& box) {
  return HasType(box, EntityType::PLAINTEXT_GROUP);
}

bool entity_is_external_plaintext(const email_crypto::RecipientBoxes_RecipientBox& box) {
  return HasType(box, EntityType::EXTERNAL) && HasKeyType(box, KeyType::EXTERNAL_PLAINTEXT);
}

bool entity_is_external_password_encrypted(const email_crypto::RecipientBoxes_RecipientBox& box) {
  return HasType(box, EntityType::EXTERNAL) &&
         HasKeyType(box, KeyType::EXTERNAL_PASSWORD_ENCRYPTED);
}

}  // namespace jxmail

std::string printf_short(const email_crypto::RecipientBoxes_RecipientBox& box) {
  // Appended piece by piece, as in EmailEntity::printf_short.
  std::string out = "<";
  out += hexEncodeUnchecked(box.recipient_id().id());
  out += "|";
  out += std::to_string(box.recipient_encryption_kid().generation());
  out += ">";
  return out;
}

}  // namespace jexobase
