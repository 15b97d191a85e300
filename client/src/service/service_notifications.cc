#include "service/service.h"

// PLACEHOLDER: notifications owner fills this file in.

namespace jexobase {

void Service::OnJPNSConnect() {}
void Service::OnJPNSDisconnect() {}
void Service::OnJPNSPushData(const std::string&) {}
sigchain_inbox::HandlerType Service::GetSigchainInboxHandlerType() const {
  return sigchain_inbox::HandlerType::SERVICE;
}
void Service::OnSigchainIdentityOrDeviceChanged(const std::shared_ptr<Context>&, std::uint64_t) {}
void Service::OnSigchainInboxDeviceApproved(const std::shared_ptr<Context>&, std::uint64_t, bool) {}
void Service::OnSigchainInboxRequestEscrowConsent(const std::shared_ptr<Context>&) {}

}  // namespace jexobase
