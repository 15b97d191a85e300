#include <mutex>
#include <optional>
#include <string>

#include "core/client_exception.h"
#include "core/json_get_value_exception.h"
#include "identity/idp_manager.h"
#include "util/json.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

void IdpManager::checkIDToken(const std::shared_ptr<Context>& ctx, const IIdpClient& client,
                              const std::string& login_email) {
  auto log = [&](int line, const std::string& msg, LogLevel level) {
    Log(ctx, nullptr, "checkIDToken", line, msg, level);
  };
  std::string token = idp_id_token;
  const jexobox::util::StringWiper wiped{&token};
  if (token.empty()) {
    log(__LINE__, "ID token is empty, skipping check", LogLevel_Debug);
    return;
  }

  // Only an e-mail address that contradicts the login fails the check: a
  // token that cannot be read says nothing about the user.
  std::optional<std::string> email;
  try {
    const Json::Value claims = client.VerifyIDToken(ctx, token);
    log(__LINE__, "Parsed ID token, it has the following claims: " + json::format_key_names(claims),
        LogLevel_Debug);
    if (claims.isMember("email")) {
      email = json::getStringFromObject(claims, "email", json::AllowEmpty);
    } else {
      log(__LINE__, "ID token does not have the \"email\" claim, ignoring", LogLevel_Debug);
    }
  } catch (const ClientException& e) {
    log(__LINE__,
        std::string("Failed to verify ID token: ") + e.what() + "; skipping ID token check",
        LogLevel_Error);
  } catch (const JSONGetValueException& e) {
    log(__LINE__, std::string("Malformed JWT body: ") + e.what() + "; skipping ID token check",
        LogLevel_Error);
  } catch (const std::exception& e) {
    log(__LINE__,
        std::string("Other exception when processing token: ") + e.what() +
            "; skipping ID token check",
        LogLevel_Error);
  }

  if (!email || email->empty()) return;
  if (*email == login_email) {
    log(__LINE__, "ID token email matched login email!", LogLevel_Debug);
    return;
  }
  throw ClientException(
      30006, "Unexpected IDP email: " + *email + ", while login email was: " + login_email,
      static_cast<InternalErrorExtendedCode>(149));
}

}  // namespace jexobase
