// Frames and messages of the local RPC carry access tokens and device keys:
// every copy the IPC layer frees on the way out, on the way in, in a
// refused frame or in a queue left behind must have been wiped first.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/rpc.pb.h"
#include "client/rpc_requests.pb.h"
#include "core/context.h"
#include "core/recording_logger.h"
#include "ipc/message_endpoint.h"
#include "support/freed_memory_watch.h"
#include "support/ipc_pipe.h"
#include "support/logged_messages.h"
#include "support/wait_for_cancel.h"

namespace jexobase {
namespace {

using testing::IpcPipe;
using testing::LoggedMessages;
using testing::RecordingLogger;
using testing_util::Eventually;
using testing_util::FreedMemoryWatch;

// 32 bytes each with no repeated run, so that a freed block that holds one
// can only hold a copy of that secret.
const std::string kToken = "tok-7f3a9c1e5b2d46809e8f7a6b5c4d";
std::string TelltaleKey() {
  std::string key(32, '\0');
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(0x21 + 5 * i);
  return key;
}

std::vector<std::vector<uint8_t>> Secrets() {
  const std::string key = TelltaleKey();
  return {std::vector<uint8_t>(kToken.begin(), kToken.end()),
          std::vector<uint8_t>(key.begin(), key.end())};
}

std::shared_ptr<Context> Worker() { return Context::NewWorkerThreadContext(Context::NONE); }

std::string FrameWithToken(std::optional<uint32_t> type, bool with_header = true) {
  client::RPCFrame frame;
  if (with_header) {
    frame.mutable_header()->set_seqno(1);
    if (type) frame.mutable_header()->set_rpc_type(*type);
  }
  client::UpdateAccessTokenRPCRequest request;
  request.set_uid("u1");
  request.set_access_token(kToken);
  frame.mutable_message()->set_payload(request.SerializeAsString());
  return frame.SerializeAsString();
}

class IpcWipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  }
};

TEST_F(IpcWipeTest, ACallAndItsAnswerLeaveNoSecretInFreedMemory) {
  // The caller's request and the served answer stay the test's, alive
  // until the count is read.
  client::UpdateAccessTokenRPCRequest token_request;
  token_request.set_uid("u1");
  token_request.set_access_token(kToken);
  client::EnsureDeviceKeyRPCRequest key_request;
  key_request.set_uid("u1");
  const std::string key = TelltaleKey();
  client::EnsureDeviceKeyRPCResponse key_answer;
  key_answer.set_device_key(key);
  std::shared_ptr<AsyncValueReader<client::UpdateAccessTokenRPCResponse>> token_reader;
  std::shared_ptr<AsyncValueReader<client::EnsureDeviceKeyRPCResponse>> key_reader;

  const auto secrets = Secrets();
  const FreedMemoryWatch watch(secrets);
  {
    IpcPipe pipe;
    pipe.b()
        .Service()
        .RegisterHandler<RpcType::UpdateAccessToken, client::UpdateAccessTokenRPCRequest,
                         client::UpdateAccessTokenRPCResponse>(
            [](const std::shared_ptr<Context>&, const client::UpdateAccessTokenRPCRequest& request,
               const RPCResponder<client::UpdateAccessTokenRPCResponse>& responder) {
              EXPECT_EQ(request.access_token(), kToken);
              responder.WriteResponse(client::UpdateAccessTokenRPCResponse());
            });
    pipe.b()
        .Service()
        .RegisterHandler<RpcType::EnsureDeviceKey, client::EnsureDeviceKeyRPCRequest,
                         client::EnsureDeviceKeyRPCResponse>(
            [&key_answer](const std::shared_ptr<Context>&, const client::EnsureDeviceKeyRPCRequest&,
                          const RPCResponder<client::EnsureDeviceKeyRPCResponse>& responder) {
              responder.WriteResponse(key_answer);
            });
    token_reader = pipe.a()
                       .Client()
                       .Call<RpcType::UpdateAccessToken, client::UpdateAccessTokenRPCRequest,
                             client::UpdateAccessTokenRPCResponse>(Worker(), token_request,
                                                                   std::chrono::seconds(10));
    key_reader = pipe.a()
                     .Client()
                     .Call<RpcType::EnsureDeviceKey, client::EnsureDeviceKeyRPCRequest,
                           client::EnsureDeviceKeyRPCResponse>(Worker(), key_request,
                                                               std::chrono::seconds(10));
    ASSERT_TRUE(
        pipe.PumpUntil([&] { return token_reader->IsResolved() && key_reader->IsResolved(); }));
    EXPECT_EQ(key_reader->WaitForResolveAndGet(Worker(), std::nullopt).device_key(), key);
    // The caller lets go of the answer it read: its slot's copy goes wiped.
    key_reader.reset();
    // A request that does not parse is answered with its parse error; the
    // refused bytes go the same way.
    pipe.SetFrameRule(IpcPipe::kB,
                      IpcPipe::NextOfType(RpcType::UpdateAccessToken, IpcPipe::Fate::kCorrupt));
    const auto refused = pipe.a()
                             .Client()
                             .Call<RpcType::UpdateAccessToken, client::UpdateAccessTokenRPCRequest,
                                   client::UpdateAccessTokenRPCResponse>(Worker(), token_request,
                                                                         std::chrono::seconds(10));
    ASSERT_TRUE(pipe.PumpUntil([&] { return refused->IsResolved(); }));
  }
  EXPECT_EQ(watch.Hits(), 0);
}

TEST_F(IpcWipeTest, RefusedFramesAndQueuesLeftBehindLeaveNoSecretInFreedMemory) {
  const std::vector<std::string> refused = {
      FrameWithToken(std::nullopt, false),  // no header
      FrameWithToken(std::nullopt),         // no type
      FrameWithToken(13),                   // past the table
      FrameWithToken(12) + "\xff",          // not a frame
  };
  std::string never_handled = FrameWithToken(12);
  client::RPCMessage never_sent;
  never_sent.set_payload(TelltaleKey());
  const auto secrets = Secrets();
  const FreedMemoryWatch watch(secrets);
  {
    RecordingLogger logger;
    MessageEndpoint endpoint("T", &logger);
    for (const std::string& bytes : refused) endpoint.InboundMessage(std::string(bytes));
    ASSERT_TRUE(Eventually([&] {
      return LoggedMessages(logger, "T::IPC/E", "handlingLoop").size() == refused.size();
    }));
    endpoint.Shutdown();
    // Queued both ways and never taken.
    endpoint.InboundMessage(std::move(never_handled));
    endpoint.EnqueueOutboundMessage(RpcType::UpdateDeviceKey, std::nullopt, std::move(never_sent),
                                    std::nullopt);
  }
  EXPECT_EQ(watch.Hits(), 0);
}

}  // namespace
}  // namespace jexobase
