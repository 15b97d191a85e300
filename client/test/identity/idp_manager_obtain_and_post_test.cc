#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/meeting_participant.h"
#include "client/meeting.pb.h"
#include "core/base64.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/hex.h"
#include "core/http_response_exception.h"
#include "core/proto_bytes.h"
#include "identity/cached_idp_attestation_types.h"
#include "identity/idp_manager_test_env.h"
#include "identity/jak_info_error.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "runtime/manager_secret_store_wrapper.h"
#include "support/fake_key_server.h"
#include "support/heartbeat_pump.h"
#include "support/internal_error_matchers.h"
#include "support/key_server_test_env.h"
#include "util/secret_store_keys.h"

namespace jexobase::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_util::ThrowsInternalError;

const std::string kEmail = "ann@corp.example.com";
const std::string kIdp = "idp.example.net";
const std::string kADN = "corp.example.com";
const std::string kISK = "isk-secret-0123456789abcdef";
const std::string kIdpAccessToken = "idp-oauth-secret-token";
constexpr std::int64_t kExpSeconds = 4102444800;  // 2100-01-01
constexpr std::chrono::milliseconds kRetryWait(100);

// What the scripted provider does and has seen; shared by the clients the
// manager makes.
struct IdpScript {
  std::size_t Uploads() {
    const std::lock_guard lock(mutex);
    return uploads.size();
  }
  int Mismatches() {
    const std::lock_guard lock(mutex);
    return mismatches;
  }

  std::mutex mutex;
  const IClock* clock = nullptr;
  // The first uploads attest this many snapshots of another device key.
  int other_keys = 0;
  int mismatches = 0;
  std::vector<raradiver::v1::IdentitySnapshot> uploads;
  std::vector<std::int64_t> upload_times;  // on the runtime clock
  std::map<std::string, Json::Value> claims;  // by token
};

// A provider that attests what it is sent (or another key, as scripted):
// each upload gets a token of its own whose claims VerifyAttestation
// returns.
class ScriptedIdpClient : public IIdpClient {
 public:
  explicit ScriptedIdpClient(IdpScript& script) : script_(script) {}

  raradiver::v1::IDPAttestation PutIdentitySnapshot(const std::shared_ptr<Context>&,
                                                    const std::string&,
                                                    const raradiver::v1::IdentitySnapshot& snapshot,
                                                    bool show_email,
                                                    bool show_profile_name) const override {
    const std::lock_guard lock(script_.mutex);
    script_.uploads.push_back(snapshot);
    script_.upload_times.push_back(script_.clock->UTCnow());
    raradiver::v1::IdentitySnapshot attested = snapshot;
    if (script_.other_keys > 0) {
      --script_.other_keys;
      ++script_.mismatches;
      attested.mutable_device_key()->set_key(
          containerToProtoBytes(DeviceKey::KeyGen().PublicSigningKey()));
    }
    Json::Value claims(Json::objectValue);
    claims["identity_snapshot"] = hexEncodeUnchecked(attested.SerializeAsString());
    claims["iss"] = "https://" + kIdp;
    if (show_email) claims["email"] = kEmail;
    if (show_profile_name) claims["name"] = "Ann";
    claims["exp"] = Json::Int64(kExpSeconds);
    claims["iat"] = Json::Int64(kExpSeconds - 3600);
    const std::string token = "attestation-" + std::to_string(script_.uploads.size());
    script_.claims[token] = claims;
    raradiver::v1::IDPAttestation attestation;
    attestation.set_token(token);
    return attestation;
  }
  raradiver::v1::IDPAttestation GetAttestation(const std::shared_ptr<Context>&, const std::string&,
                                               bool, bool) const override {
    return {};
  }
  Json::Value VerifyAttestation(const std::shared_ptr<Context>&,
                                const raradiver::v1::IDPAttestation& attestation) const override {
    const std::lock_guard lock(script_.mutex);
    return script_.claims.at(attestation.token());
  }
  Json::Value VerifyIDToken(const std::shared_ptr<Context>&, const std::string&) const override {
    return {};
  }

 private:
  IdpScript& script_;
};

// One signed-in IdP user: the manager over a scripted provider, its DNS
// delegation, a fake key server and the host's main thread played by the
// test while the operation runs.
class ObtainAndPostTest : public ::testing::Test {
 protected:
  ObtainAndPostTest() {
    script.clock = &env.user.clock;
    InitUserPersistentAuthOptions options;
    options.idp_details = {kEmail, kIdp, kADN, "/idsnapshot"};
    env.user.gctx.setInitAuthOptions(options);
    env.manager.SetIdpAccessToken(kIdpAccessToken);
    env.manager.make = [this](const std::shared_ptr<Context>&, const FQDN&) {
      return std::make_unique<ScriptedIdpClient>(script);
    };
    env.web().PushDNSAnswer(
        FakeDNSAnswer::Records({"v=jexoadn " + IdpManagerTestEnv::kCloudID + "=" + kIdp}));
  }

