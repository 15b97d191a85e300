#include "api/i_jexo_app.h"

#include "core/forwarding_cycle_guard.h"

namespace jexobase {

IJexoApp::~IJexoApp() = default;

void IJexoApp::OnInitUserPersistentAuthEx(UserID const& user, std::string const& hardware_id,
                                          std::string const& access_token,
                                          std::string const& key_server_address, bool success,
                                          std::string const&) {
  IAppCommon* common = this;
  ForwardingCycleGuard guard(common, ForwardingCycleGuard::Origin::kExtendedInitAnswer);
  common->OnInitUserPersistentAuth(user, hardware_id, access_token, key_server_address, success);
}

void IJexoApp::SendIPCMessage(std::string const&) {}

bool IJexoApp::IPCSupported() { return false; }

}  // namespace jexobase
