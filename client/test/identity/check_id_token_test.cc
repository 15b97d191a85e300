#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "identity/iat_verify_env.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "util/fqdn.h"

namespace jexobase::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing_util::ThrowsInternalError;

// The provider's ID token checked against the login e-mail, with the
// provider's own client.
class CheckIDTokenTest : public ::testing::Test {
 protected:
  CheckIDTokenTest()
      : client(iat.env.manager.getIdpClientWithCache(iat.env.WorkerCtx(), FQDN(iat.idp.Host()))) {}

  std::string idToken(const Json::Value& claims) const { return iat.signer.Sign("RS256", claims); }

  Json::Value claims(const Json::Value& email) const {
    Json::Value claims = json::makeObject({{"iss", iat.idp.Origin()},
                                           {"iat", Json::Int64(IatVerifyEnv::kNow - 60)},
                                           {"exp", Json::Int64(IatVerifyEnv::kNow + 3600)}});
    if (!email.isNull()) claims["email"] = email;
    return claims;
  }

  void check(const std::string& token) {
    iat.env.manager.SetIdpIDToken(token);
    iat.env.manager.checkIDToken(iat.env.WorkerCtx(), *client, IatVerifyEnv::kEmail);
  }

  std::vector<std::string> logged() const {
    return LoggedLevelsAndMessages(iat.env.user.logger, "IdpManager", "checkIDToken");
  }

  IatVerifyEnv iat;
  std::shared_ptr<IIdpClient> client;
};

TEST_F(CheckIDTokenTest, AnEmptyTokenIsNotChecked) {
  check("");
  EXPECT_THAT(logged(), ElementsAre("D ID token is empty, skipping check"));
}

TEST_F(CheckIDTokenTest, TheLoginEmailMatches) {
  check(idToken(claims(IatVerifyEnv::kEmail)));
  EXPECT_THAT(logged(), ElementsAre(StartsWith("D Parsed ID token, it has the following claims: "),
                                    "D ID token email matched login email!"));
}

TEST_F(CheckIDTokenTest, AnEmailDifferingOnlyInCaseFails) {
  const std::string token = idToken(claims("Alice@corp.example.com"));
  EXPECT_THAT([&] { check(token); },
              ThrowsInternalError<ClientException>(
                  30006, 149,
                  "Unexpected IDP email: Alice@corp.example.com, while login email was: "
                  "alice@corp.example.com"));
  EXPECT_FALSE(iat.LogsContain(token.substr(0, token.rfind('.'))));
}

TEST_F(CheckIDTokenTest, ATokenWithoutAnEmailPasses) {
  check(idToken(claims(Json::Value())));
  EXPECT_THAT(logged(), Contains("D ID token does not have the \"email\" claim, ignoring"));
  check(idToken(claims("")));
}

TEST_F(CheckIDTokenTest, ATokenThatCannotBeReadIsOnlyLogged) {
  const TestJwsSigner stranger(testpki::KeyType::kRsa2048, "other-key");
  struct Unreadable {
    std::string token;
    std::string line;
  };
  for (const Unreadable& unreadable : std::vector<Unreadable>{
           {stranger.Sign("RS256", claims(IatVerifyEnv::kEmail)), "E Failed to verify ID token: "},
           {"not-a-token", "E Failed to verify ID token: "},
           {idToken(claims(7)), "E Malformed JWT body: "}}) {
    EXPECT_NO_THROW(check(unreadable.token));
    const std::vector<std::string> lines = logged();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), StartsWith(unreadable.line));
    EXPECT_THAT(lines.back(), ::testing::EndsWith("; skipping ID token check"));
    EXPECT_FALSE(iat.LogsContain(unreadable.token)) << unreadable.token;
  }
}

}  // namespace
}  // namespace jexobase::testing
