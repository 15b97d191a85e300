#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/calls_under_way.h"
#include "support/fake_key_server.h"
#include "support/heartbeat_pump.h"
#include "support/hostile_peer.h"
#include "support/second_user.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"

namespace jexobase::testing {

inline const std::string kForgedToken = "forged-token-0000";

// The identity service as its host runs it, peers connecting through the
// pipe. The genuine key server gives key-wrapping keys only to the users'
// own tokens (the service's user's and bob's); the host also serves the
// hostile peers' own server at kEvilAddress. A call a row leaves in flight
// is the fixture's: it ends at the row's end whatever the row asserted, so
// a row that fails half-way fails rather than hangs.
class HostilePeerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.AlsoServe(evil);
    host.server().ExpectAccessToken(ServiceTestHost::kUID, ServiceTestHost::kAccessToken);
    host.server().ExpectAccessToken(kBob, kBobToken);
  }

  void TearDown() override {
    EXPECT_TRUE(EndCallsUnderWay([this] { return calls_.AllEnded(); }))
        << "a call was still under way at the row's end";
  }

  // A hostile peer known to the host as `peer_id`, kept until the calls it
  // left in flight have ended.
  HostilePeer& AddHostilePeer(std::uint64_t peer_id) {
    return *hostile_peers_.emplace_back(std::make_unique<HostilePeer>(pipe, peer_id));
  }

  // `call`, left in flight by the row, kept by the fixture until it ends.
  template <typename T>
  std::future<T>& UnderWay(std::future<T> call) {
    return calls_.Add(std::move(call));
  }

  // Where a call a row's helper leaves in flight is kept (see UnderWay).
  CallsUnderWay& callsUnderWay() { return calls_; }

  const std::string& genuineAddress() { return host.server().Address(); }

  // How many devices of `uid` the genuine key server was given.
  std::size_t devicesPostedFor(const std::string& uid) {
    std::size_t devices = 0;
    for (const auto& post : host.server().PostedDeviceKeys()) {
      if (post.uid().uid() == uid) ++devices;
    }
    return devices;
  }

  // The device ids of `uid` that device-key posts reaching the genuine key
  // server named, taken or not.
  std::set<std::string> deviceIdsPostedFor(const std::string& uid) {
    std::set<std::string> ids;
    for (const auto& post : host.server().PostedDeviceKeys()) {
      if (post.uid().uid() == uid) ids.insert(post.device_id().device_id());
    }
    return ids;
  }

  // A genuine peer of the service's user clears the device key cache (as
  // the facade does after any error answer) while the key server cannot
  // hand out the key-wrapping key that reopens the service's stored device:
  // the service is left keyless until a later re-key gets its answer.
  void ClearWhileTheKeyServerFails(std::uint64_t peer) {
    PeerInstance& alice = pipe.AddPeer(peer, ServiceTestHost::kUID, "hw-alice");
    alice.SignIn(genuineAddress(), ServiceTestHost::kAccessToken);
    host.server().FailRequests("kwk", FakeKeyServer::Error(500, 3, "try again later"));
    client::ClearDeviceKeyCacheRPCRequest clear;
    clear.set_uid(ServiceTestHost::kUID);
    try {
      (void)alice.Call<RpcType::ClearDeviceKeyCache, client::ClearDeviceKeyCacheRPCResponse>(clear);
    } catch (const std::exception&) {
      // The re-key failed with the server: the answer may say so.
    }
  }

  // Ends every call still under way, whatever the row asserted, until
  // ended() holds: each Heartbeat, both servers answer what they held back,
  // and the hosts' and every peer's time runs, so that a call waiting on a
  // deadline ends with it. A row that failed half-way then ends rather than
  // hangs on the futures it leaves. False when they still have not ended.
  bool EndCallsUnderWay(const std::function<bool()>& ended) {
    return pipe.PumpWithTimeUntil(ended, [this] {
      (void)evil.ReleaseHeld();
      (void)host.server().ReleaseHeld();
    });
  }

  FakeKeyServer evil{kEvilAddress};
  ServiceTestHost host;
  ServicePeerPipe pipe{host};

 private:
  // Gone after the calls they started, and before the pipe they use.
  std::vector<std::unique_ptr<HostilePeer>> hostile_peers_;
  CallsUnderWay calls_;
};

}  // namespace jexobase::testing
