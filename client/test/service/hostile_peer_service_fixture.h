#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/fake_key_server.h"
#include "support/hostile_peer.h"
#include "support/second_user.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"

namespace jexobase::testing {

inline const std::string kForgedToken = "forged-token-0000";

// The identity service as its host runs it, peers connecting through the
// pipe. The genuine key server gives key-wrapping keys only to the users'
// own tokens (the service's user's and bob's); the host also serves the
// hostile peers' own server at kEvilAddress.
class HostilePeerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.AlsoServe(evil);
    host.server().ExpectAccessToken(ServiceTestHost::kUID, ServiceTestHost::kAccessToken);
    host.server().ExpectAccessToken(kBob, kBobToken);
  }

  const std::string& genuineAddress() { return host.server().Address(); }

  FakeKeyServer evil{kEvilAddress};
  ServiceTestHost host;
  ServicePeerPipe pipe{host};
};

}  // namespace jexobase::testing
