#pragma once

#include <exception>

#include "client/rpc.pb.h"
#include "core/error_desc.h"

namespace jexobase::ipc_exim {

// The exception that a peer's error record stands for, by its exception
// type; library errors of the internal and client kinds come back with
// extended code 117, every type without a class as UnknownException, a
// key-access record whose public key is not 34 bytes as the size check's
// CryptoException.
std::exception_ptr RPCErrorToException(const client::RPCError& error);

// The rebuilt exception as an ErrorDesc.
ErrorDesc RPCErrorToErrorDesc(const client::RPCError& error);

}  // namespace jexobase::ipc_exim
