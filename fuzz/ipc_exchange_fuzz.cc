// Frames from a peer instance, as arbitrary bytes (ipc_exchange_input.h),
// through both sides of the IPC pipe: requests to instance B, whose service
// dispatches them to its handlers (one answers, one fails with each of the
// library's error kinds, one answers with an empty response), and answers
// to calls that instance A's client has made.
//
// A's calls are made first. Then B handles every frame given to it, and its
// answers follow the frames given to A. Every request B's service serves
// (a frame that passes the endpoint's checks, of a served type, with no
// response_to) is answered exactly once, with its type and number, and with
// an error when its payload is no request of the type or its handler
// fails; nothing else is answered. Each of A's calls ends as the first
// checked frame that answers its number says: the response it holds, or an
// error for an error frame or a payload that is no response of the type; a
// call that nothing answers fails at its deadline.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/rpc.pb.h"
#include "client/rpc_requests.pb.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/http_response_exception.h"
#include "core/proto_serialize.h"
#include "core/sigchain_server_error.h"
#include "ipc/rpc_frame_checks.h"
#include "ipc/rpc_type.h"
#include "ipc_exchange_input.h"
#include "support/ipc_pipe.h"

namespace {

using namespace jexobase;
using fuzz_input::IpcRecord;
using testing::IpcPipe;

constexpr auto kCallTimeout = std::chrono::seconds(5);
// The type of the frame after which a side has handled every frame before
// it; served on both sides and called by neither.
constexpr RpcType kBarrier = RpcType::ClearDeviceKeyLocal;
// The number of B's barrier frame, and the number an answer to no call
// names.
constexpr uint64_t kBarrierSeqno = 1ULL << 40;
constexpr uint64_t kNoCall = 1ULL << 41;

// Reads the input's bytes; past its end, zeros.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  size_t length() { return static_cast<size_t>(byte()) << 8 | byte(); }
  std::string bytes(size_t n) {
    const size_t take = pos_ < size_ ? std::min(n, size_ - pos_) : 0;
    std::string out(reinterpret_cast<const char*>(data_ + pos_), take);
    pos_ += take;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// How a call ended, as far as the oracle tells them apart.
struct Outcome {
  bool resolved = false;
  bool value = false;
  std::string bytes;  // the response, when it holds one
};

// One call of A's client: its number, and how to read its reader and to
// parse an answer payload as its response.
struct Call {
  uint64_t seqno = 0;
  std::function<Outcome()> outcome;
  std::function<std::optional<std::string>(const std::string&)> parse;
};

template <RpcType Type, typename Request, typename Response>
Call makeCall(IpcPipe& pipe, const std::shared_ptr<Context>& ctx) {
  Request request;
  request.set_uid("alice");
  Call call;
  // The call's number is the next one of A's endpoint.
  const auto reader = pipe.a().Client().Call<Type, Request, Response>(ctx, request, kCallTimeout);
  call.outcome = [reader, ctx] {
    Outcome out;
    out.resolved = reader->IsResolved();
    if (out.resolved && reader->HasValue(ctx)) {
      out.value = true;
      out.bytes = protoSerializeDeterministic(reader->WaitForResolveAndGet(ctx, std::nullopt));
    }
    return out;
  };
  call.parse = [](const std::string& payload) -> std::optional<std::string> {
    Response response;
    if (!response.ParseFromString(payload)) return std::nullopt;
    return protoSerializeDeterministic(response);
  };
  return call;
}

// By fuzz_input::IpcCallType.
using CallMaker = Call (*)(IpcPipe&, const std::shared_ptr<Context>&);
const CallMaker kCalls[fuzz_input::kIpcCallTypes] = {
    makeCall<RpcType::EnsureDeviceKey, client::EnsureDeviceKeyRPCRequest,
             client::EnsureDeviceKeyRPCResponse>,
    makeCall<RpcType::LoadUser, client::LoadUserRPCRequest, client::LoadUserRPCResponse>,
    makeCall<RpcType::LoadUserBatch, client::LoadUserBatchRPCRequest,
             client::LoadUserBatchRPCResponse>,
    makeCall<RpcType::UserLoaderDebugUser, client::UserLoaderDebugUserRPCRequest,
             client::UserLoaderDebugUserRPCResponse>,
};

// Counts one side's barrier frames and lets the fuzzer wait for them.
class Barrier {
 public:
  void Pass() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++passed_;
    }
    changed_.notify_all();
  }
  // Whether `count` frames passed within a generous real-time limit.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return passed_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t passed_ = 0;
};

void serveBarrier(IPC& bundle, Barrier& barrier) {
  bundle.Service()
      .RegisterHandler<kBarrier, client::ClearDeviceKeyLocalRPCRequest,
                       client::ClearDeviceKeyLocalRPCResponse>(
          [&barrier](const std::shared_ptr<Context>&, const client::ClearDeviceKeyLocalRPCRequest&,
                     const RPCResponder<client::ClearDeviceKeyLocalRPCResponse>& responder) {
            responder.WriteResponse({});
            barrier.Pass();
          });
}

