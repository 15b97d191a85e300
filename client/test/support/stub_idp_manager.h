#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "identity/i_idp_client.h"
#include "identity/i_idp_manager.h"

namespace jexobase::testing {

// An identity-provider manager that holds nothing and reaches no provider,
// for tests that only need one installed; it names the proxy it was given.
class StubIdpManager : public IIdpManager {
 public:
  explicit StubIdpManager(std::string proxy_url = {}) : proxy_url_(std::move(proxy_url)) {}

  void SetIdpAccessToken(const std::string&) override {}
  void SetIdpIDToken(const std::string&) override {}
  bool HasIdpAccessToken() const override { return false; }
  std::unique_ptr<IIdpClient> MakeIDPClient(const std::shared_ptr<Context>&, const FQDN&) override {
    throw std::logic_error("StubIdpManager makes no identity-provider client");
  }
  std::string GetProxyUrl() const override { return proxy_url_; }

 private:
  std::string proxy_url_;
};

}  // namespace jexobase::testing
