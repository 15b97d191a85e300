#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "identity/idp_client.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "support/fake_curly_host.h"
#include "support/fake_idp.h"
#include "support/test_user_context.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

// One user whose identity-provider client reaches the fake provider through
// the request layer, a fake host and a proxy named by a stub manager. While
// it lives, the library's testing switch is on, so retries do not sleep.
class IdpClientEnv {
 public:
  static inline const std::string kProxy = "https://idp-proxy.test";

  IdpClientEnv();
  ~IdpClientEnv();
  IdpClientEnv(const IdpClientEnv&) = delete;
  IdpClientEnv& operator=(const IdpClientEnv&) = delete;

  // Loads the provider's configuration and sets the snapshot path.
  IdpClient& Loaded();
  // The snapshot of the user's device key.
  raradiver::v1::IdentitySnapshot Snapshot() const;
  // Replaces the manager by one that names `proxy`.
  void SetProxy(const std::string& proxy);
  // The lines that the client logged in `function`.
  std::vector<std::string> Logged(const std::string& function) const;

  bool was_testing;
  TestUserContext user;
  DeviceKey device_key = DeviceKey::KeyGen();
  std::shared_ptr<Context> ctx = user.ctx;
  FakeIdp idp;
  FakeCurlyHost host{&user.logger};
  IdpClient client{&user.gctx, host.curly()};
};

}  // namespace jexobase::testing
