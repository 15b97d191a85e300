#pragma once

#include <memory>

#include "api/i_jexo_phone.h"
#include "core/export.h"

namespace jexobase {

// The phone object's factories: a new runner with every field empty, not yet
// initialised. The raw form is released only with DestroyJexoPhone, which
// runs Uninit first; null does nothing. The shared form's last release
// destroys the runner as DestroyJexoPhone does.
JEXOBASE_EXPORT IJexoPhone* CreateJexoPhone();
JEXOBASE_EXPORT std::shared_ptr<IJexoPhone> CreateJexoPhoneShared();
JEXOBASE_EXPORT void DestroyJexoPhone(IJexoPhone* phone);

}  // namespace jexobase
