#pragma once

#include <memory>

#include "api/i_jexo_phone_crypto.h"
#include "core/export.h"

namespace jexobase {

// The phone media crypto's factories: a new object without keys. The raw
// form is released only with DestroyJexoPhoneCrypto; null does nothing.
JEXOBASE_EXPORT IJexoPhoneCrypto* CreateJexoPhoneCrypto();
JEXOBASE_EXPORT std::shared_ptr<IJexoPhoneCrypto> CreateJexoPhoneCryptoShared();
JEXOBASE_EXPORT void DestroyJexoPhoneCrypto(IJexoPhoneCrypto* crypto);

}  // namespace jexobase
