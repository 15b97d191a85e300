#pragma once

namespace jexobase {

// "true" or "false", as log lines spell flags.
inline const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace jexobase
