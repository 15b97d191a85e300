#include "api/create_jb_service.h"

#include "core/shared_through_destroy.h"
#include "service/service.h"

namespace jexobase {

IService* CreateJbService() {
  try {
    return new Service();
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<IService> CreateJbServiceShared() {
  return SharedThroughDestroy<IService>(CreateJbService(), DestroyJbService);
}

void DestroyJbService(IService* service) {
  if (service == nullptr) return;
  // From inside a host callback of Heartbeat: that Heartbeat destroys the
  // service as it unwinds.
  auto* impl = dynamic_cast<Service*>(service);
  if (impl != nullptr && impl->DeferDestroy()) return;
  // Uninit never throws; the destructor would run it too, but the host's
  // contract is that it runs first.
  service->Uninit();
  delete service;
}

}  // namespace jexobase
