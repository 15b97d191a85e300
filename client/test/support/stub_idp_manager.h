#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "identity/i_idp_client.h"
#include "identity/i_idp_manager.h"

namespace jexobase::testing {

// An identity-provider manager that holds nothing and reaches no provider,
// for tests that only need one installed.
class StubIdpManager : public IIdpManager {
 public:
  void SetIdpAccessToken(const std::string&) override {}
  void SetIdpIDToken(const std::string&) override {}
  bool HasIdpAccessToken() const override { return false; }
  std::unique_ptr<IIdpClient> MakeIDPClient(const std::shared_ptr<Context>&,
                                            const FQDN&) override {
    throw std::logic_error("StubIdpManager makes no identity-provider client");
  }
  std::string GetProxyUrl() const override { return {}; }
};

}  // namespace jexobase::testing
