#include "identity/idp_dns.h"

#include <vector>

#include "core/client_exception.h"
#include "util/ascii.h"
#include "util/string_affix.h"

namespace jexobase::idp_dns {
namespace {

constexpr auto kExtCodeDelegation = static_cast<InternalErrorExtendedCode>(116);

[[noreturn]] void fail(const std::string& text) {
  throw ClientException(1, "ParseDelegation: " + text, kExtCodeDelegation);
}

// Every piece between "=" characters, empty ones included.
std::vector<std::string> splitAtEquals(const std::string& text) {
  std::vector<std::string> pieces(1);
  for (char c : text) {
    if (c == '=') {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(c);
    }
  }
  return pieces;
}

}  // namespace

std::string DefaultCommercialCloudID() { return JEXOBASE_COMMERCIAL_CLOUD_ID; }

bool HasJexobasePrefix(const std::string& record) {
  return HasPrefixString(record, kDNSRecordPrefix);
}

std::pair<std::uint32_t, FQDN> ParseDelegation(const std::string& record,
                                               const std::string& commercial_cloud_id) {
  if (!HasJexobasePrefix(record)) fail("no v=jexoadn prefix");
  std::string payload = record.substr(kDNSRecordPrefix.size());
  if (ascii::trim_inplace(payload).empty()) fail("no delegation data");

  const std::vector<std::string> pieces = splitAtEquals(payload);
  if (pieces.size() != 2) fail("invalid format, expected a key-value pair");
  const FQDN cloud = FQDN::ParseWithErrMsg(pieces[0], "couldn't parse cloud domain");
  FQDN delegated = FQDN::ParseWithErrMsg(pieces[1], "couldn't parse delegated domain");

  if (delegated.GetPartCount() == 1)
    fail("unexpected top-level domain name: " + delegated.ToString());
  if (cloud.ToString() != commercial_cloud_id) fail("unknown cloud: " + cloud.ToString());
  return {0, std::move(delegated)};
}

}  // namespace jexobase::idp_dns
