// Delegation record parsing over arbitrary TXT strings: a malformed record
// is refused with ClientException and nothing else; an accepted one names
// the commercial cloud and a domain of two labels or more that reads the
// same when written back into a record.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/client_exception.h"
#include "identity/idp_dns.h"

namespace {

using namespace jexobase;

[[noreturn]] void mismatch() { __builtin_trap(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string record(reinterpret_cast<const char*>(data), size);
  const std::string cloud = idp_dns::DefaultCommercialCloudID();
  try {
    const auto [cloud_id, domain] = idp_dns::ParseDelegation(record);
    if (!idp_dns::HasJexobasePrefix(record) || cloud_id != 0) mismatch();
    if (domain.GetPartCount() < 2) mismatch();
    const auto again =
        idp_dns::ParseDelegation(idp_dns::kDNSRecordPrefix + cloud + "=" + domain.ToString());
    if (again.second != domain) mismatch();
  } catch (const ClientException& e) {
    const bool prefixed = idp_dns::HasJexobasePrefix(record);
    const bool no_prefix_error = e.get_error_msg() == "ParseDelegation: no v=jexoadn prefix";
    if (prefixed == no_prefix_error) mismatch();
  }
  return 0;
}
