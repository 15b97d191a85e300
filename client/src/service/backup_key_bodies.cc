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

ErrorOrResult<GenerateBackupKeyResult, ErrorDesc> GenerateBackupKey(
    Service&, const std::shared_ptr<Context>&) {
  return notAvailable("GenerateBackupKey");
}

ErrorOrResult<std::nullptr_t, ErrorDesc> SetLockdownMode(Service&, const std::shared_ptr<Context>&,
                                                         const std::string&, bool) {
  return notAvailable("SetLockdownMode");
}

ErrorOrResult<std::nullptr_t, ErrorDesc> ApproveFromBackupKey(
    Service&, const std::shared_ptr<Context>&, const std::string&, const std::string&,
    std::uint64_t, const std::vector<JBDeviceID>&, bool) {
  return notAvailable("ApproveFromBackupKey");
}

}  // namespace jexobase::operation_bodies
