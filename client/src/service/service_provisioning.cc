#include "service/service.h"

// PLACEHOLDER: provisioning owner fills this file in.

namespace jexobase {

ErrorOrResult<Service::deviceProvisionedState, ErrorDesc> Service::deviceIsProvisioned(
    const std::shared_ptr<Context>&) const {
  return NOT_PROVISIONED;
}
ErrorOrResult<EnsureDeviceIsProvisionedResult::Result, ErrorDesc> Service::provisionCurrentDevice(
    const std::shared_ptr<Context>&, bool) {
  return EnsureDeviceIsProvisionedResult::Result::ALREADY_PROVISIONED;
}
void Service::dismissSigchainInbox(const std::shared_ptr<Context>&, std::uint64_t) {}
ErrorOrResult<Service::EscrowAction, ErrorDesc> Service::calculateEscrowAction(
    const std::shared_ptr<Context>&, const std::shared_ptr<const User>&, ReviewedIdentity&) {
  return EscrowAction{};
}
void Service::checkAccessLoss(const std::shared_ptr<Context>&, const std::string&,
                              const std::optional<std::uint64_t>&, bool, const std::uint64_t&,
                              const std::uint64_t&) {}

}  // namespace jexobase
