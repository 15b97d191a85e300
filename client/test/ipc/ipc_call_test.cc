// Calls from one library instance to another over the host's pipe: answers,
// error answers, answers that do not parse, time-outs and cancellation, and
// requests that the far side cannot serve.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/rpc.pb.h"
#include "client/rpc_requests.pb.h"
#include "core/cannot_load_user_exception.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/exception_to_error_desc.h"
#include "core/http_response_exception.h"
#include "core/internal_entity_does_not_exist.h"
#include "core/internal_error.h"
#include "core/invalid_load_user_arg_exception.h"
#include "core/protobuf_serialize_exception.h"
#include "core/sigchain_server_error.h"
#include "ipc/rebuilt_exceptions.h"
#include "sigchain/ipc_peer_call.h"
#include "support/civil_steps.h"
#include "support/clock_waiting_work.h"
#include "support/holds_exception.h"
#include "support/internal_error_matchers.h"
#include "support/ipc_pipe.h"
#include "support/logged_messages.h"
#include "support/wait_for_cancel.h"
#include "transport/curl_error.h"
#include "util/user_has_no_sigchain.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/key_access_error.h"

namespace jexobase {
namespace {

using testing_util::HoldsException;
using testing_util::ThrowsInternalError;

using testing::IpcPipe;
using testing::LoggedMessages;
using testing_util::Eventually;
using Request = client::UserLoaderDebugUserRPCRequest;
using Response = client::UserLoaderDebugUserRPCResponse;
using Reader = std::shared_ptr<AsyncValueReader<Response>>;

constexpr auto kTimeout = std::chrono::seconds(10);

Reader CallDebug(IPC& from, const std::shared_ptr<Context>& ctx, const std::string& uid,
                 std::chrono::nanoseconds timeout = kTimeout) {
  Request request;
  request.set_uid(uid);
  return from.Client().Call<RpcType::UserLoaderDebugUser, Request, Response>(ctx, request, timeout);
}

std::shared_ptr<Context> Worker() { return Context::NewWorkerThreadContext(Context::NONE); }

// The stored failure of a resolved call.
std::exception_ptr FailureOf(const Reader& reader) {
  try {
    reader->WaitForResolveAndGet(Worker(), std::nullopt);
  } catch (...) {
    return std::current_exception();
  }
  ADD_FAILURE() << "the call did not fail";
  return nullptr;
}

InternalError LibraryFailureOf(const Reader& reader) {
  try {
    std::rethrow_exception(FailureOf(reader));
  } catch (const InternalError& e) {
    return e;
  } catch (...) {
  }
  ADD_FAILURE() << "not a library error";
  return InternalError(0, "", EXT_CODE_NONE);
}

std::string ResponseFrame(uint64_t answers, const client::RPCMessage& message) {
  client::RPCFrame frame;
  frame.mutable_header()->set_seqno(50);
  frame.mutable_header()->set_rpc_type(static_cast<uint32_t>(RpcType::UserLoaderDebugUser));
  frame.mutable_header()->set_response_to(answers);
  *frame.mutable_message() = message;
  return frame.SerializeAsString();
}

bool Logged(IpcPipe& pipe, IpcPipe::Side side, const std::string& component,
            const std::string& function, const std::string& message) {
  return Eventually([&] {
    for (const std::string& line : LoggedMessages(pipe.logger(side), component, function)) {
      if (line == message) return true;
    }
    return false;
  });
}

void ServeReports(IpcPipe& pipe, IpcPipe::Side side, const std::string& prefix = "report of ") {
  pipe.Serve<RpcType::UserLoaderDebugUser, Request, Response>(
      side, [prefix](const std::shared_ptr<Context>& ctx, const Request& request) {
        EXPECT_TRUE(ctx->IsWorkerThread());
        Response response;
        response.set_debug_text(prefix + request.uid());
        return response;
      });
}

TEST(IpcCallTest, ACallIsAnsweredByThePeer) {
  IpcPipe pipe;
  ServeReports(pipe, IpcPipe::kB);
  ServeReports(pipe, IpcPipe::kA, "A's report of ");
  const Reader from_a = CallDebug(pipe.a(), Worker(), "u1");
  const Reader from_b = CallDebug(pipe.b(), Worker(), "u2");
  ASSERT_TRUE(pipe.PumpUntil([&] { return from_a->IsResolved() && from_b->IsResolved(); }));
  EXPECT_EQ(from_a->WaitForResolveAndGet(Worker(), std::nullopt).debug_text(), "report of u1");
  EXPECT_EQ(from_b->WaitForResolveAndGet(Worker(), std::nullopt).debug_text(), "A's report of u2");

  // The request carries A's first number; the answer names it.
  client::RPCFrame request;
  ASSERT_TRUE(request.ParseFromString(pipe.CarriedTo(IpcPipe::kB).at(0)));
  EXPECT_EQ(request.header().seqno(), 0u);
  EXPECT_FALSE(request.header().has_response_to());
  client::RPCFrame answer;
  ASSERT_TRUE(request.ParseFromString(pipe.CarriedTo(IpcPipe::kB).at(0)));
  for (const std::string& bytes : pipe.CarriedTo(IpcPipe::kA)) {
    ASSERT_TRUE(answer.ParseFromString(bytes));
    if (answer.header().has_response_to()) break;
  }
  EXPECT_EQ(answer.header().response_to(), 0u);
  EXPECT_EQ(answer.header().rpc_type(), 8u);

  // Each side's other half saw the frame and let it pass.
  EXPECT_TRUE(Logged(pipe, IpcPipe::kB, "B::IPC/C", "handleEndpointMessage",
                     "ignore non-response message seqno=0"));
  EXPECT_TRUE(
      Logged(pipe, IpcPipe::kA, "A::IPC/S", "handleEndpointMessage",
             "ignore non-request message seqno=" + std::to_string(answer.header().seqno())));
  EXPECT_EQ(LoggedMessages(pipe.logger(IpcPipe::kB), "B::IPC/S", "RegisterHandler"),
            std::vector<std::string>{"UserLoaderDebugUser"});

  // The answer may not be waited for on the host's main thread.
  try {
    from_a->WaitForResolveAndGet(Context::NewMainThreadContext(Context::NONE), std::nullopt);
    ADD_FAILURE() << "a main-thread wait was allowed";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.get_ext_code(), 133);
  }
}

TEST(IpcCallTest, TheFirstHandlerOfATypeServesIt) {
  IpcPipe pipe;
  ServeReports(pipe, IpcPipe::kB, "first ");
  ServeReports(pipe, IpcPipe::kB, "second ");
  const Reader reader = CallDebug(pipe.a(), Worker(), "u1");
  ASSERT_TRUE(pipe.PumpUntil([&] { return reader->IsResolved(); }));
  EXPECT_EQ(reader->WaitForResolveAndGet(Worker(), std::nullopt).debug_text(), "first u1");
}

struct ErrorCase {
  const char* name;
  std::function<void()> raise;
  std::function<bool(const std::exception_ptr&)> is_class;
  // For library errors: code, message and extended code on the calling side.
  std::optional<int> code;
  std::string message;
  int ext_code = 0;
};

jexobox::encryption::asymmetric::PublicKey SomeKey() {
  jexobox::encryption::asymmetric::PublicKey key{};
  key[0] = 1;
  key[1] = 3;
  key[33] = 9;
  return key;
}

TEST(IpcCallTest, AnErrorAnswerIsRebuiltAsTheErrorThePeerRaised) {
  const std::vector<ErrorCase> cases = {
      {"curl", [] { throw CurlError("dns"); }, HoldsException<InternalError>, 5001,
       "curl error: dns", 117},
      {"http", [] { throw HTTPResponseException(503, static_cast<RaradiverErrorCode>(4), "busy"); },
       HoldsException<HTTPResponseException>, 5001, "busy", 33},
      {"client", [] { throw ClientException(20004, "bad uid", EXT_CODE_NONE); },
       HoldsException<ClientException>, 20004, "bad uid", 117},
      {"internal", [] { throw InternalError(7, "inner", EXT_CODE_NONE); },
       HoldsException<InternalError>, 7, "inner", 117},
      {"runtime", [] { throw std::runtime_error("std"); }, HoldsException<std::runtime_error>,
       std::nullopt, "std"},
      {"logic", [] { throw std::logic_error("logic"); }, HoldsException<ipc_exim::UntypedException>,
       std::nullopt, "logic"},
      {"int", [] { throw 5; }, HoldsException<ipc_exim::UnknownException>, std::nullopt, ""},
      // The peer's message already holds the prefix; the rebuild adds its own.
      {"cannot load", [] { throw CannotLoadUserException("gone"); },
       HoldsException<CannotLoadUserException>, 1, "failed to load user: failed to load user: gone",
       38},
      {"sigchain", [] { throw SigchainServerError(static_cast<RaradiverErrorCode>(27), "retry"); },
       HoldsException<SigchainServerError>, 2, "retry", 19},
      {"key access", [] { throw KeyAccessError(3, SomeKey(), 50003, "not accessible", {}); },
       HoldsException<KeyAccessError>, 50003, "not accessible", 25},
      {"no sigchain", [] { throw UserHasNoSigchain(std::string("a@b.c")); },
       HoldsException<UserHasNoSigchain>, 2, "user has no sigchain, email address: a@b.c", 19},
      {"invalid arg", [] { throw InvalidLoadUserArgException("empty uid"); },
       HoldsException<InvalidLoadUserArgException>, 1,
       "invalid load user argument: invalid load user argument: empty uid", 129},
      {"no entity", [] { throw InternalEntityDoesNotExist("x@y.z"); },
       HoldsException<InternalEntityDoesNotExist>, 10001,
       "no internal entity exists for: no internal entity exists for: x@y.z", 26},
  };
  IpcPipe pipe;
  // Served on the endpoint's thread, so a throw goes through the service's
  // own error answer.
  pipe.b().Service().RegisterHandler<RpcType::UserLoaderDebugUser, Request, Response>(
      [&cases](const std::shared_ptr<Context>&, const Request& request,
               const RPCResponder<Response>&) { cases.at(std::stoul(request.uid())).raise(); });
  std::vector<Reader> readers;
  for (size_t i = 0; i < cases.size(); ++i) {
    readers.push_back(CallDebug(pipe.a(), Worker(), std::to_string(i)));
  }
  ASSERT_TRUE(pipe.PumpUntil([&] {
    for (const Reader& reader : readers) {
      if (!reader->IsResolved()) return false;
    }
    return true;
  }));
  for (size_t i = 0; i < cases.size(); ++i) {
    const ErrorCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::exception_ptr failure = FailureOf(readers[i]);
    EXPECT_TRUE(c.is_class(failure)) << GetExceptionMessage(failure);
    if (c.code) {
      const InternalError error = LibraryFailureOf(readers[i]);
      EXPECT_EQ(error.get_error_code(), *c.code);
      EXPECT_EQ(error.get_error_msg(), c.message);
      EXPECT_EQ(error.get_ext_code(), c.ext_code);
    } else if (!c.message.empty()) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
  }
  EXPECT_TRUE(Logged(pipe, IpcPipe::kB, "B::IPC/S", "msg_handler<UserLoaderDebugUser>",
                     "Exception in handler: 7: inner"));
  EXPECT_TRUE(Logged(pipe, IpcPipe::kB, "B::IPC/S", "msg_handler<UserLoaderDebugUser>",
                     "Unknown exception in handler"));
}

TEST(IpcCallTest, AnAnswerThatDoesNotParseFailsTheCall) {
  struct Case {
    const char* name;
    bool is_error;
    std::string logged;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"response", false, "parsing response for rpc_type=UserLoaderDebugUser error",
       "parsing message error: client.UserLoaderDebugUserRPCResponse"},
      {"error record", true, "parsing error for rpc_type=UserLoaderDebugUser error",
       "parsing message error: client.RPCError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IpcPipe pipe;
    pipe.Silence(IpcPipe::kB);
    const Reader reader = CallDebug(pipe.a(), Worker(), "u1");
    pipe.Heartbeat();
    client::RPCMessage garbage;
    if (c.is_error) garbage.set_is_error(true);
    garbage.set_payload("\xff\xff");
    pipe.Inject(IpcPipe::kA, ResponseFrame(0, garbage));
    ASSERT_TRUE(pipe.PumpUntil([&] { return reader->IsResolved(); }));
    const InternalError error = LibraryFailureOf(reader);
    EXPECT_EQ(error.get_error_code(), 6001);
    EXPECT_EQ(error.get_ext_code(), EXT_CODE_PROTOBUF_PARSE);
    EXPECT_EQ(error.get_error_msg(), c.message);
    EXPECT_EQ(LoggedMessages(pipe.logger(IpcPipe::kA), "A::IPC/C", "operator()"),
              std::vector<std::string>{c.logged});
  }
}

TEST(IpcCallTest, AKeyAccessAnswerWithABadKeyFailsTheCallWithTheSizeCheck) {
  IpcPipe pipe;
  pipe.Silence(IpcPipe::kB);
  const Reader reader = CallDebug(pipe.a(), Worker(), "u1");
  pipe.Heartbeat();
  client::RPCError record;
  record.set_exception_type(9);
  record.set_error_code(50001);
  record.mutable_key_access_error()->set_public_key(std::string(33, '\x01'));
  client::RPCMessage answer;
  answer.set_is_error(true);
  answer.set_payload(record.SerializeAsString());
  pipe.Inject(IpcPipe::kA, ResponseFrame(0, answer));
  // Without moving the clock: the call does not wait for its deadline.
  ASSERT_TRUE(pipe.PumpUntil([&] { return reader->IsResolved(); }));
  const std::exception_ptr failure = FailureOf(reader);
  ASSERT_TRUE(HoldsException<jexobox::CryptoException>(failure));
  EXPECT_NE(GetExceptionMessage(failure).find("from_string: PublicKey k"), std::string::npos)
      << GetExceptionMessage(failure);
}

TEST(IpcCallTest, ASilentPeerFailsTheCallAtTheFirstCheckAfterItsDeadline) {
  IpcPipe pipe;
  pipe.Silence(IpcPipe::kB);
  const Reader ten = CallDebug(pipe.a(), Worker(), "u1");
  const Reader zero = CallDebug(pipe.a(), Worker(), "u2", std::chrono::seconds(0));
  // A deadline equal to the clock's reading has not passed yet.
  pipe.Heartbeat();
  EXPECT_FALSE(zero->IsResolved());
  pipe.AdvanceAndHeartbeat(std::chrono::seconds(1));
  EXPECT_TRUE(zero->IsResolved());
  pipe.AdvanceAndHeartbeat(std::chrono::seconds(9));
  EXPECT_FALSE(ten->IsResolved());
  pipe.AdvanceAndHeartbeat(std::chrono::seconds(1));
  ASSERT_TRUE(ten->IsResolved());
  for (const Reader& reader : {zero, ten}) {
    const InternalError error = LibraryFailureOf(reader);
    EXPECT_EQ(error.get_error_code(), 1);
    EXPECT_EQ(error.get_ext_code(), 117);
    EXPECT_EQ(error.get_error_msg(), "timeout waiting for a response from IPC");
  }
  EXPECT_EQ(pipe.CarriedTo(IpcPipe::kB).size(), 2u);

  // An answer after the time-out finds no call and changes nothing.
  Response late;
  late.set_debug_text("late");
  client::RPCMessage message;
  message.set_payload(late.SerializeAsString());
  pipe.Inject(IpcPipe::kA, ResponseFrame(0, message));
  EXPECT_TRUE(Logged(pipe, IpcPipe::kA, "A::IPC/C", "handleEndpointMessage",
                     "ignore message because no response writer is found for the message type. "
                     "seqno=50 rpc_type=UserLoaderDebugUser"));
  EXPECT_EQ(LibraryFailureOf(ten).get_ext_code(), 117);
}

// A step of the civil clock (a time server's correction) moves no call's
// deadline: set back an hour, a silent peer's call would fail that hour
// late; set forward, at the next check.
class IpcCallCivilStepTest : public ::testing::TestWithParam<int> {};

TEST_P(IpcCallCivilStepTest, AStepOfTheCivilClockMovesNoDeadline) {
  IpcPipe pipe;
  pipe.Silence(IpcPipe::kB);
  const Reader call = CallDebug(pipe.a(), Worker(), "u1");
  pipe.clock().StepCivilTime(std::chrono::hours(GetParam()));
  pipe.AdvanceAndHeartbeat(kTimeout);
  EXPECT_FALSE(call->IsResolved()) << "the step brought the deadline forward";
  pipe.AdvanceAndHeartbeat(std::chrono::seconds(1));
  ASSERT_TRUE(call->IsResolved()) << "the step put the deadline off";
  EXPECT_EQ(LibraryFailureOf(call).get_ext_code(), 117);
}

INSTANTIATE_TEST_SUITE_P(BackOrForward, IpcCallCivilStepTest, testing::CivilSteps(),
                         testing::CivilStepName);

TEST(IpcCallTest, ACancelledCallFailsAtTheNextCheckAndOthersStay) {
  IpcPipe pipe;
  pipe.Silence(IpcPipe::kB);
  const auto ctx = Worker();
  const Reader cancelled = CallDebug(pipe.a(), ctx, "u1");
  const Reader waiting = CallDebug(pipe.a(), Worker(), "u2", std::chrono::seconds(30));
  ctx->Cancel();
  EXPECT_FALSE(cancelled->IsResolved());
  // Its deadline has passed as well: cancellation is reported.
  pipe.AdvanceAndHeartbeat(std::chrono::seconds(11));
  ASSERT_TRUE(cancelled->IsResolved());
  const InternalError error = LibraryFailureOf(cancelled);
  EXPECT_EQ(error.get_error_code(), 1);
  EXPECT_EQ(error.get_ext_code(), EXT_CODE_CONTEXT_CANCELED);
  EXPECT_EQ(error.get_error_msg(), "request context is canceled");
  EXPECT_FALSE(waiting->IsResolved());
}

TEST(IpcCallTest, RequestsThePeerCannotServeGetNoAnswer) {
  IpcPipe pipe;
  using InboxRequest = client::LoadSigchainInboxRPCRequest;
  using InboxResponse = client::LoadSigchainInboxRPCResponse;
  bool inbox_served = false;
  pipe.Serve<RpcType::LoadSigchainInbox, InboxRequest, InboxResponse>(
      IpcPipe::kB, [&](const std::shared_ptr<Context>&, const InboxRequest&) {
        inbox_served = true;
        return InboxResponse();
      });
  // No handler for the type.
  const Reader unserved = CallDebug(pipe.a(), Worker(), "u1");
  pipe.Heartbeat();
  EXPECT_TRUE(Logged(pipe, IpcPipe::kB, "B::IPC/S", "handleEndpointMessage",
                     "ignore message because no handler is found for the message type. seqno=0 "
                     "rpc_type=UserLoaderDebugUser"));
  // Bytes that are no frame, and a frame of a type past the table.
  client::RPCFrame past_the_table;
  past_the_table.mutable_header()->set_seqno(7);
  past_the_table.mutable_header()->set_rpc_type(13);
  past_the_table.mutable_message()->set_payload("x");
  pipe.Inject(IpcPipe::kB, past_the_table.SerializeAsString());
  pipe.Inject(IpcPipe::kB, "\x0a\xff");
  EXPECT_TRUE(Logged(pipe, IpcPipe::kB, "B::IPC/E", "handlingLoop",
                     "handling message error: 6001: parsing message error: invalid rpc_type: 13"));
  EXPECT_TRUE(Logged(pipe, IpcPipe::kB, "B::IPC/E", "handlingLoop",
                     "handling message error: 6001: parsing message error: client.RPCFrame"));
  pipe.Heartbeat();
  EXPECT_TRUE(pipe.CarriedTo(IpcPipe::kA).empty());
  EXPECT_FALSE(inbox_served);
  pipe.AdvanceAndHeartbeat(std::chrono::seconds(11));
  EXPECT_EQ(LibraryFailureOf(unserved).get_error_msg(), "timeout waiting for a response from IPC");
}

TEST(IpcCallTest, ARequestWhosePayloadDoesNotParseFailsTheCallAtOnce) {
  IpcPipe pipe;
  ServeReports(pipe, IpcPipe::kB);
  pipe.SetFrameRule(IpcPipe::kB,
                    IpcPipe::NextOfType(RpcType::UserLoaderDebugUser, IpcPipe::Fate::kCorrupt));
  const Reader corrupted = CallDebug(pipe.a(), Worker(), "u1");
  const Reader intact = CallDebug(pipe.a(), Worker(), "u2");
  // Without moving the clock: the error answer comes back at once.
  ASSERT_TRUE(pipe.PumpUntil([&] { return corrupted->IsResolved() && intact->IsResolved(); }));
  const InternalError error = LibraryFailureOf(corrupted);
  EXPECT_EQ(error.get_error_code(), 6001);
  EXPECT_EQ(error.get_ext_code(), 117);
  EXPECT_EQ(error.get_error_msg(), "parsing message error: client.UserLoaderDebugUserRPCRequest");
  EXPECT_EQ(intact->WaitForResolveAndGet(Worker(), std::nullopt).debug_text(), "report of u2");
  // Logged by the service, then by the endpoint, which handled nothing else
  // of the frame.
  EXPECT_EQ(LoggedMessages(pipe.logger(IpcPipe::kB), "B::IPC/S", "operator()"),
            std::vector<std::string>{"parsing request for rpc_type=UserLoaderDebugUser error"});
  EXPECT_EQ(LoggedMessages(pipe.logger(IpcPipe::kB), "B::IPC/E", "handlingLoop"),
            std::vector<std::string>{"handling message error: 6001: parsing message error: "
                                     "client.UserLoaderDebugUserRPCRequest"});
}

TEST(IpcCallTest, AHostThatLosesOrHoldsFramesLeavesTheCallsToTheirDeadlines) {
  IpcPipe pipe;
  ServeReports(pipe, IpcPipe::kB);
  // The first request is lost, the first answer held back.
  pipe.SetFrameRule(IpcPipe::kB,
                    IpcPipe::NextOfType(RpcType::UserLoaderDebugUser, IpcPipe::Fate::kDrop));
  pipe.SetFrameRule(IpcPipe::kA,
                    IpcPipe::NextOfType(RpcType::UserLoaderDebugUser, IpcPipe::Fate::kHold));
  const Reader lost = CallDebug(pipe.a(), Worker(), "u1");
  const Reader held = CallDebug(pipe.a(), Worker(), "u2");
  ASSERT_TRUE(pipe.PumpUntil([&] { return pipe.CarriedTo(IpcPipe::kA).size() == 1; }));
  pipe.AdvanceAndHeartbeat(std::chrono::seconds(5));
  EXPECT_FALSE(lost->IsResolved());
  EXPECT_FALSE(held->IsResolved());

  // Released in time, the answer resolves its call; the lost one times out.
  EXPECT_EQ(pipe.ReleaseHeld(IpcPipe::kA), 1u);
  EXPECT_EQ(pipe.ReleaseHeld(IpcPipe::kA), 0u);
  ASSERT_TRUE(pipe.PumpUntil([&] { return held->IsResolved(); }));
  EXPECT_EQ(held->WaitForResolveAndGet(Worker(), std::nullopt).debug_text(), "report of u2");
  pipe.AdvanceAndHeartbeat(std::chrono::seconds(6));
  EXPECT_EQ(LibraryFailureOf(lost).get_error_msg(), "timeout waiting for a response from IPC");
  EXPECT_EQ(pipe.CarriedTo(IpcPipe::kB).size(), 2u);
}

TEST(IpcCallTest, ARequestThatSerialisesToNothingIsNotSent) {
  IpcPipe pipe;
  ServeReports(pipe, IpcPipe::kB);
  try {
    pipe.a().Client().Call<RpcType::UserLoaderDebugUser, Request, Response>(Worker(), Request(),
                                                                            kTimeout);
    ADD_FAILURE() << "an empty request was sent";
  } catch (const ProtobufSerializeException& e) {
    EXPECT_EQ(
        e.get_error_msg(),
        "serialize message error: serializing request for rpc_type=UserLoaderDebugUser error");
  }
  pipe.Heartbeat();
  EXPECT_TRUE(pipe.CarriedTo(IpcPipe::kB).empty());
}

// A wait for a peer's answer, as a library worker makes it.
struct UnheardCall {
  std::string name;
  std::function<void(IPC&, const std::shared_ptr<Context>&)> wait;
  std::chrono::milliseconds bound;
};

void PrintTo(const UnheardCall& call, std::ostream* os) { *os << call.name; }

class IpcUnheardCallTest : public ::testing::TestWithParam<UnheardCall> {};

// The host carries no frame and runs no heartbeat, so the client never
// checks for time-outs: the caller's wait still ends at the call's bound on
// the client's clock, with the call's time-out, and leaves no call pending whose late
// answer could reach anybody.
TEST_P(IpcUnheardCallTest, EndsAtItsBoundWithoutAHeartbeatAndLeavesNoCallPending) {
  IpcPipe pipe;
  ServeReports(pipe, IpcPipe::kB);
  EXPECT_THAT(
      [&] {
        testing::ExpectWorkPausesOn(
            pipe.clock(), {GetParam().bound}, [] { return std::size_t{0}; },
            [&] { GetParam().wait(pipe.a(), Worker()); });
      },
      ThrowsInternalError<InternalError>(1, 117, "timeout waiting for a response from IPC"));
  EXPECT_FALSE(pipe.a().Client().HasPendingCalls());
}

Request DebugRequest() {
  Request request;
  request.set_uid("u1");
  return request;
}

INSTANTIATE_TEST_SUITE_P(
    EveryWait, IpcUnheardCallTest,
    ::testing::Values(
        UnheardCall{"CallAndWait",
                    [](IPC& ipc, const std::shared_ptr<Context>& ctx) {
                      ipc.Client().CallAndWait<RpcType::UserLoaderDebugUser, Request, Response>(
                          ctx, DebugRequest(), kTimeout);
                    },
                    kTimeout},
        UnheardCall{"CallPeer",
                    [](IPC& ipc, const std::shared_ptr<Context>& ctx) {
                      CallPeer<RpcType::UserLoaderDebugUser, Response>(ipc, ctx, DebugRequest());
                    },
                    std::chrono::duration_cast<std::chrono::milliseconds>(kPeerCallTimeout)}),
    [](const ::testing::TestParamInfo<UnheardCall>& info) { return info.param.name; });

}  // namespace
}  // namespace jexobase
