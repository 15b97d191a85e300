/*
 * Builds entity ids out of normalised addresses and reads them back from hex text. The makers for
 * a fixed type only choose that type and leave the rest to make_address_entity_id, so a change to
 * how an id is written there reaches them too.
 */
#include "keymaterial/email/entity_id.h"

#include "core/hex.h"
#include "core/proto_parse.h"

namespace jexobase::jxmail {

email_crypto::EntityID make_address_entity_id(const NormalizedJxmailAddress& address,
                                              EntityType type) {
  email_crypto::EntityID id;
  // The normalised text goes in, so the local parts "Ann+news" and "ann" in one domain give the
  // same id bytes.
  id.set_id(address.ToString());
  // Written even when 0, so a draft's id says it has no type.
  id.set_entity_type(static_cast<uint32_t>(type));
  return id;
}

email_crypto::EntityID parseEntityID(const std::string& text) {
  return protoParseFromString<email_crypto::EntityID>(hexDecodeToString(text));
}

email_crypto::EntityID make_external_entity_id(const NormalizedJxmailAddress& address) {
  return make_address_entity_id(address, EntityType::EXTERNAL);
}

email_crypto::EntityID make_plaintext_group_entity_id(const NormalizedJxmailAddress& address) {
  return make_address_entity_id(address, EntityType::PLAINTEXT_GROUP);
}

email_crypto::EntityID make_preprovision_entity_id(const NormalizedJxmailAddress& address) {
  return make_address_entity_id(address, EntityType::PREPROVISION_USER);
}

}  // namespace jexobase::jxmail
