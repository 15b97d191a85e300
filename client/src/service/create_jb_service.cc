#include "service/create_jb_service.h"

#include "service/service.h"

// PLACEHOLDER: lifecycle owner fills this file in.

namespace jexobase {

IService* CreateJbService() { return new Service(); }
std::shared_ptr<IService> CreateJbServiceShared() { return std::make_shared<Service>(); }
void DestroyJbService(IService* service) { delete service; }

}  // namespace jexobase
