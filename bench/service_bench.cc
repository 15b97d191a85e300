// The identity service's Heartbeat as the host calls it, with 1, 4 and as
// many peers as the service keeps bundles for, each of which sent one frame
// and has gone quiet, still within the idle bound, against the same
// Heartbeat with no peer at all, in the same run. What the peers add is the
// walk over their bundles. Run on a Release build.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "api/i_service.h"
#include "bench_baseline.h"
#include "service/service.h"
#include "support/file_backed_service_host.h"
#include "support/hostile_peer.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"
#include "support/unrooted_user.h"

namespace {

using namespace jexobase;
using namespace jexobase::testing;

// A signed-in service on the manual clock, and `peers` peers, each of which
// named the service's user in one frame and ended.
class ServiceWithPeers : FileBackedServiceHost {
 public:
  explicit ServiceWithPeers(std::int64_t peers) {
    ServeUnrootedUser(server_.StoreChains(), ServiceTestHost::kUID);
    server_.ExpectAccessToken(ServiceTestHost::kUID, ServiceTestHost::kAccessToken);
    newHost();
    if (!host_->InitAndSignIn()) throw std::runtime_error("the service did not sign in");
    host_->UseManualClock();
    pipe_ = std::make_unique<ServicePeerPipe>(*host_);
    for (std::int64_t i = 0; i < peers; ++i) {
      const auto peer_id = static_cast<std::uint64_t>(1000 + i);
      (void)HostilePeer(*pipe_, peer_id).NameUser(ServiceTestHost::kUID);
      pipe_->RemovePeer(peer_id);
    }
    if (host_->impl().PeerBundleCount() != static_cast<std::size_t>(peers)) {
      throw std::runtime_error("a peer's bundle is missing");
    }
  }

  IService& service() { return host_->service(); }

 private:
  std::unique_ptr<ServicePeerPipe> pipe_;
};

void HeartbeatWithoutPeers(benchmark::State& state) {
  ServiceWithPeers service(0);
  for (auto _ : state) service.service().Heartbeat();
}
BENCHMARK(HeartbeatWithoutPeers);

void HeartbeatWithIdlePeers(benchmark::State& state) {
  ServiceWithPeers service(state.range(0));
  for (auto _ : state) service.service().Heartbeat();
  CompareWith(state, "HeartbeatWithoutPeers");
}
BENCHMARK(HeartbeatWithIdlePeers)->Arg(1)->Arg(4)->Arg(Service::kMaxPeerBundles);

}  // namespace
