// Bytes from a peer instance as the IPC pipe delivers them: run through the
// endpoint's frame checks, which either pass a frame whose type is valid or
// refuse it with a parse or missing-field error, and parsed as a frame whose
// payload is tried as every request, response and error record. Whatever
// parses must write itself out stably (unknown fields included) and parse
// back to the same bytes; every error record must rebuild into an exception
// that reports its own type again.


#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "client/rpc.pb.h"
#include "client/rpc_requests.pb.h"
#include "core/proto_serialize.h"
#include "core/protobuf_missing_field_exception.h"
#include "core/protobuf_parse_exception.h"
#include "ipc/rpc_error_export.h"
#include "ipc/rpc_error_import.h"
#include "ipc/rpc_frame_checks.h"
#include "ipc/rpc_type.h"

namespace {

// Parses `bytes` as M; when that succeeds, checks the round trip and returns
// true with the message in `out`.
template <typename M>
bool RoundTrip(const std::string& bytes, M& out) {
  if (!out.ParseFromString(bytes)) return false;
  const std::string once = jexobase::protoSerializeDeterministic(out);
  M again;
  if (!again.ParseFromString(once)) __builtin_trap();
  if (jexobase::protoSerializeDeterministic(again) != once) __builtin_trap();
  std::string plain;
  if (!out.SerializeToString(&plain) || plain.size() != once.size()) __builtin_trap();
  return true;
}

// The exception a record rebuilds into reports the record's type, except a
// transport failure (an internal error by its info), a plain standard
// exception (rebuilt as a runtime error), the types without a class and a
// key-access record whose key is not 34 bytes (the size check's error, a
// runtime error).
void CheckRebuild(const std::string& bytes) {
  client::RPCError record;
  if (!record.ParseFromString(bytes)) return;
  const std::exception_ptr rebuilt = jexobase::ipc_exim::RPCErrorToException(record);
  if (!rebuilt) __builtin_trap();
  const int type = record.exception_type();
  int expected = type;
  if (type == 0) expected = 3;
  if (type == 5) expected = 4;
  if (type == 9 && record.key_access_error().public_key().size() != 34) expected = 4;
  if (type < 0 || type > 12) expected = 6;
  if (jexobase::ipc_exim::ExceptionToRPCError(rebuilt).exception_type() != expected) {
    __builtin_trap();
  }
}

// The endpoint's checks: a frame they pass has every part and a valid type;
// one they refuse fails with a parse error or a missing part, and only a
// missing part is logged. An error frame that passes rebuilds its record.
void CheckFrame(const std::string& bytes) {
  int logged = 0;
  const auto log = [&logged](const std::string& text) {
    if (text.rfind("missing ", 0) != 0) __builtin_trap();
    ++logged;
  };
  client::RPCFrame frame;
  try {
    frame = jexobase::ParseCheckedRPCFrame(bytes, log);
  } catch (const jexobase::ProtobufMissingFieldException&) {
    if (logged != 1) __builtin_trap();
    return;
  } catch (const jexobase::ProtobufParseException&) {
    if (logged != 0) __builtin_trap();
    return;
  }
  if (logged != 0 || !frame.has_header() || !frame.has_message() || !frame.header().has_seqno() ||
      frame.header().rpc_type() >= static_cast<uint32_t>(jexobase::RpcType::TheEnd)) {
    __builtin_trap();
  }
  if (frame.message().is_error()) CheckRebuild(frame.message().payload());
}

template <typename Message>
void RoundTripAs(const std::string& bytes) {
  Message message;
  RoundTrip(bytes, message);
}

template <typename... Messages>
void RoundTripAll(const std::string& bytes) {
  (RoundTripAs<Messages>(bytes), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  CheckFrame(bytes);
  client::RPCFrame frame;
  if (!RoundTrip(bytes, frame)) return 0;
  if (jexobase::rpcTypeToString(static_cast<jexobase::RpcType>(frame.header().rpc_type()))
          .empty()) {
    __builtin_trap();
  }
  const std::string& payload = frame.message().payload();
  CheckRebuild(payload);
  RoundTripAll<client::RPCError, client::SetInitUserArgsRPCRequest,
               client::SetInitUserArgsRPCResponse, client::EnsureDeviceKeyRPCRequest,
               client::EnsureDeviceKeyRPCResponse, client::RotateDeviceKeyRPCRequest,
               client::RotateDeviceKeyRPCResponse, client::ClearDeviceKeyCacheRPCRequest,
               client::ClearDeviceKeyCacheRPCResponse, client::ClearDeviceKeyLocalRPCRequest,
               client::ClearDeviceKeyLocalRPCResponse, client::LoadUserRPCRequest,
               client::LoadUserRPCResponse, client::LoadUserBatchRPCRequest,
               client::UserLoaderDebugUserRPCRequest, client::UserLoaderDebugUserRPCResponse,
               client::LoadSigchainInboxRPCRequest, client::LoadSigchainInboxRPCResponse,
               client::UpdateDeviceKeyRPCRequest, client::UpdateDeviceKeyRPCResponse,
               client::OnLogoutAndDeprovisionRPCRequest, client::OnLogoutAndDeprovisionRPCResponse,
               client::UpdateAccessTokenRPCRequest, client::UpdateAccessTokenRPCResponse>(payload);
  // A batch answer holds one more payload per user: an error record or a
  // load response.
  client::LoadUserBatchRPCResponse batch;
  if (RoundTrip(payload, batch)) {
    for (const auto& [uid, outcome] : batch.resp()) {
      RoundTripAll<client::RPCError, client::LoadUserRPCResponse>(outcome.payload());
      CheckRebuild(outcome.payload());
    }
  }
  return 0;
}
