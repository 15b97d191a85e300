#include "api/create_jexobase.h"

#include "core/lifecycle.h"
#include "core/shared_through_destroy.h"
#include "facade/jexobase.h"

namespace jexobase {

IJexobase* CreateJexobase() { return new Jexobase(); }

std::shared_ptr<IJexobase> CreateJexobaseShared() {
  return SharedThroughDestroy<IJexobase>(new Jexobase(), DestroyJexobase);
}

void DestroyJexobase(IJexobase* jexobase) { Lifecycle::DestroyEntry<Jexobase>(jexobase); }

}  // namespace jexobase
