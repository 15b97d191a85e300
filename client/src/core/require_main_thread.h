#pragma once

#include <string>

namespace jexobase {

class Context;

// Operations that touch what only the host's main thread may change. Throws
// InternalError 1/64 "<func>(<line>): must be called from the main thread"
// on any other context.
void RequireMainThread(const Context& ctx, const std::string& func, int line);

}  // namespace jexobase
