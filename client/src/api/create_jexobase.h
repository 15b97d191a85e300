#pragma once

#include <memory>

#include "api/i_jexobase.h"
#include "core/export.h"

namespace jexobase {

// The meeting library's factories. The raw form is freed with
// DestroyJexobase, which runs Uninit first; the shared form's last release
// destroys the object as DestroyJexobase does.
JEXOBASE_EXPORT IJexobase* CreateJexobase();
JEXOBASE_EXPORT std::shared_ptr<IJexobase> CreateJexobaseShared();
JEXOBASE_EXPORT void DestroyJexobase(IJexobase* jexobase);

}  // namespace jexobase
