#include "api/create_jb_service.h"

#include "core/lifecycle.h"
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

void DestroyJbService(IService* service) { Lifecycle::DestroyEntry<Service>(service); }

}  // namespace jexobase
