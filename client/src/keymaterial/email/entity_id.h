#pragma once

// Making and reading `email_crypto.EntityID`s. The ids of entities without
// signature chains are their normalised address itself, never a hash of it.

#include <string>

#include "api/entity_type.h"
#include "email_crypto/email_crypto.pb.h"
#include "keymaterial/email/normalized_jxmail_address.h"

namespace jexobase::jxmail {

// The entity id that a lower-case hex text of its serialised message
// encodes. Bad hex throws std::runtime_error, bytes that do not parse
// ProtobufParseException.
email_crypto::EntityID parseEntityID(const std::string& text);

// The address as id bytes, the type set (explicitly, even UNKNOWN), no cloud
// id: the id of every entity without signature chains.
email_crypto::EntityID make_address_entity_id(const NormalizedJxmailAddress& address,
                                              EntityType type);

// The address as id bytes with type EXTERNAL, PLAINTEXT_GROUP or
// PREPROVISION_USER; no cloud id.
email_crypto::EntityID make_external_entity_id(const NormalizedJxmailAddress& address);
email_crypto::EntityID make_plaintext_group_entity_id(const NormalizedJxmailAddress& address);
email_crypto::EntityID make_preprovision_entity_id(const NormalizedJxmailAddress& address);

}  // namespace jexobase::jxmail
