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

ErrorOrResult<std::nullptr_t, ErrorDesc> RevokeDevice(Service&, const std::shared_ptr<Context>&,
                                                      const std::string&,
                                                      const std::vector<JBDeviceID>&, std::uint64_t,
                                                      bool) {
  return notAvailable("RevokeDevice");
}

ErrorOrResult<std::nullptr_t, ErrorDesc> RenameDevice(Service&, const std::shared_ptr<Context>&,
                                                      const std::string&) {
  return notAvailable("RenameDevice");
}

ErrorOrResult<std::nullptr_t, ErrorDesc> RotatePUK(Service&, const std::shared_ptr<Context>&) {
  return notAvailable("RotatePUK");
}

ErrorOrResult<std::nullptr_t, ErrorDesc> RotateDeviceKey(Service&,
                                                         const std::shared_ptr<Context>&) {
  return notAvailable("RotateDeviceKey");
}

}  // namespace jexobase::operation_bodies
