#include "core/require_main_thread.h"

#include "core/context.h"
#include "core/internal_error.h"

namespace jexobase {

void RequireMainThread(const Context& ctx, const std::string& func, int line) {
  if (ctx.IsMainThread()) return;
  throw InternalError(1,
                      func + "(" + std::to_string(line) + "): must be called from the main thread",
                      static_cast<InternalErrorExtendedCode>(64));
}

}  // namespace jexobase