  IIdpManager::ObtainAndPostResult Run(bool show_email, bool show_name,
                                       const CachedIDPAttestationTypes& cached = {},
                                       IIdpManager::PostDetails* details = nullptr) {
    IIdpManager::ObtainAndPostResult result{};
    const auto main_ctx = Context::NewMainThreadContext(Context::NONE);
    HeartbeatPump(
        [&] {
          env.user.manager.ExecuteQueue(main_ctx, false);
          EndRetryWait();
        },
        {&env.user.clock})
        .RunWhilePumping([&] {
      result = env.manager.ObtainAndPostAttestationDeviceKeyOnly(
          env.WorkerCtx(), participant, kISK, show_email, show_name, cached, details);
    });
    return result;
  }

  // Plays the time of a retry wait: once the operation sleeps after a
  // snapshot of another key, moves the runtime clock to the end of the wait,
  // checking on the way that the sleep lasts the whole wait.
  void EndRetryWait() {
    if (env.user.clock.waiters() == 0 || retry_waits >= script.Mismatches()) return;
    const std::size_t uploads = script.Uploads();
    env.user.clock.Advance(kRetryWait - std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(script.Uploads(), uploads) << "woke before the end of the retry wait";
    env.user.clock.Advance(std::chrono::milliseconds(1));
    ++retry_waits;
  }
  // The runtime-clock time between one upload and the next.
  std::vector<std::chrono::nanoseconds> UploadGaps() const {
    std::vector<std::chrono::nanoseconds> gaps;
    for (std::size_t i = 1; i < script.upload_times.size(); ++i) {
      gaps.emplace_back(script.upload_times[i] - script.upload_times[i - 1]);
    }
    return gaps;
  }

  // The details' entry as the host's store names it (a development key
  // server's entries carry their prefix).
  std::string DetailsKey() {
    return get_ss_key_with_prefix(
        getSecretStoreKeyForIdpDetails(env.user.gctx.GetUID(), env.user.gctx.GetHardwareID()),
        env.user.gctx.GetJBClient()->IsDev());
  }
  void StoreDetails(const std::string& email, const std::string& adn, const std::string& idp) {
    client::IdpDetailsInSecretStore details;
    details.set_login_email(email);
    details.set_adn(adn);
    details.set_idp_domain(idp);
    StoreText(base64::encode_standard(details.SerializeAsString()));
  }
  void StoreText(const std::string& text) {
    env.user.store.Set(DetailsKey(), std::vector<uint8_t>(text.begin(), text.end()));
  }
  std::vector<KeyServerRequest> AttestationPosts() const {
    std::vector<KeyServerRequest> posts;
    for (const KeyServerRequest& request : server.Requests()) {
      if (request.path == "attestation" && request.method == "POST") posts.push_back(request);
    }
    return posts;
  }
  std::vector<std::string> Logged() const {
    return env.Logged("ObtainAndPostAttestationDeviceKeyOnly");
  }
  std::vector<std::string> RetryLines() const {
    std::vector<std::string> lines;
    for (const std::string& line : Logged()) {
      if (line.rfind("retry ", 0) == 0) lines.push_back(line);
    }
    return lines;
  }
  void ExpectNoSecretsLogged() const {
    for (const auto& entry : env.user.logger.entries()) {
      EXPECT_THAT(entry.line, Not(HasSubstr(kISK)));
      EXPECT_THAT(entry.line, Not(HasSubstr(kIdpAccessToken)));
      EXPECT_THAT(entry.line, Not(HasSubstr("attestation-")));
    }
  }

  IdpScript script;
  int retry_waits = 0;
  IdpManagerTestEnv env;
  FakeKeyServer server;
  KeyServerTestEnv key_server{env.user, server, env.device_key};
  MeetingParticipant participant{MeetingUserID({1, 2, 3}), 7, "hw-1", ParticipantProfile{}};
};

TEST_F(ObtainAndPostTest, FullPathPostsTheCountersignedAttestationAndStoresTheDetails) {
  IIdpManager::PostDetails details;
  EXPECT_EQ(Run(true, false, {}, &details), IIdpManager::ObtainAndPostResult::SUCCESS);
  EXPECT_EQ(details.idp_domain, kIdp);
  EXPECT_EQ(details.adn, kADN);

  ASSERT_EQ(script.uploads.size(), 1u);
  EXPECT_EQ(script.uploads[0].device_key().key(),
            containerToProtoBytes(env.device_key.PublicSigningKey()));
  const auto held =
      server.HeldAttestation(env.user.gctx.GetUID(), std::string("\1\2\3"), true, false);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->isk, kISK);
  EXPECT_EQ(held->exp, kExpSeconds * 1000000000);
  raradiver::v1::SignedIDPAttestation signed_attestation;
  ASSERT_TRUE(signed_attestation.ParseFromString(held->signed_attestation));
  EXPECT_EQ(signed_attestation.SerializeAsString(),
            IdpManager::MakeSignedAttestation(env.device_key, signed_attestation.attestation(),
                                              FQDN(kADN))
                .SerializeAsString());

