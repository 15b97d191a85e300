#include "support/scoped_internal_domains.h"

#include "email/mock_email_key_finder.h"

namespace jexobase::testing {
namespace {

using DomainList = jxmail::MockEmailKeyFinder::InternalDomainList;

}  // namespace

ScopedInternalDomains::ScopedInternalDomains(const std::vector<std::string>& added) {
  for (const auto& domain : added) DomainList::Get().Add(domain);
}

ScopedInternalDomains::~ScopedInternalDomains() {
  DomainList::Get().Clear();
  for (const auto& domain : DomainList::BuiltIn()) DomainList::Get().Add(domain);
}

}  // namespace jexobase::testing
