#pragma once

// Whether an encrypted metadata item is still keyed to exactly the entities
// its owner's address resolves to now, so that a reader can tell when it
// should be encrypted again.

#include <vector>

#include "email_crypto/signcrypt.pb.h"
#include "keymaterial/email/email_entity.h"

namespace jexobase::jxmail {

// True when the item's records name, address by address, exactly the
// entities that are not virtual users (the first entity and the first
// record per address count).
bool delegation_group_is_keyed_correctly(
    const email_crypto::AsymmetricSigncryptCiphertextTransport& transport,
    const std::vector<EmailEntity>& entities);

}  // namespace jexobase::jxmail
