#include "core/context_canceled_exception.h"

namespace jexobase {

ContextCanceledException::ContextCanceledException()
    : WithOwnCopy(3, "context canceled", EXT_CODE_CONTEXT_CANCELED) {}

ContextCanceledException::~ContextCanceledException() = default;

}  // namespace jexobase
