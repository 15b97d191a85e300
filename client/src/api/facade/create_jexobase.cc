#include "api/create_jexobase.h"

#include "api/facade/jexobase.h"
#include "core/shared_through_destroy.h"

namespace jexobase {

IJexobase* CreateJexobase() { return new Jexobase(); }

std::shared_ptr<IJexobase> CreateJexobaseShared() {
  return SharedThroughDestroy<IJexobase>(new Jexobase(), DestroyJexobase);
}

void DestroyJexobase(IJexobase* jexobase) {
  if (jexobase == nullptr) return;
  // From inside a host callback of Heartbeat: that Heartbeat destroys the
  // facade as it unwinds.
  auto* facade = dynamic_cast<Jexobase*>(jexobase);
  if (facade != nullptr && facade->DeferDestroy()) return;
  jexobase->Uninit();
  delete jexobase;
}

}  // namespace jexobase
