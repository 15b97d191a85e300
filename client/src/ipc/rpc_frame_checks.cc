#include "ipc/rpc_frame_checks.h"

#include <cstdint>

#include "core/proto_parse.h"
#include "core/protobuf_missing_field_exception.h"
#include "core/protobuf_parse_exception.h"
#include "ipc/rpc_type.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

namespace {

void checkFrame(const client::RPCFrame& frame,
                const std::function<void(const std::string&)>& log_failure) {
  const auto require = [&](bool present, const char* field) {
    if (present) return;
    log_failure(std::string("missing ") + field);
    throw ProtobufMissingFieldException(field);
  };
  require(frame.has_header(), "header");
  require(frame.has_message(), "message");
  require(frame.header().has_rpc_type(), "rpc_type");
  require(frame.header().has_seqno(), "seqno");
  const uint32_t type = frame.header().rpc_type();
  if (type >= static_cast<uint32_t>(RpcType::TheEnd)) {
    throw ProtobufParseException("invalid rpc_type: " + std::to_string(type));
  }
}

}  // namespace

client::RPCFrame ParseCheckedRPCFrame(const std::string& bytes,
                                      const std::function<void(const std::string&)>& log_failure) {
  client::RPCFrame frame;
  try {
    protoParseInto(bytes, frame);
    checkFrame(frame, log_failure);
  } catch (...) {
    // A refused frame may still hold a payload worth keeping secret.
    jexobox::util::WipeString(frame.mutable_message()->mutable_payload());
    throw;
  }
  return frame;
}

}  // namespace jexobase
