#include "api/create_jexobase.h"

#include <stdexcept>

namespace jexobase {

IJexobase* CreateJexobase() {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

std::shared_ptr<IJexobase> CreateJexobaseShared() {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void DestroyJexobase(IJexobase* /*jexobase*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

}  // namespace jexobase
