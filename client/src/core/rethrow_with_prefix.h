#pragma once

#include <string>

namespace jexobase {

// Rethrows the exception in flight (call it only inside a catch block) with
// `prefix` in front of its message, of the same kind as far as callers tell
// kinds apart: an HTTPResponseException keeps its code, HTTP status and API
// code, any other InternalError its code and info (extended code and
// exception type), and any other std::exception becomes a
// std::runtime_error. Anything else is rethrown unchanged.
[[noreturn]] void rethrowWithPrefix(const std::string& prefix);

}  // namespace jexobase
