#pragma once

#include <memory>

#include "api/i_service.h"
#include "core/export.h"

namespace jexobase {

// The identity and device service's factories. The raw form is released only
// with DestroyJbService, which runs Uninit first; null does nothing. The
// shared form's last release destroys the service as DestroyJbService does.
JEXOBASE_EXPORT IService* CreateJbService();
JEXOBASE_EXPORT std::shared_ptr<IService> CreateJbServiceShared();
JEXOBASE_EXPORT void DestroyJbService(IService* service);

}  // namespace jexobase
