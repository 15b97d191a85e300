#include "support/contact_store_context.h"

#include "devicekeys/device_key_provider.h"
#include "runtime/global_context.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

ContactStoreContext::ContactStoreContext(GlobalContext& gctx) {
  const DeviceKeyProvider key(DeviceKey::KeyGen());
  gctx.setDB(&key, ":memory:");
  store_ = std::make_unique<contacts::SQLContactStorage>(&gctx);
}

}  // namespace jexobase::testing
