#pragma once

#include <string>

#include "core/export.h"

namespace jexobase {

// Throws a std::runtime_error carrying the message. The default bodies of the
// public interfaces and ErrorOrResult raise their errors through it, so that
// the exception is always made inside the library.
[[noreturn]] JEXOBASE_EXPORT void jexobase_throw_error(std::string const& message);

}  // namespace jexobase
