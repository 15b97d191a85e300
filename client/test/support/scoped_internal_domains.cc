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
  for (const auto& domain : BuiltIn()) DomainList::Get().Add(domain);
}

const std::vector<std::string>& ScopedInternalDomains::BuiltIn() {
  static const std::vector<std::string> domains = {
      "@mail.jexobase.invalid",
      "@dev-mail.jexobase.invalid",
      "@example.com",
      "@example.org",
      "@jb.invalid",
      "@mail.example.org",
  };
  return domains;
}

}  // namespace jexobase::testing
