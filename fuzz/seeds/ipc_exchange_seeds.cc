// Seeds of the IPC exchange target: calls answered with responses and with
// the error records the library writes for each kind of error, answers
// that are late, doubled or name no call, requests to every handler of the
// answering side, and frames that fail the endpoint's checks.

#include <exception>
#include <iterator>
#include <stdexcept>
#include <string>

#include "client/rpc.pb.h"
#include "client/rpc_requests.pb.h"
#include "core/client_exception.h"
#include "core/http_response_exception.h"
#include "core/sigchain_server_error.h"
#include "fuzz_seeds.h"
#include "ipc/rpc_error_export.h"
#include "ipc/rpc_type.h"
#include "ipc_exchange_input.h"
#include "sigchain/user_load_answers.h"

namespace jexobase::fuzz_seeds {

namespace {

using namespace fuzz_input;

constexpr auto kEnsure = static_cast<std::uint8_t>(RpcType::EnsureDeviceKey);
constexpr auto kLoad = static_cast<std::uint8_t>(RpcType::LoadUser);
constexpr auto kBatch = static_cast<std::uint8_t>(RpcType::LoadUserBatch);
constexpr auto kDebug = static_cast<std::uint8_t>(RpcType::UserLoaderDebugUser);

template <typename Exception>
std::string errorRecord(const Exception& error) {
  return ipc_exim::ExceptionToRPCMessage(std::make_exception_ptr(error)).payload();
}

std::string loadRequest(const std::string& uid) {
  client::LoadUserRPCRequest request;
  request.set_uid(uid);
  request.mutable_arg()->set_uid(uid);
  return request.SerializeAsString();
}

}  // namespace

Seeds IPCExchangeSeeds() {
  Seeds seeds;
  client::EnsureDeviceKeyRPCResponse key;
  key.set_device_key(std::string(34, '\x01'));
  key.set_device_id("hw-1");
  client::LoadUserBatchRPCResponse batch;
  (*batch.mutable_resp())["bob"] = testing::UserEntry("bob", true);
  client::UserLoaderDebugUserRPCResponse debug;
  debug.set_debug_text("user chain: 3 links");
  seeds["calls_answered"] =
      IpcCall(IpcCallType::kEnsureDeviceKey) + IpcCall(IpcCallType::kLoadUser) +
      IpcCall(IpcCallType::kLoadUserBatch) + IpcCall(IpcCallType::kUserLoaderDebugUser) +
      IpcAnswerToA(0, kEnsure, 0, key.SerializeAsString()) +
      IpcAnswerToA(1, kLoad, 0, testing::Answer(testing::AliceState()).SerializeAsString()) +
      IpcAnswerToA(2, kBatch, 0, batch.SerializeAsString()) +
      IpcAnswerToA(3, kDebug, 0, debug.SerializeAsString());

  // Error records of each kind, one that does not parse, and a response
  // that does not parse.
  std::string errors;
  const std::string records[] = {
      errorRecord(ClientException(26, "gone", static_cast<InternalErrorExtendedCode>(45))),
      errorRecord(HTTPResponseException(500, RaradiverErrorCode(7), "{\"code\":7}")),
      errorRecord(SigchainServerError(RaradiverErrorCode(20), "no such user")),
      errorRecord(std::runtime_error("plain")),
      "\xff\xff",
  };
  for (size_t i = 0; i < std::size(records); ++i) {
    errors += IpcCall(IpcCallType::kLoadUser) +
              IpcAnswerToA(static_cast<std::uint8_t>(i), kLoad, kIsError, records[i]);
  }
  errors += IpcCall(IpcCallType::kEnsureDeviceKey) + IpcAnswerToA(5, kEnsure, 0, "\xff\xff");
  seeds["calls_failed"] = errors;

  // The same call answered twice, an answer to no call, one without
  // response_to, and a call nothing answers.
  seeds["answers_astray"] = IpcCall(IpcCallType::kEnsureDeviceKey) +
                            IpcCall(IpcCallType::kUserLoaderDebugUser) +
                            IpcAnswerToA(0, kEnsure, 0, key.SerializeAsString()) +
                            IpcAnswerToA(0, kEnsure, kIsError, records[0]) +
                            IpcAnswerToA(2, kEnsure, 0, key.SerializeAsString()) +
                            IpcAnswerToA(1, kDebug, kNoResponseTo, debug.SerializeAsString());

  // Requests to each of B's handlers (every error kind of the failing one),
  // to a type it does not serve, to no type, with a response_to, and with
  // a payload that is no request.
  client::EnsureDeviceKeyRPCRequest ensure;
  ensure.set_uid("alice");
  client::LoadUserBatchRPCRequest load_batch;
  (*load_batch.mutable_args())["bob"].set_uid("bob");
  std::string requests = IpcRequestToB(kEnsure, 1, 0, ensure.SerializeAsString()) +
                         IpcRequestToB(kBatch, 2, 0, load_batch.SerializeAsString());
  for (const std::string uid : {"", "a", "ab", "abc", "abcd"}) {
    requests += IpcRequestToB(kLoad, 3, 0, loadRequest(uid));
  }
  requests += IpcRequestToB(static_cast<std::uint8_t>(RpcType::LoadSigchainInbox), 4, 0, "") +
              IpcRequestToB(200, 5, 0, "") +
              IpcRequestToB(kEnsure, 6, kRespondsTo, ensure.SerializeAsString()) +
              IpcRequestToB(kEnsure, 7, 0, "\xff\xff");
  seeds["requests"] = requests;

  // B's answer to a request numbered like A's call answers that call.
  seeds["request_answers_call"] = IpcCall(IpcCallType::kEnsureDeviceKey) +
                                  IpcRequestToB(kEnsure, 0, 0, ensure.SerializeAsString());

  // Frames the endpoint refuses, on either side.
  client::RPCFrame headerless;
  headerless.mutable_message()->set_payload(ensure.SerializeAsString());
  seeds["unchecked_frames"] = IpcCall(IpcCallType::kEnsureDeviceKey) + IpcRaw(true, "\xff\xff") +
                              IpcRaw(false, headerless.SerializeAsString()) +
                              IpcRaw(true, headerless.SerializeAsString()) + IpcRaw(false, "");
  return seeds;
}

}  // namespace jexobase::fuzz_seeds