  // The stored details are the base64 text of the options.
  const auto stored = env.user.store.Value(DetailsKey());
  ASSERT_TRUE(stored.has_value());
  client::IdpDetailsInSecretStore expected;
  expected.set_login_email(kEmail);
  expected.set_adn(kADN);
  expected.set_idp_domain(kIdp);
  EXPECT_EQ(std::string(stored->begin(), stored->end()),
            base64::encode_standard(expected.SerializeAsString()));
  ExpectNoSecretsLogged();
}

TEST_F(ObtainAndPostTest, CachedPathMakesOneRequestThatReusesTheHeldAttestation) {
  ASSERT_EQ(Run(false, true), IIdpManager::ObtainAndPostResult::SUCCESS);
  const auto first = server.Requests().size();
  participant = MeetingParticipant(MeetingUserID({9}), 8, "hw-1", ParticipantProfile{});
  const auto written = env.user.store.calls();

  CachedIDPAttestationTypes cached;
  cached.Add(raradiver::v1::EMAIL_F_NAME_T);
  EXPECT_EQ(Run(false, true, cached), IIdpManager::ObtainAndPostResult::SUCCESS);

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), first + 1);
  const std::string& arg = requests.back().arg;
  EXPECT_THAT(arg, HasSubstr(std::string("\x12\x02\x08\x00", 4)));
  EXPECT_THAT(arg, HasSubstr(std::string("\x42\x02\x0a\x00", 4)));
  EXPECT_EQ(script.uploads.size(), 1u);
  const auto reused = server.HeldAttestation(env.user.gctx.GetUID(), "\x09", false, true);
  ASSERT_TRUE(reused.has_value());
  EXPECT_FALSE(reused->signed_attestation.empty());
  // Only the read touched the store.
  EXPECT_EQ(env.user.store.calls(), written + 1);
  EXPECT_THAT(Logged(), ::testing::Contains("Can use cached_types: true"));
}

TEST_F(ObtainAndPostTest, StoredDetailsThatDifferOrDoNotParseTakeTheFullPath) {
  CachedIDPAttestationTypes cached;
  cached.Add(raradiver::v1::EMAIL_T_NAME_T);
  StoreDetails("bob@corp.example.com", "x.example", kIdp);
  EXPECT_EQ(Run(true, true, cached), IIdpManager::ObtainAndPostResult::SUCCESS);
  EXPECT_EQ(script.uploads.size(), 1u);
  StoreText("%%%");
  EXPECT_EQ(Run(true, true, cached), IIdpManager::ObtainAndPostResult::SUCCESS);
  EXPECT_EQ(script.uploads.size(), 2u);
  const auto details = env.Logged("checkIdpDetailsInLocalStorage");
  EXPECT_THAT(details, ::testing::IsSupersetOf(
                           {"login_email doesn't match", "adn doesn't match", "returning: false"}));
  EXPECT_THAT(details, ::testing::Contains(HasSubstr("Failed to read IDP details from local "
                                                     "storage: ")));
}

TEST_F(ObtainAndPostTest, SnapshotsOfAnotherKeyAreRetriedAfterAWait) {
  script.other_keys = 4;
  EXPECT_EQ(Run(false, false), IIdpManager::ObtainAndPostResult::SUCCESS);
  // A wait of 100 ms lies behind each snapshot of another key, and nothing
  // else moved the clock between the uploads.
  EXPECT_EQ(retry_waits, 4);
  const std::chrono::nanoseconds wait = kRetryWait;
  EXPECT_THAT(UploadGaps(), ElementsAre(wait, wait, wait, wait));
  EXPECT_EQ(AttestationPosts().size(), 1u);
  EXPECT_THAT(RetryLines(), ::testing::IsEmpty());
}

