#pragma once

// Finding an entity, or an entity's delegate, by address in a list of
// resolved entities.

#include <vector>

#include "keymaterial/email/email_entity.h"
#include "keymaterial/email/normalized_jxmail_address.h"

namespace jexobase::jxmail {

// A copy of the first entity at `address`; none: ClientException 1/76.
EmailEntity find_entity_by_email(const NormalizedJxmailAddress& address,
                                 const std::vector<EmailEntity>& entities);

// Whether a non-empty `candidate` is `entity` or the address of one of
// `delegates`.
bool is_entity_or_delegate_of(const NormalizedJxmailAddress& candidate,
                              const NormalizedJxmailAddress& entity,
                              const std::vector<EmailEntity>& delegates);

}  // namespace jexobase::jxmail
