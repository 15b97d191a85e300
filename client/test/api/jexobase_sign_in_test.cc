/*
 * Drives sign-in through a test host that stands in for the app, the key server, the memory store
 * and the secret store. A sign-in starts on the calling thread and is finished by a worker, so the
 * tests start it, pump the host until the expected number of answers has come, and then read the
 * answers, log lines and posted device keys. Tables of cases cover refusals, guest retries and
 * client failures. Later tests restart the host to see which stored state a new facade picks up,
 * and the last ones call the facade's per-user accessors directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/http_response_exception.h"
#include "core/public_call.h"
#include "devicekeys/device_key_provider.h"
#include "facade/jexobase.h"
#include "identity/i_idp_manager.h"
#include "raradiver/i_raradiver_client.h"
#include "runtime/global_context.h"
#include "support/internal_error_matchers.h"
#include "support/jexobase_test_host.h"
#include "support/manual_clock.h"
#include "support/mock_raradiver_client.h"
#include "support/unusable_kwk_answers.h"
#include "util/unknown_user_error.h"

namespace jexobase {
namespace {

using testing::FakeHTTPAnswer;
using testing::FakeKeyServer;
using ::testing::HasSubstr;
using testing::InitAnswer;
using ::testing::InvokeWithoutArgs;
using testing::JexobaseTestHost;
using testing::MockRaradiverClient;
using ::testing::NiceMock;
using ::testing::StartsWith;
using testing_util::ThrowsInternalError;

// Binding a reference copies nothing here, so this name does not depend on the order in which
// static objects of different source files are constructed.
const UserID& kUID = JexobaseTestHost::kUID;

InitUserPersistentAuthOptions Anonymous(bool ephemeral) {
  InitUserPersistentAuthOptions options;
  options.is_anonymous = true;
  options.is_ephemeral = ephemeral;
  return options;
}

// Options for a sign-in that carries identity provider details and is not anonymous.
// JexobaseNoGuestRetryTest uses them as one of the two kinds of sign-in that must not fall back to
// a guest.
InitUserPersistentAuthOptions WithIdpDetails() {
  InitUserPersistentAuthOptions options;
  options.idp_details = {"alice@example.com", "idp.example.com", "example.com", "/snapshot"};
  return options;
}

class JexobaseSignInTest : public ::testing::Test {
 protected:
  // The fatal assertion matters: if Init fails, GoogleTest skips the test body, so no test runs
  // against a facade that is not up.
  void SetUp() override { ASSERT_TRUE(host.Init()); }

  Jexobase& facade() { return host.facade(); }
  // Returns a snapshot by value. Call it again after more pumping to see later answers, and do not
  // keep references into the temporary it returns.
  std::vector<InitAnswer> Answers() { return host.app().InitAnswers(); }
  // Pumps on a while, so that an answer that should not come had its chance.
  void PumpSome() { host.pump().Pump(20); }
  // Looks through the events the server has received after each pump and stops at the first that
  // reports a successful guest retry. False means that none came before the pump gave up.
  bool PumpUntilGuestRetryEvent() {
    return host.pump().PumpUntil([&] {
      for (const auto& event : host.server().Events()) {
        if (event.has_guest_retry_success()) return true;
      }
      return false;
    });
  }

  JexobaseTestHost host;
};

TEST_F(JexobaseSignInTest, CompletesOnlyOnceTheWorkerHasEnsuredTheKey) {
  // Nothing is pumped between this call and the two checks below, so the worker cannot have
  // finished yet and both queries must still say no.
  host.SignIn();
  // The worker waits for the host's memory store, which answers on a
  // Heartbeat.
  EXPECT_FALSE(host.jexobase().InitUserPersistentAuthComplete(kUID));
  EXPECT_FALSE(host.jexobase().GetHasDeviceKeyInSecretStore(kUID, JexobaseTestHost::kHardwareID));

  ASSERT_TRUE(host.PumpUntilAnswers(1));
  // A copy, because Answers() returns a temporary vector and a reference to its front element
  // would dangle after this statement.
  const InitAnswer answer = Answers().front();
  EXPECT_EQ(answer.user, kUID);
  EXPECT_EQ(answer.hardware_id, JexobaseTestHost::kHardwareID);
  EXPECT_EQ(answer.access_token, JexobaseTestHost::kAccessToken);
  EXPECT_EQ(answer.key_server_address, host.server().Address());
  EXPECT_TRUE(answer.success);
  EXPECT_EQ(answer.error, "");
  EXPECT_TRUE(host.jexobase().InitUserPersistentAuthComplete(kUID));
  EXPECT_TRUE(host.jexobase().GetHasDeviceKeyInSecretStore(kUID, JexobaseTestHost::kHardwareID));
  EXPECT_EQ(host.LogCount("using idp proxy: https://proxy.keyserver.test/ (for keyserver: "
                          "https://keyserver.test)"),
            1U);
  EXPECT_EQ(facade().getUserGCtx(kUID)->GetIdpManager()->GetProxyUrl(),
            "https://proxy.keyserver.test/");
  // The access token is handed back in the answer above but must not appear in the log.
  EXPECT_EQ(host.LogCount(JexobaseTestHost::kAccessToken), 0U);
}

// Both sign-ins are started before anything is pumped, so two generated users are in progress at
// once and must not be mixed up.
TEST_F(JexobaseSignInTest, AnonymousWithoutUserIDSignsInAFreshUserEachTime) {
  host.SignIn(UserID(""), Anonymous(false));
  host.SignIn(UserID(""), Anonymous(false));
  ASSERT_TRUE(host.PumpUntilAnswers(2));

  const std::vector<InitAnswer> answers = Answers();
  for (const InitAnswer& answer : answers) {
    EXPECT_THAT(answer.user, StartsWith("anon_"));
    // The prefix "anon_" takes 5 of the 16 characters, which leaves 11 for the generated part that
    // tells one user from another.
    EXPECT_EQ(answer.user.size(), 16U);
    EXPECT_TRUE(answer.success) << answer.error;
    EXPECT_TRUE(facade().getUserGCtx(answer.user)->IsInitedAndAuthed());
  }
  EXPECT_NE(answers[0].user, answers[1].user);
}

// Being anonymous does not replace an ID the caller supplies, and the ephemeral option must reach
// the key that is posted to the server.
TEST_F(JexobaseSignInTest, AnonymousKeepsAGivenUserID) {
  host.SignIn(kUID, Anonymous(true));
  ASSERT_TRUE(host.PumpUntilAnswers(1));
  EXPECT_EQ(Answers().front().user, kUID);
  EXPECT_TRUE(host.server().PostedDeviceKeys().front().is_ephemeral());
}

TEST_F(JexobaseSignInTest, EphemeralWithoutAnonymousIsIgnored) {
  InitUserPersistentAuthOptions options;
  options.is_ephemeral = true;
  host.SignIn(kUID, options);
  EXPECT_EQ(host.LogCount("is_ephemeral set without is_anonymous, ignoring"), 1U);

  ASSERT_TRUE(host.PumpUntilAnswers(1));
  EXPECT_TRUE(Answers().front().success);
  EXPECT_FALSE(host.server().PostedDeviceKeys().front().is_ephemeral());
  // The option is dropped from the stored options too, not just from the posted key, so later
  // readers of the context do not see it.
  EXPECT_FALSE(facade().getUserGCtx(kUID)->GetInitAuthOptions().is_ephemeral);
}

// The key server refuses the signed-in user but lets a guest in.
struct RefusalCase {
  const char* name;
  FakeHTTPAnswer answer;
  // What the first attempt's failure reads as.
  std::string failure;
  // The memory store's copy of the device key is deleted after the failure. Expected for the rows
  // that read as status 403 and 401, not for the one that reads as 200.
  bool clears_cache;
  // A second attempt follows as an ephemeral, anonymous guest under the same user ID.
  bool retried;
};

class JexobaseRefusalTest : public JexobaseSignInTest,
                            public ::testing::WithParamInterface<RefusalCase> {};

// Two rows traced: 403 with code 9 clears the cache once, retries, and the single answer is the
// guest's success. 401 with code 1 also clears the cache but ends there, and the single answer
// carries "error code: 1009(401,1)".
TEST_P(JexobaseRefusalTest, RetriesAsAGuestOnlyForTheGuestCodes) {
  const RefusalCase& c = GetParam();
  host.server().RefuseSignedInDeviceKeyPosts(c.answer);
  host.SignIn();
  ASSERT_TRUE(host.PumpUntilAnswers(1));
  // Gives a surplus answer time to arrive. Without it, the check for exactly one answer could pass
  // before the first attempt's failure was delivered as well.
  PumpSome();

  ASSERT_EQ(Answers().size(), 1U);
  const InitAnswer answer = Answers().front();
  EXPECT_EQ(answer.user, kUID);
  EXPECT_EQ(host.LogCount("ensureDeviceKey failed, clearing device key cache: "),
            c.clears_cache ? 1U : 0U);
  EXPECT_EQ(host.memory().log().Count("DeleteMemoryKV"), c.clears_cache ? 1U : 0U);
  EXPECT_EQ(host.LogCount("something went wrong, retrying as a guest"), c.retried ? 1U : 0U);
  if (!c.retried) {
    EXPECT_FALSE(answer.success);
    // The failure text is compared only on this path. After a retry the answer's error belongs to
    // the guest's attempt, which succeeded.
    EXPECT_EQ(answer.error, c.failure);
    EXPECT_FALSE(host.jexobase().InitUserPersistentAuthComplete(kUID));
    return;
  }
  // The guest's answer is the only one, and it carries the outcome.
  EXPECT_TRUE(answer.success);
  EXPECT_EQ(answer.error, "");
  EXPECT_EQ(answer.access_token, JexobaseTestHost::kAccessToken);
  const auto posts = host.server().PostedDeviceKeys();
  // The last post is the guest's. It keeps the user's ID but is marked both ephemeral and
  // anonymous, though the sign-in asked for neither.
  EXPECT_TRUE(posts.back().is_ephemeral());
  EXPECT_TRUE(posts.back().is_anonymous());
  EXPECT_EQ(posts.back().uid().uid(), kUID);
  EXPECT_TRUE(facade().getUserGCtx(kUID)->GetInitAuthOptions().is_guest_retry);
  // The answer does not imply that the event has reached the server, so this pumps on until it
  // shows up.
  EXPECT_TRUE(PumpUntilGuestRetryEvent());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, JexobaseRefusalTest,
    ::testing::Values(RefusalCase{"Forbidden9", FakeKeyServer::Error(403, 9, "no"),
                                  "error code: 1009(403,9)", true, true},
                      // An error answer with API code 15 reaches the facade as status 200.
                      RefusalCase{"Code15", FakeKeyServer::Error(400, 15, "no"),
                                  "error code: 1009(200,15)", false, true},
                      RefusalCase{"Unauthorized", FakeKeyServer::Error(401, 1, "no"),
                                  "error code: 1009(401,1)", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct NoRetryCase {
  const char* name;
  InitUserPersistentAuthOptions options;
};

class JexobaseNoGuestRetryTest : public JexobaseSignInTest,
                                 public ::testing::WithParamInterface<NoRetryCase> {};

TEST_P(JexobaseNoGuestRetryTest, AnswersTheFailure) {
  // The same status and code lead to a guest retry in JexobaseRefusalTest, so here it is the
  // sign-in options that hold the retry back.
  host.server().FailRequests("deviceKey", FakeKeyServer::Error(403, 9, "no"));
  host.SignIn(kUID, GetParam().options);
  ASSERT_TRUE(host.PumpUntilAnswers(1));
  PumpSome();

  ASSERT_EQ(Answers().size(), 1U);
  EXPECT_FALSE(Answers().front().success);
  EXPECT_EQ(Answers().front().error, "error code: 1009(403,9)");
  EXPECT_EQ(host.LogCount("retrying as a guest"), 0U);
}

INSTANTIATE_TEST_SUITE_P(Options, JexobaseNoGuestRetryTest,
                         ::testing::Values(NoRetryCase{"Ephemeral", Anonymous(true)},
                                           NoRetryCase{"IdpDetails", WithIdpDetails()}),
                         [](const auto& info) { return std::string(info.param.name); });

// Failures of a key-server client the host set, which the Phase-1 poster
// meets when it posts a new key.
struct ClientFailureCase {
  const char* name;
  // Runs in place of PostDeviceKey on each call and leaves by throwing, so a guest's second
  // attempt meets the same failure.
  std::function<void()> post_fails;
  std::string failure;
  // Tried once more as a guest, which fails alike.
  bool retried;
};

class JexobaseClientFailureTest : public JexobaseSignInTest,
                                  public ::testing::WithParamInterface<ClientFailureCase> {};

TEST_P(JexobaseClientFailureTest, AnswersTheFailureText) {
  auto client = std::make_unique<NiceMock<MockRaradiverClient>>();
  // ON_CALL sets the behaviour without demanding a call, and NiceMock keeps the client's other
  // methods quiet, so only the answer decides the test.
  ON_CALL(*client, PostDeviceKey).WillByDefault(InvokeWithoutArgs(GetParam().post_fails));
  // Must come before SignIn: the sign-in then finds a client for this user and makes none of its
  // own, which the zero count of "running against" confirms.
  facade().setRaradiverClient(kUID, std::move(client));
  host.SignIn();
  ASSERT_TRUE(host.PumpUntilAnswers(1));
  PumpSome();

  ASSERT_EQ(Answers().size(), 1U);
  EXPECT_FALSE(Answers().front().success);
  EXPECT_EQ(Answers().front().error, GetParam().failure);
  EXPECT_EQ(host.LogCount("retrying as a guest"), GetParam().retried ? 1U : 0U);
  EXPECT_EQ(host.LogCount("running against"), 0U);
}

// The kind of exception picks the text. An HTTP failure shows status and API code, as in
// 1009(404,15), without the 5001. A ClientException with code 6 gives 1010(6). Any other exception
// gives a bare 1011, and its own text "broken" does not reach the answer.
INSTANTIATE_TEST_SUITE_P(
    Failures, JexobaseClientFailureTest,
    ::testing::Values(ClientFailureCase{"NotFound15",
                                        [] {
                                          throw HTTPResponseException(5001, 404,
                                                                      RaradiverErrorCode(15), "");
                                        },
                                        "error code: 1009(404,15)", true},
                      ClientFailureCase{"LibraryError",
                                        [] { throw ClientException(6, "refused", EXT_CODE_NONE); },
                                        "error code: 1010(6)", false},
                      ClientFailureCase{"OtherException",
                                        [] { throw std::runtime_error("broken"); },
                                        "error code: 1011", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Updating the access token happens before work is handed to the worker, so a throw there ends the
// sign-in early: the host gets an error report, no answer comes, and no key is posted.
TEST_F(JexobaseSignInTest, FailureOnTheMainThreadIsReportedWithoutAnAnswer) {
  auto client = std::make_unique<NiceMock<MockRaradiverClient>>();
  ON_CALL(*client, UpdateAccessToken).WillByDefault([](const std::string&) {
    throw std::runtime_error("token refused");
  });
  facade().setRaradiverClient(kUID, std::move(client));
  host.SignIn();
  PumpSome();

  ASSERT_EQ(host.app().Errors().size(), 1U);
  EXPECT_EQ(host.app().Errors().front().get_error_msg(),
            "error during InitUserPersistentAuth: token refused");
  EXPECT_TRUE(Answers().empty());
  EXPECT_TRUE(host.server().PostedDeviceKeys().empty());
}

TEST_F(JexobaseSignInTest, SkipCallbackOnlyLogsTheOutcome) {
  InitUserPersistentAuthOptions options;
  options.skip_callback = true;
  host.SignIn(kUID, options);
  // No answer will come to wait for, so the log line is the sign that the sign-in has finished.
  ASSERT_TRUE(host.pump().PumpUntil([&] {
    return host.LogCount("skipping callback because of option uid: alice hw_id: hw-1") == 1;
  }));
  PumpSome();
  EXPECT_TRUE(Answers().empty());
  EXPECT_TRUE(host.jexobase().InitUserPersistentAuthComplete(kUID));
}

TEST_F(JexobaseSignInTest, SecondSignInUpdatesTheClientInsteadOfMakingOne) {
  host.SignIn();
  ASSERT_TRUE(host.PumpUntilAnswers(1));
  // Holding a shared_ptr keeps the first client alive, so the later comparison cannot match a new
  // client that happens to reuse its address.
  const std::shared_ptr<IRaradiverClient> client = facade().getUserGCtx(kUID)->GetJBClient();

  host.SignIn(kUID, {}, "access-token-2");
  ASSERT_TRUE(host.PumpUntilAnswers(2));
  EXPECT_TRUE(Answers()[1].success);
  EXPECT_EQ(Answers()[1].access_token, "access-token-2");
  EXPECT_EQ(facade().getUserGCtx(kUID)->GetJBClient(), client);
  EXPECT_EQ(client->GetAccessToken(), "access-token-2");
  EXPECT_EQ(host.LogCount("running against"), 1U);
  // The second sign-in finds the device key already there, so the server still has just the one
  // post.
  EXPECT_EQ(host.server().PostedDeviceKeys().size(), 1U);
}

// The fixture has initialised the facade but nobody has signed in. Both queries must turn the
// missing user into false instead of letting UnknownUserError out.
TEST_F(JexobaseSignInTest, QueriesOfAnUnknownUserAreFalse) {
  EXPECT_FALSE(host.jexobase().GetHasDeviceKeyInSecretStore(kUID, JexobaseTestHost::kHardwareID));
  EXPECT_EQ(host.LogCount("error getting gctx, returning false: "), 1U);
  EXPECT_FALSE(host.jexobase().InitUserPersistentAuthComplete(kUID));
  EXPECT_EQ(host.LogCount("InitUserPersistentAuthComplete"), 1U);
}

// Built without the fixture, whose SetUp would call Init. The sign-in must leave no user context
// behind, and neither the app nor the memory store may be called.
TEST(JexobaseNotInitedTest, SignInQueriesAndLogoutDoNothing) {
  JexobaseTestHost host;
  host.SignIn();
  host.jexobase().Logout(JexobaseTestHost::kUID, JexobaseTestHost::kHardwareID);
  EXPECT_FALSE(host.jexobase().InitUserPersistentAuthComplete(JexobaseTestHost::kUID));
  EXPECT_FALSE(host.jexobase().GetHasDeviceKeyInSecretStore(JexobaseTestHost::kUID,
                                                            JexobaseTestHost::kHardwareID));
  EXPECT_THROW(host.facade().getUserGCtx(JexobaseTestHost::kUID), UnknownUserError);
  EXPECT_TRUE(host.app().log().All().empty());
  EXPECT_TRUE(host.memory().log().All().empty());
}

// A host process that starts again finds the device secret in its memory
// store, unless the user logged out.
TEST(JexobaseLogoutTest, DropsOnlyTheCachedSecret) {
  // Each pass makes its own host, so the log and post counts of one pass do not add to the
  // other's.
  for (const bool logout : {false, true}) {
    SCOPED_TRACE(logout ? "logged out" : "signed in");
    JexobaseTestHost restarted;
    ASSERT_TRUE(restarted.Init());
    restarted.SignIn();
    ASSERT_TRUE(restarted.PumpUntilAnswers(1));
    if (logout) {
      restarted.jexobase().Logout(JexobaseTestHost::kUID, JexobaseTestHost::kHardwareID);
      restarted.pump().Pump();
      EXPECT_EQ(restarted.memory().log().Count("DeleteMemoryKV"), 1U);
      // The context and its key stay.
      EXPECT_TRUE(
          restarted.jexobase().GetHasDeviceKeyInSecretStore(kUID, JexobaseTestHost::kHardwareID));
    }

    restarted.Restart();
    ASSERT_TRUE(restarted.Init());
    restarted.SignIn();
    // Answers are counted over the life of the test host, across the restart, so the second
    // sign-in is complete at two.
    ASSERT_TRUE(restarted.PumpUntilAnswers(2));
    EXPECT_TRUE(restarted.app().InitAnswers()[1].success);
    // The log shows where the key came from: the memory store if the user stayed signed in, the
    // stored device key after a logout. Either way the server sees no second post, so the device
    // stays the same.
    EXPECT_EQ(restarted.LogCount("hit global device key cache"), logout ? 0U : 1U);
    EXPECT_EQ(restarted.LogCount("loaded device key successfully"), logout ? 1U : 0U);
    EXPECT_EQ(restarted.server().PostedDeviceKeys().size(), 1U);
  }
}

// After a restart the facade opens its stored device key under the key
// server's key-wrapping key. An answer that is neither that key nor the
// server's "none held" fails the sign-in and leaves the stored key as it
// was; once the server answers, the device signs in with it.
class JexobaseUnusableKWKTest : public ::testing::TestWithParam<testing::UnusableKWKAnswer> {
 protected:
  // Copies every stored secret into a map, so that later writes cannot change a snapshot already
  // taken and two snapshots compare by content.
  std::map<std::string, std::vector<std::uint8_t>> storedSecrets() {
    std::map<std::string, std::vector<std::uint8_t>> all;
    for (const std::string& key : host.secrets().Keys()) all[key] = *host.secrets().Value(key);
    return all;
  }
  // The argument is the total number of answers since the host was made, not the number for this
  // sign-in, so successive calls pass 1, 2, 3. The && keeps back() from being read when the
  // expected answer did not come.
  bool signIn(std::size_t answers) {
    host.SignIn();
    return host.PumpUntilAnswers(answers) && host.app().InitAnswers().back().success;
  }

  JexobaseTestHost host;
};

TEST_P(JexobaseUnusableKWKTest, FailsTheSignInAfterARestartAndKeepsTheDevice) {
  ASSERT_TRUE(host.Init());
  ASSERT_TRUE(signIn(1));
  // Logged out, the host's memory store no longer holds the secret.
  host.jexobase().Logout(kUID, JexobaseTestHost::kHardwareID);
  host.pump().Pump();
  const auto before = storedSecrets();

  host.Restart();
  ASSERT_TRUE(host.Init());
  host.server().FailRequests("kwk", GetParam().answer);
  EXPECT_FALSE(signIn(2));
  // signIn also returns false when no answer comes at all. The last answer would then still be the
  // first sign-in's success, with no error text, and this check would fail.
  EXPECT_NE(host.app().InitAnswers().back().error, "");
  EXPECT_EQ(host.server().PostedDeviceKeys().size(), 1U) << "the device was replaced";
  EXPECT_EQ(storedSecrets(), before);

  // The answers are put right before the second restart, so the new facade meets a working server
  // from its first request.
  host.server().RestoreAnswers("kwk");
  host.Restart();
  ASSERT_TRUE(host.Init());
  ASSERT_TRUE(signIn(3));
  EXPECT_EQ(host.LogCount("loaded device key successfully"), 1U);
  // Still one post after three sign-ins: the last one used the original device key instead of
  // registering another device.
  EXPECT_EQ(host.server().PostedDeviceKeys().size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(EachAnswer, JexobaseUnusableKWKTest,
                         ::testing::ValuesIn(testing::UnusableKWKAnswers()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JexobaseSignInTest, ProxyAddressPutsProxyInFrontOfTheHost) {
  const auto ctx = Context::NewMainThreadContext(Context::JB_MEETING);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://keyserver.test", "https://proxy.keyserver.test/"},
      {"https://ks.example.com:8443/api/v1?x=1", "https://proxy.ks.example.com:8443/api/v1?x=1"},
      {"", ""},
  };
  // As the sign-in that asks for it.
  const PublicCall call;
  // The prefix goes on the host name alone, so scheme, port, path and query stay:
  // ks.example.com:8443/api/v1?x=1 becomes proxy.ks.example.com:8443/api/v1?x=1. An address
  // without a path gains a trailing slash.
  for (const auto& [url, proxy] : cases) EXPECT_EQ(facade().getProxyAddress(ctx, url), proxy);
  // One of the three cases logs a failure, yet the call returns a string for it and does not
  // throw.
  EXPECT_EQ(host.LogCount("failed to get proxy address: "), 1U);
}

TEST_F(JexobaseSignInTest, UserMapAccessors) {
  EXPECT_THAT([&] { facade().getUserGCtx(kUID); },
              ThrowsInternalError<UnknownUserError>(1006, 20, HasSubstr(kUID)));
  EXPECT_THROW(facade().getUserDeviceKeyProvider(kUID), UnknownUserError);

  int calls = 0;
  // Unlike getUserGCtx, which throws for an unknown user, this makes the context and its key
  // provider first and then runs the callback on them. The new provider holds no key yet.
  GlobalContext* made = facade().mutateUserGCtx(kUID, [&](GlobalContext*, DeviceKeyProvider* p) {
    ++calls;
    EXPECT_FALSE(p->HasDeviceKey());
  });
  // The callback runs on a second call too, but on the existing context: the same pointer comes
  // back and the count reaches 2.
  EXPECT_EQ(facade().mutateUserGCtx(kUID, [&](GlobalContext*, DeviceKeyProvider*) { ++calls; }),
            made);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(facade().getUserGCtx(kUID), made);

  testing::ManualClock clock;
  facade().SetClock(UserID("bob"), &clock);
  EXPECT_EQ(facade().getUserGCtx(UserID("bob"))->GetClock(), &clock);

  // Setting a client for a user not seen before also makes that user's context, complete with a
  // logger. SetClock above likewise makes one for its user.
  facade().setRaradiverClient(UserID("carol"), std::make_unique<NiceMock<MockRaradiverClient>>());
  GlobalContext* carol = facade().getUserGCtx(UserID("carol"));
  EXPECT_NE(carol->FindJBClient(), nullptr);
  EXPECT_TRUE(carol->HasLog());
}

}  // namespace
}  // namespace jexobase
