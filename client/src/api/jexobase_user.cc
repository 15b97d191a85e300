#include <stdexcept>

#include "api/jexobase.h"

namespace jexobase {

void Jexobase::InitUserPersistentAuth(const UserID& /*uid*/, const std::string& /*hardware_id*/,
                                      const std::string& /*access_token*/,
                                      const std::string& /*keyserver_address*/,
                                      const InitUserPersistentAuthOptions& /*options*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool Jexobase::InitUserPersistentAuthComplete(const UserID& /*uid*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool Jexobase::GetHasDeviceKeyInSecretStore(const UserID& /*uid*/,
                                            const std::string& /*hardware_id*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Jexobase::Logout(const UserID& /*uid*/, const std::string& /*hardware_id*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

std::string Jexobase::getProxyAddress(const std::shared_ptr<Context>& /*ctx*/,
                                      const std::string& /*url*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

GlobalContext* Jexobase::getUserGCtx(const UserID& /*uid*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

DeviceKeyProvider* Jexobase::getUserDeviceKeyProvider(const UserID& /*uid*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

GlobalContext* Jexobase::mutateUserGCtx(
    const UserID& /*uid*/, const std::function<void(GlobalContext*, DeviceKeyProvider*)>& /*fn*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Jexobase::setRaradiverClient(const UserID& /*uid*/,
                                  std::unique_ptr<IRaradiverClient>&& /*client*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Jexobase::SetClock(const UserID& /*uid*/, IClock* /*clock*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Jexobase::ensureDeviceKeyAndCallBack(const std::shared_ptr<Context>& /*ctx*/,
                                          const UserInitWork& /*work*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

}  // namespace jexobase
