#include "api/create_jexobase.h"

#include "api/jexobase.h"

namespace jexobase {

IJexobase* CreateJexobase() { return new Jexobase(); }

std::shared_ptr<IJexobase> CreateJexobaseShared() { return std::make_shared<Jexobase>(); }

void DestroyJexobase(IJexobase* jexobase) {
  if (jexobase == nullptr) return;
  jexobase->Uninit();
  delete jexobase;
}

}  // namespace jexobase
