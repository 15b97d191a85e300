#include "identity/idp_manager_test_env.h"

#include <utility>

#include "core/context.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "support/logged_messages.h"
#include "util/build_switches.h"

namespace jexobase::testing {

raradiver::v1::IDPAttestation InertIdpClient::PutIdentitySnapshot(
    const std::shared_ptr<Context>&, const std::string&, const raradiver::v1::IdentitySnapshot&,
    bool, bool) const {
  return {};
}

raradiver::v1::IDPAttestation InertIdpClient::GetAttestation(const std::shared_ptr<Context>&,
                                                             const std::string&, bool, bool) const {
  return {};
}

Json::Value InertIdpClient::VerifyAttestation(const std::shared_ptr<Context>&,
                                              const raradiver::v1::IDPAttestation&) const {
  return {};
}

Json::Value InertIdpClient::VerifyIDToken(const std::shared_ptr<Context>&,
                                          const std::string&) const {
  return {};
}

TestableIdpManager::TestableIdpManager(GlobalContext* gctx, ICurly& curly, bool disable_cache)
    : IdpManager(gctx, curly, IdpManagerTestEnv::kProxyURL, IdpManagerTestEnv::kCloudID),
      make([](const std::shared_ptr<Context>&, const FQDN&) {
        return std::make_unique<InertIdpClient>();
      }) {
  this->disable_cache = disable_cache;
}

std::unique_ptr<IIdpClient> TestableIdpManager::MakeIDPClient(const std::shared_ptr<Context>& ctx,
                                                              const FQDN& idp_domain) {
  ++makes;
  return make ? make(ctx, idp_domain) : IdpManager::MakeIDPClient(ctx, idp_domain);
}

namespace {

TestableIdpManager& installManager(GlobalContext& gctx, ICurly& curly, bool disable_cache) {
  auto manager = std::make_unique<TestableIdpManager>(&gctx, curly, disable_cache);
  TestableIdpManager& installed = *manager;
  gctx.setIdpManager(std::move(manager));
  return installed;
}

}  // namespace

IdpManagerTestEnv::IdpManagerTestEnv(bool disable_cache)
    : host(&user.logger),
      manager(installManager(user.gctx, host.curly(), disable_cache)),
      was_testing_(getIsTesting()) {
  setIsTesting(true);
}

IdpManagerTestEnv::~IdpManagerTestEnv() {
  // The manager and its clients go before the request layer they use.
  user.gctx.setIdpManager(nullptr);
  setIsTesting(was_testing_);
}

std::shared_ptr<Context> IdpManagerTestEnv::WorkerCtx() const {
  std::shared_ptr<Context> ctx = Context::NewWorkerThreadContext(Context::NONE);
  ctx->SetDeviceKey(device_key);
  return ctx;
}

std::vector<std::string> IdpManagerTestEnv::Logged(const std::string& function) const {
  return LoggedMessages(user.logger, "IdpManager", function);
}

}  // namespace jexobase::testing
