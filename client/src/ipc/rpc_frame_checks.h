#pragma once

#include <functional>
#include <string>

#include "client/rpc.pb.h"

namespace jexobase {

// The frame that a peer's byte string holds, once it has passed every check
// the endpoint makes before a handler sees it: it parses, it has a header
// and a message, its header has a type and a number, and the type is one of
// the RPC types. A failed check throws ProtobufParseException or
// ProtobufMissingFieldException; the checks for missing parts first pass
// their text ("missing header", ...) to `log_failure`. Only the first
// failed check is reported.
client::RPCFrame ParseCheckedRPCFrame(const std::string& bytes,
                                      const std::function<void(const std::string&)>& log_failure);

}  // namespace jexobase
