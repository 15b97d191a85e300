/*
 * Decides whether a signing key is current enough for what the caller demands, and throws if it is
 * not. The helper gives the verdict from the validity alone; check_satisfies_requirement turns a
 * false one into an exception that names the device, its generation and both values as numbers.
 */
#include "keymaterial/email/signer_requirement.h"

#include <string>

#include "core/client_exception.h"
#include "keymaterial/email/entity_query_error.h"

namespace jexobase::jxmail {
namespace {

bool validity_satisfies_requirement(KeyValidity validity, SignerRequirement requirement) {
  switch (requirement) {
    case SignerRequirement::ANY:
      return true;
    case SignerRequirement::CURRENT_OR_PREVIOUS:
      // INVALID matches neither side and so fails here, as it does under CURRENT_ONLY.
      return validity == KeyValidity::PREVIOUS || validity == KeyValidity::CURRENT;
    case SignerRequirement::CURRENT_ONLY:
      return validity == KeyValidity::CURRENT;
  }
  // The switch has no default, so a requirement cast from an unknown number lands here and is
  // refused.
  throw ClientException(1, std::string(__func__) + ": unknown signer requirement",
                        kEntityQueryFailed);
}

}  // namespace

void check_satisfies_requirement(const DeviceSigningPublicKey& key, SignerRequirement requirement) {
  if (validity_satisfies_requirement(key.get_validity(), requirement)) return;
  throw ClientException(
      1,
      std::string(__func__) + ": signing key for device_id=" + key.get_jb_device_id() + ", gen=" +
          std::to_string(key.get_device_generation()) + " not valid for signer requirement: " +
          std::to_string(static_cast<int32_t>(key.get_validity())) + " for " +
          std::to_string(static_cast<int32_t>(requirement)),
      kEntityQueryFailed);
}

}  // namespace jexobase::jxmail
