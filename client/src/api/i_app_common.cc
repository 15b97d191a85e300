#include "api/i_app_common.h"

#include "core/forwarding_cycle_guard.h"
#include "core/jexobase_throw_error.h"

namespace jexobase {

IAppCommon::~IAppCommon() = default;

std::string IAppCommon::GetConfigStr(JexoAppConfigStrTyp const&) {
  jexobase_throw_error("GetConfigStrnot implemented");
}

void IAppCommon::OnJexobaseError(ErrorDesc const&) {}

void IAppCommon::OnJexobaseLog(std::string const&, LogLevel const&) {}

void IAppCommon::OnInitUserPersistentAuthEx(UserID const&, std::string const&, std::string const&,
                                            std::string const&, bool, std::string const&) {}

void IAppCommon::OnInitUserPersistentAuth(UserID const& user, std::string const& hardware_id,
                                          std::string const& access_token,
                                          std::string const& key_server_address, bool success) {
  ForwardingCycleGuard guard(this, ForwardingCycleGuard::Origin::kPlainInitAnswer);
  const std::string no_error;
  OnInitUserPersistentAuthEx(user, hardware_id, access_token, key_server_address, success,
                             no_error);
}

}  // namespace jexobase
