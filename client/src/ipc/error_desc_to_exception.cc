#include "ipc/error_desc_to_exception.h"

#include "ipc/rpc_error_export.h"
#include "ipc/rpc_error_import.h"

namespace jexobase::ipc_exim {

std::exception_ptr ErrorDescToException(const ErrorDesc& error) {
  return RPCErrorToException(ErrorDescToRPCError(error));
}

}  // namespace jexobase::ipc_exim
