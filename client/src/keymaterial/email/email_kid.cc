/*
 * Builds the key id that SameKid compares by hash, storing the key type as its enum number.
 */
#include "keymaterial/email/email_kid.h"

namespace jexobase::jxmail {

email_crypto::EmailKID MakeEmailKid(KeyType type, uint32_t generation) {
  email_crypto::EmailKID kid;
  kid.set_key_type(static_cast<uint32_t>(type));
  kid.set_generation(generation);
  return kid;
}

}  // namespace jexobase::jxmail
