#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "identity/idp_manager.h"
#include "support/fake_curly_host.h"
#include "support/test_user_context.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

// An identity-provider client that reaches no provider: the cache tests only
// look at which object they get.
class InertIdpClient : public IIdpClient {
 public:
  raradiver::v1::IDPAttestation PutIdentitySnapshot(const std::shared_ptr<Context>&,
                                                    const std::string&,
                                                    const raradiver::v1::IdentitySnapshot&, bool,
                                                    bool) const override;
  raradiver::v1::IDPAttestation GetAttestation(const std::shared_ptr<Context>&, const std::string&,
                                               bool, bool) const override;
  Json::Value VerifyAttestation(const std::shared_ptr<Context>&,
                                const raradiver::v1::IDPAttestation&) const override;
  Json::Value VerifyIDToken(const std::shared_ptr<Context>&, const std::string&) const override;
};

// An IdpManager whose clients come from the test's `make` (when empty, from
// the manager's own MakeIDPClient), counted, with the client cache open to
// tests.
class TestableIdpManager : public IdpManager {
 public:
  using Make =
      std::function<std::unique_ptr<IIdpClient>(const std::shared_ptr<Context>&, const FQDN&)>;

  TestableIdpManager(GlobalContext* gctx, ICurly& curly, bool disable_cache);

  std::unique_ptr<IIdpClient> MakeIDPClient(const std::shared_ptr<Context>& ctx,
                                            const FQDN& idp_domain) override;
  using IdpManager::checkIdpDetailsInLocalStorage;
  using IdpManager::checkIDToken;
  using IdpManager::getIdpClientWithCache;
  using IdpManager::storeIdpDetailsInLocalStorage;

  // Makes an InertIdpClient unless the test says otherwise.
  Make make;
  std::atomic<int> makes{0};
};

// One user's identity-provider manager, installed in the user's context,
// over a fake host, with the library's testing switch on (retries do not
// sleep) while it lives.
class IdpManagerTestEnv {
 public:
  // A commercial cloud identifier of its own, not the built-in one.
  static inline const std::string kCloudID = "tst.cloud.jxbs.example";
  static inline const std::string kProxyURL = "https://proxy.idp.test:8443";

  explicit IdpManagerTestEnv(bool disable_cache = false);
  ~IdpManagerTestEnv();
  IdpManagerTestEnv(const IdpManagerTestEnv&) = delete;
  IdpManagerTestEnv& operator=(const IdpManagerTestEnv&) = delete;

  // A new worker context carrying the user's device key.
  std::shared_ptr<Context> WorkerCtx() const;
  // The messages the manager logged in `function`.
  std::vector<std::string> Logged(const std::string& function) const;

  FakeWebService& web() { return host.web(); }

  TestUserContext user;
  DeviceKey device_key = DeviceKey::KeyGen();
  FakeCurlyHost host;
  // Owned by the user's context.
  TestableIdpManager& manager;

 private:
  bool was_testing_;
};

}  // namespace jexobase::testing