TEST_F(ObtainAndPostTest, FiveSnapshotsOfAnotherKeyAreAnError) {
  script.other_keys = 5;
  const std::int64_t start = env.user.clock.UTCnow();
  EXPECT_THAT(
      [&] { Run(true, true); },
      ThrowsInternalError<ClientException>(
          2, 116, "ObtainAndPostAttestationDeviceKeyOnly: Snapshot from idp does not match user"));
  EXPECT_EQ(script.uploads.size(), 5u);
  // The last mismatch is waited for too before the error.
  EXPECT_EQ(retry_waits, 5);
  EXPECT_EQ(std::chrono::nanoseconds(env.user.clock.UTCnow() - start), 5 * kRetryWait);
  EXPECT_TRUE(AttestationPosts().empty());
  EXPECT_THAT(env.Logged("ObtainAndPostAttestationDeviceKeyOnly"),
              ::testing::Contains(::testing::StartsWith("The device key in the identity snapshot "
                                                        "from the idp did not match")));
}

TEST_F(ObtainAndPostTest, FailedPostsAndWritesStartANewAttemptAndTheLastErrorReachesTheCaller) {
  server.FailRequests("attestation", FakeKeyServer::Error(500, -1, "down"));
  EXPECT_THROW(Run(true, false), HTTPResponseException);
  EXPECT_EQ(script.uploads.size(), 5u);
  const auto retries = RetryLines();
  ASSERT_EQ(retries.size(), 4u);
  EXPECT_THAT(retries[0], ::testing::StartsWith("retry 0/5 <error code:5001>: internal error "
                                                "during ObtainAndPostAttestationDeviceKeyOnly: "));
  EXPECT_THAT(retries[3], ::testing::StartsWith("retry 3/5 "));

  server.RestoreAnswers("attestation");
  env.user.store.ThrowOnSet(1);  // the host fails the first write of the details
  EXPECT_EQ(Run(true, false), IIdpManager::ObtainAndPostResult::SUCCESS);
  EXPECT_EQ(script.uploads.size(), 7u);
  EXPECT_TRUE(env.user.store.Value(DetailsKey()).has_value());
  ExpectNoSecretsLogged();
}

TEST_F(ObtainAndPostTest, AJakInfoThatContradictsTheOptionsIsNotRetried) {
  struct Case {
    std::string email, adn, idp, message;
  };
  const Case cases[] = {
      {"x@y.example", "other.example", "", "empty idp domain"},
      {"x@y.example", "other.example", "idp.other.example", "unexpected idp_domain"},
      {"x@y.example", "", kIdp, "empty adn"},
      {"x@y.example", "other.example", kIdp, "unexpected adn"},
      {"", kADN, kIdp, "empty email"},
      {"x@y.example", kADN, kIdp, "unexpected email"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    raradiver::v1::JakInfo info;
    info.set_email(c.email);
    info.set_adn(c.adn);
    info.set_idp_domain(c.idp);
    server.SetJakInfo(env.user.gctx.GetUID(), info);
    const auto uploads = script.uploads.size();
    EXPECT_THAT([&] { Run(false, false); },
                ThrowsInternalError<JakInfoError>(30004, 0, "IDP options error: " + c.message));
    EXPECT_EQ(script.uploads.size(), uploads + 1);
  }
  EXPECT_THAT(Logged(), ::testing::Contains(HasSubstr("Jak info error, aborting: ")));
  EXPECT_THAT(RetryLines(), ::testing::IsEmpty());
}

TEST_F(ObtainAndPostTest, NothingIsSentWithoutOptionsOrAccessToken) {
  env.manager.SetIdpAccessToken("");
  StoreDetails(kEmail, kADN, kIdp);
  CachedIDPAttestationTypes cached;
  cached.Add(raradiver::v1::EMAIL_F_NAME_F);
  EXPECT_THAT(
      [&] { Run(false, false, cached); },
      ThrowsInternalError<ClientException>(
          2, 116, "ObtainAndPostAttestationDeviceKeyOnly: OAuth2 access token is not set."));

  env.user.gctx.setInitAuthOptions({});
  EXPECT_THAT(
      [&] { Run(false, false, cached); },
      ThrowsInternalError<ClientException>(
          30001, 0, "ObtainAndPostAttestationDeviceKeyOnly: IDP init auth options are not set"));
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(script.uploads.empty());
}

}  // namespace
}  // namespace jexobase::testing
