#include "identity/idp_client_env.h"

#include "support/logged_messages.h"
#include "support/stub_idp_manager.h"
#include "util/build_switches.h"
#include "util/url.h"

namespace jexobase::testing {

IdpClientEnv::IdpClientEnv() : was_testing(getIsTesting()) {
  setIsTesting(true);
  SetProxy(kProxy);
  ctx->SetDeviceKey(device_key);
  host.web().SetHTTPHandler(idp.AsHandler());
}

IdpClientEnv::~IdpClientEnv() { setIsTesting(was_testing); }

IdpClient& IdpClientEnv::Loaded() {
  client.LoadOpenIDConfiguration(ctx, URL(idp.Origin()));
  client.SetIDPSnapshotPath(FakeIdp::kSnapshotPath);
  return client;
}

raradiver::v1::IdentitySnapshot IdpClientEnv::Snapshot() const {
  raradiver::v1::IdentitySnapshot snapshot;
  const auto key = device_key.PublicSigningKey();
  snapshot.mutable_device_key()->set_key(std::string(key.begin(), key.end()));
  return snapshot;
}

void IdpClientEnv::SetProxy(const std::string& proxy) {
  user.gctx.setIdpManager(std::make_unique<StubIdpManager>(proxy));
}

std::vector<std::string> IdpClientEnv::Logged(const std::string& function) const {
  return LoggedMessages(user.logger, "IdpClient", function);
}

}  // namespace jexobase::testing
