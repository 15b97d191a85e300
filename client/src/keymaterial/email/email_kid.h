#pragma once

// Key ids of e-mail keys, and the rule by which a key record matches one: the
// canonical hashes of the record's own id and of the given id are equal. So a
// generation of 0 matches whether or not it was written, and an id carrying
// extension fields never matches a record.

#include <cstdint>

#include "email_crypto/email_crypto.pb.h"
#include "keymaterial/email/key_type.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::jxmail {

// {type, generation}, both fields set.
email_crypto::EmailKID MakeEmailKid(KeyType type, uint32_t generation);

template <typename Kid>
bool SameKid(const Kid& own, const Kid& given) {
  return WoofDigest(own) == WoofDigest(given);
}

}  // namespace jexobase::jxmail