// B's handlers, each answering on the endpoint's thread.
void serveB(IPC& bundle) {
  bundle.Service()
      .RegisterHandler<RpcType::EnsureDeviceKey, client::EnsureDeviceKeyRPCRequest,
                       client::EnsureDeviceKeyRPCResponse>(
          [](const std::shared_ptr<Context>&, const client::EnsureDeviceKeyRPCRequest& request,
             const RPCResponder<client::EnsureDeviceKeyRPCResponse>& responder) {
            client::EnsureDeviceKeyRPCResponse response;
            response.set_device_id(request.uid());
            responder.WriteResponse(response);
          });
  // Fails with an error of the kind the requested uid's length picks.
  bundle.Service()
      .RegisterHandler<RpcType::LoadUser, client::LoadUserRPCRequest, client::LoadUserRPCResponse>(
          [](const std::shared_ptr<Context>&, const client::LoadUserRPCRequest& request,
             const RPCResponder<client::LoadUserRPCResponse>&) {
            switch (request.uid().size() % 5) {
              case 0:
                throw ClientException(26, "no user " + request.uid(),
                                      static_cast<InternalErrorExtendedCode>(45));
              case 1:
                throw HTTPResponseException(500, RaradiverErrorCode(7), request.uid());
              case 2:
                throw SigchainServerError(RaradiverErrorCode(20), request.uid());
              case 3:
                throw std::runtime_error(request.uid());
              default:
                throw 7;
            }
          });
  bundle.Service()
      .RegisterHandler<RpcType::LoadUserBatch, client::LoadUserBatchRPCRequest,
                       client::LoadUserBatchRPCResponse>(
          [](const std::shared_ptr<Context>&, const client::LoadUserBatchRPCRequest&,
             const RPCResponder<client::LoadUserBatchRPCResponse>& responder) {
            responder.WriteResponse({});
          });
}

// A request type B serves: whether a payload is a request of the type, and
// whether its handler fails even then.
struct Served {
  bool (*parses)(const std::string&);
  bool fails;
};

template <typename Request>
bool parsesAs(const std::string& payload) {
  return Request().ParseFromString(payload);
}

const std::map<uint32_t, Served>& servedByB() {
  static const std::map<uint32_t, Served> served = {
      {static_cast<uint32_t>(RpcType::EnsureDeviceKey),
       {parsesAs<client::EnsureDeviceKeyRPCRequest>, false}},
      {static_cast<uint32_t>(RpcType::LoadUser), {parsesAs<client::LoadUserRPCRequest>, true}},
      {static_cast<uint32_t>(RpcType::LoadUserBatch),
       {parsesAs<client::LoadUserBatchRPCRequest>, false}},
      {static_cast<uint32_t>(kBarrier), {parsesAs<client::ClearDeviceKeyLocalRPCRequest>, false}},
  };
  return served;
}

