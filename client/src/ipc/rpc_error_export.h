#pragma once

#include <exception>

#include "client/rpc.pb.h"
#include "core/error_desc.h"

namespace jexobase::ipc_exim {

// The record of an error for the peer: its exception type, code and message
// and the data of the few kinds that carry any (HTTP status, API code and
// body; API code; key-access data); the extended code of other library
// errors, which the far side does not read.
client::RPCError ErrorDescToRPCError(const ErrorDesc& error);

// A caught exception as a record: a library error by its ErrorDesc, another
// runtime error as type 4, another standard exception as type 5, anything
// else (or nothing) as type 6 with no message.
client::RPCError ExceptionToRPCError(const std::exception_ptr& error);

// The error answer to a request: the error flag and the serialised record.
client::RPCMessage ExceptionToRPCMessage(const std::exception_ptr& error);

}  // namespace jexobase::ipc_exim
