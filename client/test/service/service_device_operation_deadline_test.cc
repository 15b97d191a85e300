// A peer's request on its shadow (a rotation of its device, a load of a
// user) that waits at a silent server is answered by its
// caller's deadline, as a set-up of the device is: the request's cancel ends
// every wait it makes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <ostream>
#include <string>

#include "client/rpc_requests.pb.h"
#include "ipc/rpc_type.h"
#include "service/hostile_peer_service_fixture.h"
#include "service/peer_pool_share.h"
#include "support/calls_under_way.h"
#include "support/hostile_peer.h"
#include "support/peer_instance.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"

namespace jexobase {
namespace {

using testing::HostilePeer;
using testing::kEvilAddress;
using testing::kForgedToken;
using testing::PeerInstance;

constexpr std::uint64_t kHostilePeer = 100;
const std::string kMadeUp = "made-up-1";

// One request on the peer's shadow, left in flight: whether it has been
// answered (a refusal too).
using Answered = std::function<bool()>;

struct HeldOperation {
  const char* name;
  // Leaves the request in flight, kept in `calls` (the fixture's).
  std::function<Answered(PeerInstance&, testing::CallsUnderWay& calls)> start;
};

// The server paths a load of a user waits at.
const char* const kChainPaths[] = {"sigchain", "sigchainBatch"};

void PrintTo(const HeldOperation& row, std::ostream* os) { *os << row.name; }

template <RpcType Type, typename Request, typename Response>
Answered startNaming(PeerInstance& peer, testing::CallsUnderWay& calls) {
  Request request;
  request.set_uid(kMadeUp);
  if constexpr (Type == RpcType::LoadUser) request.mutable_arg()->set_uid(kMadeUp);
  if constexpr (Type == RpcType::LoadUserBatch) (*request.mutable_args())[kMadeUp].set_uid(kMadeUp);
  std::future<Response>& answer = calls.Add(peer.StartCall<Type, Response>(request));
  return
      [&answer] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
}

class ServiceDeviceOperationDeadlineTest : public testing::HostilePeerServiceTest,
                                           public ::testing::WithParamInterface<HeldOperation> {};

TEST_P(ServiceDeviceOperationDeadlineTest, AHeldOperationIsAnsweredByItsCallersDeadline) {
  host.Init();
  host.UseManualClock();
  HostilePeer hostile(pipe, kHostilePeer);
  ASSERT_TRUE(hostile.Claim(kMadeUp, kForgedToken, kEvilAddress));
  ASSERT_TRUE(hostile.TakeDeviceKey(kMadeUp));

  for (const char* path : kChainPaths) evil.HoldAnswers(path);
  const Answered answered = GetParam().start(pipe.peer(kHostilePeer), callsUnderWay());
  ASSERT_TRUE(pipe.PumpUntil([&] { return !evil.HeldRequestIDs().empty(); }))
      << "the operation never reached the server";

  host.clock().Advance(PeerPoolShare::kCallerDeadline);
  EXPECT_TRUE(pipe.PumpUntil(answered))
      << "still unanswered past its caller's deadline, the server holding "
      << evil.HeldRequestIDs().size() << " answers";

  // What still waits ends once the server answers; its retries pause on
  // the service's clock.
  for (const char* path : kChainPaths) evil.HoldAnswers(path, false);
  EXPECT_TRUE(pipe.PumpUntil([&] {
    (void)evil.ReleaseHeld();
    host.clock().Advance(std::chrono::seconds(1));
    return answered();
  }));
}

INSTANTIATE_TEST_SUITE_P(
    Operations, ServiceDeviceOperationDeadlineTest,
    ::testing::Values(
        HeldOperation{"RotateDeviceKey",
                      startNaming<RpcType::RotateDeviceKey, client::RotateDeviceKeyRPCRequest,
                                  client::RotateDeviceKeyRPCResponse>},
        HeldOperation{"LoadUser", startNaming<RpcType::LoadUser, client::LoadUserRPCRequest,
                                              client::LoadUserRPCResponse>},
        HeldOperation{"LoadUserBatch",
                      startNaming<RpcType::LoadUserBatch, client::LoadUserBatchRPCRequest,
                                  client::LoadUserBatchRPCResponse>}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