// The frame the endpoint hands its handlers, if the bytes pass its checks.
std::optional<client::RPCFrame> checked(const std::string& bytes) {
  try {
    return ParseCheckedRPCFrame(bytes, [](const std::string&) {});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string frame(uint32_t type, uint64_t seqno, std::optional<uint64_t> response_to, bool is_error,
                  const std::string& payload) {
  client::RPCFrame out;
  out.mutable_header()->set_rpc_type(type);
  out.mutable_header()->set_seqno(seqno);
  if (response_to) out.mutable_header()->set_response_to(*response_to);
  if (is_error) out.mutable_message()->set_is_error(true);
  out.mutable_message()->set_payload(payload);
  return out.SerializeAsString();
}

// What B answers: (number, type) of the request to whether each answer is
// an error, in order.
using Expected = std::map<std::pair<uint64_t, uint32_t>, std::vector<bool>>;

void expectAnswer(Expected& expected, const std::string& bytes) {
  const std::optional<client::RPCFrame> request = checked(bytes);
  if (!request || request->header().has_response_to()) return;
  const auto served = servedByB().find(request->header().rpc_type());
  if (served == servedByB().end()) return;
  expected[{request->header().seqno(), request->header().rpc_type()}].push_back(
      served->second.fails || !served->second.parses(request->message().payload()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IpcPipe pipe;
  Barrier a_barrier;
  Barrier b_barrier;
  serveBarrier(pipe.a(), a_barrier);
  serveBarrier(pipe.b(), b_barrier);
  serveB(pipe.b());
  const std::shared_ptr<Context> ctx = Context::NewWorkerThreadContext(Context::NONE);

  // The calls first, so that every frame to A finds them made.
  std::vector<Call> calls;
  for (Reader reader(data, size); !reader.done();) {
    const auto kind = static_cast<IpcRecord>(reader.byte() % 4);
    if (kind == IpcRecord::kCall) {
      calls.push_back(kCalls[reader.byte() % std::size(kCalls)](pipe, ctx));
    } else if (kind == IpcRecord::kRaw) {
      reader.byte();
      reader.bytes(reader.length());
    } else {
      for (int i = 0; i < 3; ++i) reader.byte();
      reader.bytes(reader.length());
    }
  }
  for (size_t i = 0; i < calls.size(); ++i) calls[i].seqno = i;
  // Their requests never reach B.
  while (pipe.a().Endpoint().PopMessageToSend()) {
  }

  std::vector<std::string> to_a;
  std::vector<std::string> to_b;
  for (Reader reader(data, size); !reader.done();) {
    const auto kind = static_cast<IpcRecord>(reader.byte() % 4);
    if (kind == IpcRecord::kCall) {
      reader.byte();
    } else if (kind == IpcRecord::kRequestToB) {
      const uint8_t type = reader.byte();
      const uint8_t seqno = reader.byte();
      const uint8_t flags = reader.byte();
      const std::string payload = reader.bytes(reader.length());
      to_b.push_back(
          frame(type, seqno,
                (flags & fuzz_input::kRespondsTo) ? std::optional<uint64_t>(seqno) : std::nullopt,
                flags & fuzz_input::kIsError, payload));
    } else if (kind == IpcRecord::kAnswerToA) {
      const size_t call = reader.byte() % (calls.size() + 1);
      const uint8_t type = reader.byte();
      const uint8_t flags = reader.byte();
      const std::string payload = reader.bytes(reader.length());
      const uint64_t answered = call < calls.size() ? calls[call].seqno : kNoCall;
      to_a.push_back(frame(
          type, answered,
          (flags & fuzz_input::kNoResponseTo) ? std::nullopt : std::optional<uint64_t>(answered),
          flags & fuzz_input::kIsError, payload));
    } else {
      const bool a = reader.byte() & 1;
      (a ? to_a : to_b).push_back(reader.bytes(reader.length()));
    }
  }

  // B handles its frames, then the barrier.
  to_b.push_back(frame(static_cast<uint32_t>(kBarrier), kBarrierSeqno, std::nullopt, false, ""));
  Expected expected;
  size_t b_barriers = 0;
  for (const std::string& bytes : to_b) {
    expectAnswer(expected, bytes);
    const std::optional<client::RPCFrame> checked_frame = checked(bytes);
    if (checked_frame && !checked_frame->header().has_response_to() &&
        checked_frame->header().rpc_type() == static_cast<uint32_t>(kBarrier)) {
      ++b_barriers;
    }
    pipe.Inject(IpcPipe::kB, bytes);
  }
  if (!b_barriers || !b_barrier.WaitFor(b_barriers)) __builtin_trap();

  // B's answers: exactly the expected ones. They follow the frames to A.
  Expected answered;
  while (std::optional<std::string> bytes = pipe.b().Endpoint().PopMessageToSend()) {
    client::RPCFrame answer;
    if (!answer.ParseFromString(*bytes) || !answer.header().has_response_to()) __builtin_trap();
    answered[{answer.header().response_to(), answer.header().rpc_type()}].push_back(
        answer.message().is_error());
    to_a.push_back(std::move(*bytes));
  }
  if (answered != expected) __builtin_trap();

  // A handles its frames, then the barrier; what the first checked answer
  // to each call says is what the call holds.
  to_a.push_back(frame(static_cast<uint32_t>(kBarrier), kBarrierSeqno, std::nullopt, false, ""));
  std::map<uint64_t, Outcome> first;
  size_t a_barriers = 0;
  for (const std::string& bytes : to_a) {
    if (const std::optional<client::RPCFrame> f = checked(bytes)) {
      const client::RPCMessageHeader& header = f->header();
      if (!header.has_response_to() && header.rpc_type() == static_cast<uint32_t>(kBarrier)) {
        ++a_barriers;
      }
      if (header.has_response_to() && header.response_to() < calls.size() &&
          !first.count(header.response_to())) {
        Outcome& out = first[header.response_to()];
        out.resolved = true;
        if (!f->message().is_error()) {
          if (const auto parsed = calls[header.response_to()].parse(f->message().payload())) {
            out.value = true;
            out.bytes = *parsed;
          }
        }
      }
    }
    pipe.Inject(IpcPipe::kA, bytes);
  }
  if (!a_barrier.WaitFor(a_barriers)) __builtin_trap();
  // Every call that nothing answered fails at its deadline.
  pipe.clock().Advance(kCallTimeout + std::chrono::seconds(1));
  pipe.a().Client().CheckForTimeouts();
  for (const Call& call : calls) {
    const Outcome got = call.outcome();
    if (!got.resolved) __builtin_trap();
    const auto want = first.find(call.seqno);
    if (want == first.end()) {
      if (got.value) __builtin_trap();
    } else if (got.value != want->second.value || got.bytes != want->second.bytes) {
      __builtin_trap();
    }
  }
  return 0;
}
