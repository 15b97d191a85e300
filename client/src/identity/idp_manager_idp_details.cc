#include <exception>
#include <vector>

#include "client/meeting.pb.h"
#include "core/base64.h"
#include "core/context.h"
#include "core/enum_names.h"
#include "core/proto_parse.h"
#include "identity/idp_manager.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "runtime/secret_store_get_task.h"
#include "runtime/secret_store_tasks.h"
#include "util/secret_store_keys.h"

namespace jexobase {

void IdpManager::storeIdpDetailsInLocalStorage(const std::shared_ptr<Context>& ctx,
                                               const IdentityAttestationOptions& options) const {
  Log(ctx, nullptr, __func__, __LINE__, "Storing IDP details in local storage (secret store)",
      LogLevel_Debug);
  client::IdpDetailsInSecretStore details;
  details.set_login_email(options.login_email);
  details.set_adn(options.adn);
  details.set_idp_domain(options.idp_domain);
  const std::string text = base64::encode_standard(details.SerializeAsString());

  auto task = std::make_unique<SecretStoreSetTask>(
      getSecretStoreKeyForIdpDetails(GCtx()->GetUID(), GCtx()->GetHardwareID()),
      std::vector<uint8_t>(text.begin(), text.end()));
  // A write the host failed or dropped breaks the promise: the post is then
  // not complete, since the next call would not find the details it needs.
  GetManager()->PushTaskAndWaitUntilHandled(*GetClock(), ctx, std::move(task));
}

bool IdpManager::checkIdpDetailsInLocalStorage(const std::shared_ptr<Context>& ctx,
                                               const IdentityAttestationOptions& options) const {
  std::vector<uint8_t> stored;
  if (!SecretStoreGetTask::RunSync(
          *GetManager(), *GetClock(), ctx,
          getSecretStoreKeyForIdpDetails(GCtx()->GetUID(), GCtx()->GetHardwareID()), stored)) {
    Log(ctx, nullptr, __func__, __LINE__, "IDP details not found in storage", LogLevel_Debug);
    return false;
  }
  try {
    const auto details = protoParseFromString<client::IdpDetailsInSecretStore>(
        base64::decode_standard_strict(std::string(stored.begin(), stored.end())));
    bool same = true;
    const char* const function = __func__;  // a lambda's own __func__ is "operator()"
    const auto compare = [&](const std::string& held, const std::string& wanted,
                             const char* mismatch) {
      if (held == wanted) return;
      Log(ctx, nullptr, function, __LINE__, mismatch, LogLevel_Debug);
      same = false;
    };
    compare(details.login_email(), options.login_email, "login_email doesn't match");
    compare(details.idp_domain(), options.idp_domain, "idp_domain doesn't match");
    compare(details.adn(), options.adn, "adn doesn't match");
    Log(ctx, nullptr, __func__, __LINE__, "returning: " + to_string(same), LogLevel_Debug);
    return same;
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("Failed to read IDP details from local storage: ") + e.what(), LogLevel_Debug);
    return false;
  }
}

}  // namespace jexobase
