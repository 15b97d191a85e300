// Stand-ins for the operation bodies of this group: each fails with code 1
// and the not-available text, and touches nothing. PLACEHOLDER

#include "service/not_available.h"
#include "service/operation_bodies.h"

namespace jexobase::operation_bodies {
namespace {

ErrorDesc notAvailable(const std::string& operation) {
  return ErrorDesc(1, notAvailableText(operation));
}

}  // namespace

ErrorOrResult<EnsureDeviceIsProvisionedResult, ErrorDesc> EnsureDeviceIsProvisioned(
    Service&, const std::shared_ptr<Context>&) {
  return notAvailable("EnsureDeviceIsProvisioned");
}

ErrorOrResult<ProvisionFirstDeviceResult, ErrorDesc> ProvisionFirstDevice(
    Service&, const std::shared_ptr<Context>&, const std::string& operation) {
  return notAvailable(operation);
}

}  // namespace jexobase::operation_bodies
