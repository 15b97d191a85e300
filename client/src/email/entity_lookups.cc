#include "email/entity_lookups.h"

#include <algorithm>
#include <string>

#include "core/client_exception.h"
#include "keymaterial/email/entity_query_error.h"

namespace jexobase::jxmail {

EmailEntity find_entity_by_email(const NormalizedJxmailAddress& address,
                                 const std::vector<EmailEntity>& entities) {
  for (const EmailEntity& entity : entities) {
    if (entity.get_email_address() == address) return entity;
  }
  throw ClientException(1, std::string(__func__) + ": unable to resolve " + address.ToString(),
                        kEntityQueryFailed);
}

bool is_entity_or_delegate_of(const NormalizedJxmailAddress& candidate,
                              const NormalizedJxmailAddress& entity,
                              const std::vector<EmailEntity>& delegates) {
  if (candidate.ToString().empty()) return false;
  if (candidate == entity) return true;
  return std::any_of(delegates.begin(), delegates.end(), [&candidate](const EmailEntity& delegate) {
    return delegate.get_email_address() == candidate;
  });
}

}  // namespace jexobase::jxmail
