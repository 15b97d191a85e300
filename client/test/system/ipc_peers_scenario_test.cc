// The identity service and the library instances of its host's other
// processes, over the host's pipe: two genuine peers, one of the host's own
// user and one of another user, and a hostile third peer that writes its
// own frames. The hostile peer names the other user with an invented token
// and its own key-server address; later the host signs in as the user whose
// shadow the first peer is still setting up, and that peer's next request
// drops that shadow under it. Everything ends shut down, with no thread left.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/rpc.pb.h"
#include "client/rpc_requests.pb.h"
#include "core/proto_serialize.h"
#include "ipc/rpc_type.h"
#include "support/logged_messages.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"
#include "support/thread_count.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::PeerInstance;
using testing::ServicePeerPipe;
using testing::ServiceTestHost;

constexpr std::uint64_t kHostUserPeer = 7;
constexpr std::uint64_t kOtherUserPeer = 8;
constexpr std::uint64_t kHostilePeer = 9;
const std::string kOtherUser = "bob";
const std::string kOtherToken = "bob-token-5e1a9c";
const std::string kInventedToken = "invented-token-0d7f";
const std::string kEvilAddress = "https://evil.test";

client::SetInitUserArgsRPCRequest initArgs(const std::string& uid, const std::string& address,
                                           const std::string& token) {
  client::SetInitUserArgsRPCRequest args;
  args.set_uid(uid);
  args.set_hardware_id("hw-" + uid);
  args.set_address(address);
  args.set_access_token(token);
  args.set_device_name(uid + "-laptop");
  return args;
}

// A peer that writes its own request frames and reads the service's
// answers off the pipe. Its numbers stay clear of the peer instance's own.
class FramePeer {
 public:
  FramePeer(ServiceTestHost& host, ServicePeerPipe& pipe, std::uint64_t peer_id)
      : host_(host), pipe_(pipe), peer_id_(peer_id) {}

  // Sends `request` as `type`; returns the frame's seqno.
  template <typename Request>
  std::uint64_t Send(RpcType type, const Request& request) {
    client::RPCFrame frame;
    frame.mutable_header()->set_seqno(next_seqno_);
    frame.mutable_header()->set_rpc_type(static_cast<std::uint32_t>(type));
    frame.mutable_message()->set_payload(protoSerializeToString(request));
    host_.service().IncomingIPCMessage(peer_id_, protoSerializeToString(frame));
    return next_seqno_++;
  }
  // The service's answer to `seqno`, pumping until it came.
  std::optional<client::RPCMessage> AnswerTo(std::uint64_t seqno) {
    std::optional<client::RPCMessage> answer;
    pipe_.PumpUntil([&] {
      for (const client::RPCFrame& frame : pipe_.AnswersTo(peer_id_)) {
        if (frame.header().response_to() == seqno) answer = frame.message();
      }
      return answer.has_value();
    });
    return answer;
  }
  template <typename Request>
  std::optional<client::RPCMessage> Call(RpcType type, const Request& request) {
    return AnswerTo(Send(type, request));
  }

 private:
  ServiceTestHost& host_;
  ServicePeerPipe& pipe_;
  std::uint64_t peer_id_;
  std::uint64_t next_seqno_ = 1000;
};

client::EnsureDeviceKeyRPCRequest ensureRequest(const std::string& uid) {
  client::EnsureDeviceKeyRPCRequest request;
  request.set_uid(uid);
  return request;
}

client::LoadSigchainInboxRPCRequest inboxRequest(const std::string& uid) {
  client::LoadSigchainInboxRPCRequest request;
  request.set_uid(uid);
  return request;
}

