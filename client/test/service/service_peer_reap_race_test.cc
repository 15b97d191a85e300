// A peer's number may come back while the service is still releasing the
// bundle it had: what the new process sets up under that number belongs to
// the new bundle, and the release of the old one takes none of it.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "client/rpc.pb.h"
#include "client/rpc_requests.pb.h"
#include "core/logger.h"
#include "ipc/rpc_type.h"
#include "service/service.h"
#include "support/peer_instance.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"

namespace jexobase {
namespace {

using testing::ServicePeerPipe;
using testing::ServiceTestHost;

constexpr std::uint64_t kPeer = 8;
const std::string kNowhere = "https://keys.invalid";

// A SetInitUserArgs frame as a new process sends it first.
std::string setInitUserArgsFrame(const std::string& uid) {
  client::SetInitUserArgsRPCRequest request;
  request.set_uid(uid);
  request.set_hardware_id("hw-" + uid);
  request.set_access_token(uid + "-token-5d1e");
  request.set_address(kNowhere);
  client::RPCFrame frame;
  frame.mutable_header()->set_seqno(1);
  frame.mutable_header()->set_rpc_type(static_cast<std::uint32_t>(RpcType::SetInitUserArgs));
  frame.mutable_message()->set_payload(request.SerializeAsString());
  return frame.SerializeAsString();
}

// The service's logger as a host's line callback: each line reaches
// `watch` at once, on the logging thread, which may call back in.
class WatchingLogger : public ILogger {
 public:
  using Watch = std::function<void(const std::string& line)>;
  void Log(const std::shared_ptr<Context>& /*ctx*/, const std::string& line,
           const LogLevel& /*level*/) override {
    Watch watch;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      watch = watch_;
    }
    if (watch) watch(line);
  }
  void Set(Watch watch) {
    const std::lock_guard<std::mutex> lock(mutex_);
    watch_ = std::move(watch);
  }

 private:
  std::mutex mutex_;
  Watch watch_;
};

class ServicePeerReapRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto logger = std::make_unique<WatchingLogger>();
    lines = logger.get();
    host.impl().setLogger(std::move(logger));
    ASSERT_TRUE(host.InitAndSignIn());
    host.UseManualClock();
  }
  void TearDown() override { lines->Set(nullptr); }

  ServiceTestHost host;
  ServicePeerPipe pipe{host};
  WatchingLogger* lines = nullptr;
};

// The host hands in the new process's first frame from the line the
// service writes as it releases the old bundle (a line reaches the host at
// once on its own thread). The old peer's release then runs on: what it
// forgets is the old bundle's alone, so the new process's shadow, made
// once the host answers its token check, stays in place.
TEST_F(ServicePeerReapRaceTest, AFrameDuringTheReleaseKeepsTheNewLifesShadow) {
  testing::PeerInstance& old_life = pipe.AddPeer(kPeer, "bob", "hw-bob");
  old_life.SetInitUserArgs(old_life.InitArgs(kNowhere, "bob-token-3f6a"));
  pipe.RemovePeer(kPeer);
  ASSERT_EQ(host.impl().ShadowCount(), 1u);

  std::atomic<bool> handed_in{false};
  const std::string released = "meeting instance ID " + std::to_string(kPeer) + " idle, released";
  lines->Set([&](const std::string& line) {
    if (line.find(released) == std::string::npos || handed_in.exchange(true)) return;
    host.service().IncomingIPCMessage(kPeer, setInitUserArgsFrame("carol"));
  });
  host.clock().Advance(Service::kPeerIdleBound);
  pipe.Heartbeat();
  lines->Set(nullptr);
  ASSERT_TRUE(handed_in) << "no release line came";
  ASSERT_TRUE(pipe.PumpUntil([&] { return host.impl().ShadowCount() == 1; }))
      << "the new process's shadow was never made";
  pipe.Heartbeat();

  EXPECT_EQ(host.impl().PeerBundleCount(), 1u);
  EXPECT_EQ(host.impl().ShadowCount(), 1u) << "the old peer's release took the new one's shadow";
}

}  // namespace
}  // namespace jexobase
