#pragma once

#include <exception>

#include "core/error_desc.h"

namespace jexobase::ipc_exim {

// The exception that an error value stands for, rebuilt exactly as a peer
// would rebuild the value's error record (RPCErrorToException of
// ErrorDescToRPCError).
std::exception_ptr ErrorDescToException(const ErrorDesc& error);

}  // namespace jexobase::ipc_exim
