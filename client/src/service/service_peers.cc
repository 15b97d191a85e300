#include "service/service.h"

// PLACEHOLDER: peers owner fills this file in.

namespace jexobase {

void Service::IncomingIPCMessage(const std::uint64_t&, const std::string&) {}
IPC* Service::ensureAndGetIPC(const std::shared_ptr<Context>&, const std::uint64_t&) {
  return nullptr;
}
void Service::broadcastDeviceKey() {}
void Service::broadcastOnLogoutAndDeprovision() {}
void Service::broadcastUpdateAccessToken(const std::shared_ptr<Context>&, const std::string&) {}

}  // namespace jexobase