TEST(IpcPeersScenarioTest, AHostilePeerGetsNothingAndADroppedShadowEndsItsRequestWithAnError) {
  const std::size_t threads = testing::ThreadCount();
  {
    ServiceTestHost host;
    host.RecordLines();
    host.Init();
    ServicePeerPipe pipe{host};
    PeerInstance& host_user = pipe.AddPeer(kHostUserPeer, ServiceTestHost::kUID, "hw-peer-7");
    PeerInstance& other_user = pipe.AddPeer(kOtherUserPeer, kOtherUser, "hw-peer-8");
    pipe.AddPeer(kHostilePeer, kOtherUser, "hw-peer-9");
    FramePeer hostile(host, pipe, kHostilePeer);
    FramePeer host_user_frames(host, pipe, kHostUserPeer);
    FramePeer other_user_frames(host, pipe, kOtherUserPeer);

    // The other user's instance sets its user up; the key server knows
    // that user's token from now on.
    other_user.SetInitUserArgs(initArgs(kOtherUser, host.server().Address(), kOtherToken));
    other_user.EnsureDeviceKey();
    const std::vector<std::uint8_t> key = other_user.provider.GetDeviceKey().Serialize();
    host.server().ExpectAccessToken(kOtherUser, kOtherToken);

    // The hostile peer's set-up is answered, but gets it neither the key
    // nor the user's inbox.
    const auto set_up =
        hostile.Call(RpcType::SetInitUserArgs, initArgs(kOtherUser, kEvilAddress, kInventedToken));
    ASSERT_TRUE(set_up.has_value());
    const auto stolen_key = hostile.Call(RpcType::EnsureDeviceKey, ensureRequest(kOtherUser));
    ASSERT_TRUE(stolen_key.has_value());
    EXPECT_TRUE(stolen_key->is_error());
    const auto stolen_inbox = hostile.Call(RpcType::LoadSigchainInbox, inboxRequest(kOtherUser));
    ASSERT_TRUE(stolen_inbox.has_value());
    EXPECT_TRUE(stolen_inbox->is_error());

    // The genuine instance goes on as before, at its own address.
    other_user.EnsureDeviceKey();
    EXPECT_EQ(other_user.provider.GetDeviceKey().Serialize(), key);
    const auto inbox = other_user_frames.Call(RpcType::LoadSigchainInbox, inboxRequest(kOtherUser));
    ASSERT_TRUE(inbox.has_value());
    EXPECT_FALSE(inbox->is_error());

    // The host's user's instance sets its user up before the host signs
    // in, and its device-key post waits at the key server.
    host_user.SetInitUserArgs(
        initArgs(ServiceTestHost::kUID, host.server().Address(), ServiceTestHost::kAccessToken));
    host.server().HoldAnswers("deviceKey");
    const std::uint64_t waiting =
        host_user_frames.Send(RpcType::EnsureDeviceKey, ensureRequest(ServiceTestHost::kUID));
    ASSERT_TRUE(pipe.PumpUntil([&] { return !host.server().HeldRequestIDs().empty(); }));
    host.server().HoldAnswers("deviceKey", false);
    // The host signs in as that user; then the instance's next request
    // finds its shadow obsolete, drops it under the waiting request, and
    // runs on the service's context once the shadow's token proved it.
    host.SignIn();
    ASSERT_TRUE(host.PumpUntilAnswers(1));
    const auto proven =
        host_user_frames.Call(RpcType::LoadSigchainInbox, inboxRequest(ServiceTestHost::kUID));
    ASSERT_TRUE(proven.has_value());
    EXPECT_FALSE(proven->is_error());
    // The other user's instance proved nothing of the host's user.
    const auto refused =
        other_user_frames.Call(RpcType::LoadSigchainInbox, inboxRequest(ServiceTestHost::kUID));
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->is_error());
    EXPECT_THAT(host.Lines("ServiceHandler", "GetUserGCtx"),
                Contains(HasSubstr("WARNING: Found obsolete shadow gctx for " +
                                   std::string(ServiceTestHost::kUID))));
    host.server().ReleaseHeld();
    const auto dropped = host_user_frames.AnswerTo(waiting);
    ASSERT_TRUE(dropped.has_value());
    EXPECT_TRUE(dropped->is_error());
  }
  EXPECT_EQ(testing::ThreadCount(), threads);
}

}  // namespace
}  // namespace jexobase
