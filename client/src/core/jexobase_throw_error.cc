#include "core/jexobase_throw_error.h"

#include <stdexcept>

namespace jexobase {

void jexobase_throw_error(std::string const& message) { throw std::runtime_error(message); }

}  // namespace jexobase
