// Bytes from a peer instance as the IPC pipe delivers them: parsed as a
// frame, and its payload as every request, response and error record. Whatever
// parses must write itself out stably (unknown fields included) and parse
// back to the same bytes; every error record must rebuild into an exception
// that reports its own type again.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "client/rpc.pb.h"
#include "client/rpc_requests.pb.h"
#include "ipc/rpc_error_export.h"
#include "ipc/rpc_error_import.h"
#include "ipc/rpc_type.h"
#include "zududur/cpp/crypto_exception.h"

namespace {

// Map entries sorted by key, so that equal messages give equal bytes.
std::string Deterministic(const google::protobuf::MessageLite& message) {
  std::string out;
  message.ByteSizeLong();
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeWithCachedSizes(&coded);
  }
  return out;
}

// Parses `bytes` as M; when that succeeds, checks the round trip and returns
// true with the message in `out`.
template <typename M>
bool RoundTrip(const std::string& bytes, M& out) {
  if (!out.ParseFromString(bytes)) return false;
  const std::string once = Deterministic(out);
  M again;
  if (!again.ParseFromString(once)) __builtin_trap();
  if (Deterministic(again) != once) __builtin_trap();
  std::string plain;
  if (!out.SerializeToString(&plain) || plain.size() != once.size()) __builtin_trap();
  return true;
}

// The exception a record rebuilds into reports the record's type, except a
// transport failure (an internal error by its info), a plain standard
// exception (rebuilt as a runtime error) and the types without a class. Only
// a key-access record may refuse, for its key's length.
void CheckRebuild(const std::string& bytes) {
  client::RPCError record;
  if (!record.ParseFromString(bytes)) return;
  std::exception_ptr rebuilt;
  try {
    rebuilt = jexobase::ipc_exim::RPCErrorToException(record);
  } catch (const jexobase::jexobox::CryptoException&) {
    if (record.exception_type() != 9) __builtin_trap();
    return;
  }
  if (!rebuilt) __builtin_trap();
  const int type = record.exception_type();
  int expected = type;
  if (type == 0) expected = 3;
  if (type == 5) expected = 4;
  if (type < 0 || type > 12) expected = 6;
  if (jexobase::ipc_exim::ExceptionToRPCError(rebuilt).exception_type() != expected) {
    __builtin_trap();
  }
}

template <typename... Messages>
void RoundTripAll(const std::string& bytes) {
  (
      [&] {
        Messages message;
        RoundTrip(bytes, message);
      }(),
      ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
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
