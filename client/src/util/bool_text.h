#pragma once

#include <string>

namespace jexobase {

// "true" or "false", as log lines spell flags.
inline std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace jexobase
