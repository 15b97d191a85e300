#include "api/create_jexo_phone_crypto.h"

#include "phone/crypto.h"

namespace jexobase {

IJexoPhoneCrypto* CreateJexoPhoneCrypto() {
  try {
    return new phone::Crypto();
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<IJexoPhoneCrypto> CreateJexoPhoneCryptoShared() {
  try {
    return std::make_shared<phone::Crypto>();
  } catch (...) {
    return nullptr;
  }
}

void DestroyJexoPhoneCrypto(IJexoPhoneCrypto* crypto) { delete crypto; }

}  // namespace jexobase
