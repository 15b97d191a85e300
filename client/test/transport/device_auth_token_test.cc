/*
 * Tests the device-auth token that accompanies key server requests: a url-safe base64 bundle with
 * device key, time, user id and signature. The signature is checked by rebuilding the signed
 * description from the request's parts and verifying it against the bundle, so a wrong part shows
 * up as a failed verification. Two makers are compared, a client method and a free function, which
 * differ in how they treat an empty request and how they report a missing device key.
 */
#include "transport/device_auth_token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/base64.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/internal_error.h"
#include "raradiver/device_key_auth.h"
#include "support/internal_error_matchers.h"
#include "support/key_server_test_env.h"

namespace jexobase {
namespace {

using testing::KeyServerTestEnv;

raradiver::v1::DeviceKeyAuthBundle decodeToken(const std::string& token) {
  raradiver::v1::DeviceKeyAuthBundle bundle;
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one. After a failure the caller goes on with an incomplete bundle.
  EXPECT_TRUE(bundle.ParseFromString(base64::decode_url_strict(token, false)));
  return bundle;
}

// Whether the token's signature covers the description rebuilt with this
// request hash input.
bool verifiesWith(const std::string& token, const std::string& method, const std::string& path,
                  const HTTPHeaders& headers, const std::optional<std::string>& serialized) {
  // Time and user id are read from the token itself, so the result depends on what the caller
  // claims: method, path, headers and request bytes.
  const raradiver::v1::DeviceKeyAuthBundle bundle = decodeToken(token);
  const auto description = MakeDeviceKeyAuthWOOF(method, path, headers.GetAll(), serialized,
                                                 bundle.time().time(), bundle.user_id().uid());
  return testing::DeviceAuthSignatureVerifies(bundle, description);
}

TEST(DeviceAuthTokenTest, TokenCarriesKeyTimeUserAndSignsTheRequest) {
  KeyServerTestEnv env;
  HTTPHeaders headers;
  headers.Set("X-Jexobase-Extra", "v");
  raradiver::v1::UserID request;
  request.set_uid("bob");
  const std::string token =
      env.client().device_auth_token(env.WorkerCtx(), HTTPMethod::POST, "/p?q=1", headers, request);
  const raradiver::v1::DeviceKeyAuthBundle bundle = decodeToken(token);
  EXPECT_EQ(bundle.device_key().key().size(), 34u);
  EXPECT_EQ(bundle.sig().sig().size(), 64u);
  // The bundle names the client's user. The "bob" in the request does not appear here; it enters
  // only through the signed request bytes.
  EXPECT_EQ(bundle.user_id().uid(), KeyServerTestEnv::kUID);
  // The value counts nanoseconds, so whole seconds leave no remainder: 5 seconds would be
  // 5000000000.
  EXPECT_EQ(bundle.time().time() % 1000000000, 0);  // whole seconds of the system clock
  EXPECT_GT(bundle.time().time(), 0);
  EXPECT_TRUE(verifiesWith(token, "POST", "/p?q=1", headers, request.SerializeAsString()));
  // Each of the three refusals changes one input, here the method, then the query part of the
  // path, then the headers, which shows that each is covered by the signature.
  EXPECT_FALSE(verifiesWith(token, "GET", "/p?q=1", headers, request.SerializeAsString()));
  EXPECT_FALSE(verifiesWith(token, "POST", "/p", headers, request.SerializeAsString()));
  EXPECT_FALSE(verifiesWith(token, "POST", "/p?q=1", HTTPHeaders(), request.SerializeAsString()));
}

TEST(DeviceAuthTokenTest, RequestHashRulesOfTheTwoMakers) {
  KeyServerTestEnv env;
  const raradiver::v1::UserID empty;  // serialises to nothing
  const std::string client_token =
      env.client().device_auth_token(env.WorkerCtx(), HTTPMethod::GET, "/p", {}, empty);
  EXPECT_TRUE(verifiesWith(client_token, "GET", "/p", {}, std::nullopt));
  // No request and an empty request give different descriptions. The client method signs a message
  // that serialises to nothing as no request.
  EXPECT_FALSE(verifiesWith(client_token, "GET", "/p", {}, std::string()));

  // The free function takes a pointer and keeps the two cases apart: a pointer to an empty message
  // signs an empty string, while nullptr below signs no request.
  const auto with_empty = make_device_auth_token(env.client(), &env.gctx(), env.WorkerCtx(),
                                                 "CONNECT", "idp.example:443", {}, &empty);
  ASSERT_TRUE(with_empty.has_value());
  EXPECT_TRUE(verifiesWith(*with_empty, "CONNECT", "idp.example:443", {}, std::string()));

  const auto without = make_device_auth_token(env.client(), &env.gctx(), env.WorkerCtx(), "CONNECT",
                                              "idp.example:443", {}, nullptr);
  ASSERT_TRUE(without.has_value());
  EXPECT_TRUE(verifiesWith(*without, "CONNECT", "idp.example:443", {}, std::nullopt));
}

TEST(DeviceAuthTokenTest, NoDeviceKeyGivesNoTokenAndOneDebugLine) {
  KeyServerTestEnv env;
  const raradiver::v1::UserID request;
  // Without a device key neither maker throws: the client method returns an empty string and the
  // free function an empty optional, so callers have to test for different things.
  EXPECT_EQ(
      env.client().device_auth_token(env.WorkerCtx(false), HTTPMethod::GET, "/a/b", {}, request),
      "");
  EXPECT_FALSE(make_device_auth_token(env.client(), &env.gctx(), env.WorkerCtx(false), "CONNECT",
                                      "/c/d", {}, nullptr)
                   .has_value());
  std::vector<std::string> lines;
  for (const auto& entry : env.log().entries()) {
    // The search text has to match the logged spelling letter for letter.
    if (entry.line.find("No device key, omiting DeviceAuthToken: ") != std::string::npos) {
      EXPECT_EQ(entry.level, LogLevel_Debug);
      lines.push_back(entry.line);
    }
  }
  // ASSERT stops the test here if a line is missing, since the indexing below would run past the
  // end. The lines stand in call order, the client method first.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("device_auth_token"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("DeviceAuthToken: /a/b"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("make_device_auth_token"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("DeviceAuthToken: /c/d"));
}

TEST(DeviceAuthTokenTest, UnknownMethodIsRefusedBeforeTheClockIsRead) {
  KeyServerTestEnv env;
  // Works as a tripwire: getting 1/0 instead of 1/70 proves that the method is checked before the
  // clock is used.
  env.gctx().setClock(nullptr);  // reading the clock would now throw 1/70
  const raradiver::v1::UserID request;
  EXPECT_THAT(
      [&] {
        env.client().device_auth_token(env.WorkerCtx(), static_cast<HTTPMethod>(2), "/p", {},
                                       request);
      },
      testing_util::ThrowsInternalError<InternalError>(1, 0,
                                                       "developer error: unknown http method"));
  // Same missing clock with a valid method: the 1/70 shows that the tripwire really fires.
  EXPECT_THAT(
      [&] { env.client().device_auth_token(env.WorkerCtx(), HTTPMethod::GET, "/p", {}, request); },
      testing_util::ThrowsInternalError<InternalError>(1, 70, ::testing::HasSubstr("clock_")));
  env.gctx().setClock(g_systemClock);
}

}  // namespace
}  // namespace jexobase
