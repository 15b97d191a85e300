#pragma once

// What kind of reader a recipient box of a received manifest is for, read
// from the box's raw entity-id type and key id (absent parts read as 0).

#include <string>

#include "email_crypto/manifest.pb.h"

namespace jexobase {
namespace jxmail {

// E2E_USER or E2E_GROUP.
bool entity_is_e2e(const email_crypto::RecipientBoxes_RecipientBox& box);
bool entity_is_virtual(const email_crypto::RecipientBoxes_RecipientBox& box);
bool entity_is_preprovision(const email_crypto::RecipientBoxes_RecipientBox& box);
bool entity_is_plaintext_group(const email_crypto::RecipientBoxes_RecipientBox& box);
// EXTERNAL with a key of type EXTERNAL_PLAINTEXT or EXTERNAL_PASSWORD_ENCRYPTED.
bool entity_is_external_plaintext(const email_crypto::RecipientBoxes_RecipientBox& box);
bool entity_is_external_password_encrypted(const email_crypto::RecipientBoxes_RecipientBox& box);

}  // namespace jxmail

// "<" + hex of the recipient's id bytes + "|" + key generation + ">".
std::string printf_short(const email_crypto::RecipientBoxes_RecipientBox& box);

}  // namespace jexobase
