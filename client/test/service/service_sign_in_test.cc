#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "raradiver/i_raradiver_client.h"
#include "runtime/global_context.h"
#include "service/service.h"
#include "support/fake_key_server.h"
#include "support/logged_secrets.h"
#include "support/mock_raradiver_client.h"
#include "support/service_test_host.h"
#include "support/thread_count.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using testing::FakeKeyServer;
using ::testing::HasSubstr;
using testing::InitAnswer;
using ::testing::IsEmpty;
using testing::MockRaradiverClient;
using ::testing::NiceMock;
using testing::ServiceTestHost;
using ::testing::StartsWith;
using testing::ThreadCount;

const UserID kOtherUser{"bob"};
const std::string kNewToken = "service-token-rotated-77d1";

// Pumps until the worker half waits on its held device-key post; the post
// follows a secret-store write that the host's main thread makes.
bool holdsTheDeviceKeyPost(ServiceTestHost& host) {
  return host.PumpUntil([&] { return !host.server().HeldRequestIDs().empty(); });
}

TEST(ServiceSignInTest, WithoutADeviceNameOneFailedAnswerAndNothingStored) {
  ServiceTestHost host;
  host.Init();
  host.SignIn(ServiceTestHost::kUID, InitUserPersistentAuthOptions{});
  ASSERT_TRUE(host.PumpUntilAnswers(1));
  host.pump().Pump(5);
  const std::vector<InitAnswer> answers = host.app().InitAnswers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].success);
  EXPECT_EQ(answers[0].error, "cannot initialize service without device_name option set");
  EXPECT_EQ(answers[0].user, ServiceTestHost::kUID);
  EXPECT_TRUE(host.impl().GetGCtx()->GetUID().empty());
  EXPECT_EQ(host.impl().GetGCtx()->FindJBClient(), nullptr);
  EXPECT_THAT(host.server().PostedDeviceKeys(), IsEmpty());
}

TEST(ServiceSignInTest, ASignInAuthenticatesTheDeviceAndAnswersOnHeartbeat) {
  ServiceTestHost host;
  host.RecordLines();
  ASSERT_TRUE(host.InitAndSignIn());
  const InitAnswer answer = host.app().InitAnswers().back();
  EXPECT_EQ(answer.user, ServiceTestHost::kUID);
  EXPECT_EQ(answer.hardware_id, ServiceTestHost::kHardwareID);
  EXPECT_EQ(answer.key_server_address, host.server().Address());
  EXPECT_EQ(answer.error, "");
  EXPECT_TRUE(host.impl().isInitedAndAuthed());
  EXPECT_FALSE(host.service().GetJBDeviceID().empty());
  GlobalContext* gctx = host.impl().GetGCtx();
  EXPECT_TRUE(gctx->HasDBConn());
  EXPECT_TRUE(gctx->HasUserLoader());
  EXPECT_TRUE(gctx->HasSigchainInbox());
  EXPECT_EQ(gctx->GetInitAuthOptions().device_name, ServiceTestHost::kDeviceName);
  EXPECT_EQ(host.server().PostedDeviceKeys().size(), 1u);
  EXPECT_THAT(host.Lines("Service", "operator()"), Contains("I  cache_dir: " + host.cache_dir()));
  EXPECT_THAT(host.Lines("Service", "InitUserPersistentAuth"),
              Contains(HasSubstr("keyserver: " + host.server().Address() +
                                 " uid: alice hwid: " + ServiceTestHost::kHardwareID + " ")));
}

TEST(ServiceSignInTest, ARepeatIsAnsweredWithoutASecondSetOfServices) {
  ServiceTestHost host;
  host.RecordLines();
  ASSERT_TRUE(host.InitAndSignIn());
  const std::size_t threads = ThreadCount();
  const JBDeviceID device = host.service().GetJBDeviceID();

  host.SignIn();
  ASSERT_TRUE(host.PumpUntilAnswers(2));
  const InitAnswer second = host.app().InitAnswers()[1];
  EXPECT_TRUE(second.success);
  EXPECT_EQ(second.error, "");
  EXPECT_THAT(host.Lines("Service", "operator()"),
              Contains("D InitUserPersistentAuth already called. Ignoring.").Times(1));
  // One background-task manager with its two task threads, as before.
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(host.service().GetJBDeviceID(), device);
  EXPECT_EQ(host.server().PostedDeviceKeys().size(), 1u);
}

TEST(ServiceSignInTest, AnotherUserIsRefusedOnceSignedIn) {
  ServiceTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  host.SignIn(kOtherUser, ServiceTestHost::Options(), "bobs-token");
  ASSERT_TRUE(host.PumpUntilAnswers(2));
  host.pump().Pump(5);
  const std::vector<InitAnswer> answers = host.app().InitAnswers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].user, kOtherUser);
  EXPECT_FALSE(answers[1].success);
  EXPECT_THAT(answers[1].error, HasSubstr("another user"));
  GlobalContext* gctx = host.impl().GetGCtx();
  EXPECT_EQ(gctx->GetUID(), ServiceTestHost::kUID);
  EXPECT_EQ(gctx->GetJBClient()->GetAccessToken(), ServiceTestHost::kAccessToken);
  EXPECT_TRUE(host.service().InitUserPersistentAuthComplete(ServiceTestHost::kUID));
  EXPECT_FALSE(host.service().InitUserPersistentAuthComplete(kOtherUser));
}

// A sign-in in progress holds the service as firmly as one in place: the
// other user's is refused at once and touches neither the ids nor the
// client that the running one posts its device key with.
TEST(ServiceSignInTest, AnotherUserIsRefusedWhileASignInIsInProgress) {
  ServiceTestHost host;
  host.Init();
  host.server().HoldAnswers("deviceKey");
  host.SignIn();
  ASSERT_TRUE(holdsTheDeviceKeyPost(host));
  host.SignIn(kOtherUser, ServiceTestHost::Options(), "bobs-token");
  ASSERT_TRUE(host.PumpUntilAnswers(1));
  const InitAnswer refused = host.app().InitAnswers()[0];
  EXPECT_EQ(refused.user, kOtherUser);
  EXPECT_FALSE(refused.success);
  EXPECT_THAT(refused.error, HasSubstr("another user"));
  GlobalContext* gctx = host.impl().GetGCtx();
  EXPECT_EQ(gctx->GetUID(), ServiceTestHost::kUID);
  EXPECT_EQ(gctx->GetJBClient()->GetAccessToken(), ServiceTestHost::kAccessToken);

  host.server().HoldAnswers("deviceKey", false);
  EXPECT_EQ(host.server().ReleaseHeld(), 1u);
  ASSERT_TRUE(host.PumpUntilAnswers(2));
  host.pump().Pump(5);
  const std::vector<InitAnswer> answers = host.app().InitAnswers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].user, ServiceTestHost::kUID);
  EXPECT_TRUE(answers[1].success) << answers[1].error;
  EXPECT_TRUE(host.service().InitUserPersistentAuthComplete(ServiceTestHost::kUID));
  EXPECT_FALSE(host.service().InitUserPersistentAuthComplete(kOtherUser));
  const auto posted = host.server().PostedDeviceKeys();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].uid().uid(), ServiceTestHost::kUID);
  EXPECT_EQ(posted[0].access_token().token(), ServiceTestHost::kAccessToken);
}

// A sign-in that failed holds nothing: another user may sign in after it.
TEST(ServiceSignInTest, AnotherUserSignsInAfterAFailedSignIn) {
  ServiceTestHost host;
  host.Init();
  host.server().FailRequests("deviceKey", FakeKeyServer::Error(404, 3, "no such thing"));
  host.SignIn();
  ASSERT_TRUE(host.PumpUntilAnswers(1));
  ASSERT_FALSE(host.app().InitAnswers()[0].success);
  host.server().RestoreAnswers("deviceKey");
  host.SignIn(kOtherUser);
  ASSERT_TRUE(host.PumpUntilAnswers(2));
  EXPECT_TRUE(host.app().InitAnswers()[1].success) << host.app().InitAnswers()[1].error;
  EXPECT_TRUE(host.service().InitUserPersistentAuthComplete(kOtherUser));
}

TEST(ServiceSignInTest, CompleteOnlyOnceTheWorkerHalfSucceededForThatUser) {
  ServiceTestHost host;
  host.Init();
  host.server().HoldAnswers("deviceKey");
  host.SignIn();
  ASSERT_TRUE(holdsTheDeviceKeyPost(host));
  EXPECT_FALSE(host.service().InitUserPersistentAuthComplete(ServiceTestHost::kUID));
  EXPECT_TRUE(host.service().GetJBDeviceID().empty());
  host.server().HoldAnswers("deviceKey", false);
  EXPECT_EQ(host.server().ReleaseHeld(), 1u);
  ASSERT_TRUE(host.PumpUntilAnswers(1));
  ASSERT_TRUE(host.app().InitAnswers()[0].success);
  EXPECT_TRUE(host.service().InitUserPersistentAuthComplete(ServiceTestHost::kUID));
  EXPECT_FALSE(host.service().InitUserPersistentAuthComplete(kOtherUser));
  EXPECT_FALSE(host.service().InitUserPersistentAuthComplete(UserID{"alic"}));
}

TEST(ServiceSignInTest, AFailedDeviceKeyStepIsReportedAndARetrySucceeds) {
  ServiceTestHost host;
  host.RecordLines();
  host.Init();
  host.server().FailRequests("deviceKey", FakeKeyServer::Error(404, 3, "no such thing"));
  host.SignIn();
  ASSERT_TRUE(host.PumpUntilAnswers(1));
  const InitAnswer failed = host.app().InitAnswers()[0];
  EXPECT_FALSE(failed.success);
  EXPECT_THAT(failed.error, StartsWith("<error code:"));
  EXPECT_THAT(host.Lines("Service", "operator()"),
              Contains("D unable to set device ID " + failed.error));
  EXPECT_FALSE(host.impl().isInitedAndAuthed());

  host.server().RestoreAnswers("deviceKey");
  host.SignIn();
  ASSERT_TRUE(host.PumpUntilAnswers(2));
  EXPECT_TRUE(host.app().InitAnswers()[1].success);
  EXPECT_TRUE(host.impl().isInitedAndAuthed());
}

TEST(ServiceSignInTest, UninitDuringTheWorkerHalfEndsItWithoutAnswerOrThread) {
  ServiceTestHost host;
  const std::size_t before = ThreadCount();
  host.Init();
  host.server().HoldAnswers("deviceKey");
  host.SignIn();
  ASSERT_TRUE(holdsTheDeviceKeyPost(host));
  // Stopping the pool cancels the worker half's wait on its post.
  host.service().Uninit();
  host.pump().Pump(3);
  EXPECT_THAT(host.app().InitAnswers(), IsEmpty());
  EXPECT_FALSE(host.impl().isInitedAndAuthed());
  EXPECT_EQ(ThreadCount(), before);
}

TEST(ServiceSignInTest, AnInstalledClientIsUpdatedInsteadOfReplaced) {
  ServiceTestHost host;
  host.Init();
  auto owned = std::make_unique<NiceMock<MockRaradiverClient>>();
  MockRaradiverClient* client = owned.get();
  {
    ::testing::InSequence in_order;
    EXPECT_CALL(*client, UpdateAccessToken(ServiceTestHost::kAccessToken));
    EXPECT_CALL(*client, UpdateAddress(host.server().Address()));
  }
  host.impl().setRaradiverClient(std::move(owned));
  host.SignIn();
  ASSERT_TRUE(host.PumpUntilAnswers(1));
  EXPECT_EQ(host.impl().GetGCtx()->GetJBClient().get(), client);
  ::testing::Mock::VerifyAndClearExpectations(client);
}

TEST(ServiceSignInTest, AClientOfferedBeforeInitIsRefused) {
  ServiceTestHost host;
  auto owned = std::make_unique<NiceMock<MockRaradiverClient>>();
  EXPECT_CALL(*owned, UpdateAccessToken).Times(0);
  host.impl().setRaradiverClient(std::move(owned));
  ASSERT_TRUE(host.InitAndSignIn());
  // The sign-in made its own client against the fake key server.
  EXPECT_EQ(host.impl().GetGCtx()->GetJBClient()->GetAddress(), host.server().Address());
}

TEST(ServiceSignInTest, UpdateAccessTokenOnlyOnceSignedIn) {
  ServiceTestHost host;
  host.Init();
  host.server().HoldAnswers("deviceKey");
  host.SignIn();
  ASSERT_TRUE(holdsTheDeviceKeyPost(host));
  host.service().UpdateAccessToken(kNewToken);
  GlobalContext* gctx = host.impl().GetGCtx();
  EXPECT_EQ(gctx->GetJBClient()->GetAccessToken(), ServiceTestHost::kAccessToken);
  host.server().HoldAnswers("deviceKey", false);
  host.server().ReleaseHeld();
  ASSERT_TRUE(host.PumpUntilAnswers(1));

  host.service().UpdateAccessToken(kNewToken);
  EXPECT_EQ(gctx->GetJBClient()->GetAccessToken(), kNewToken);
}

TEST(ServiceSignInTest, NoAccessTokenReachesTheLog) {
  ServiceTestHost host;
  host.RecordLines();
  ASSERT_TRUE(host.InitAndSignIn());
  host.SignIn();
  ASSERT_TRUE(host.PumpUntilAnswers(2));
  host.service().UpdateAccessToken(kNewToken);
  host.service().Uninit();
  ASSERT_FALSE(host.lines().entries().empty());
  const std::string logs = testing::JoinedLines({&host.lines()});
  testing::ExpectNotLogged(logs, ServiceTestHost::kAccessToken);
  testing::ExpectNotLogged(logs, kNewToken);
}

// The host takes the service down (and brings it up again) from inside the
// configuration read of a sign-in's main-thread half: the sign-in must end
// without touching the life it began in, answer nothing after Uninit, and
// leave the next life free to sign anyone in.
struct TakenDownInsideTheConfigRead {
  const char* name;
  bool init_again;
};

class ServiceSignInTakenDownTest : public ::testing::TestWithParam<TakenDownInsideTheConfigRead> {};

TEST_P(ServiceSignInTakenDownTest, ASignInWhoseConfigReadTakesTheServiceDownEndsCleanly) {
  ServiceTestHost host;
  host.Init();
  host.app().log().ReenterAt("GetConfigStr", [&] {
    host.service().Uninit();
    if (GetParam().init_again) host.Init();
  });
  host.SignIn();
  host.pump().Pump(5);
  if (!GetParam().init_again) {
    EXPECT_THAT(host.app().InitAnswers(), IsEmpty()) << "an answer after Uninit";
    return;
  }
  for (const InitAnswer& answer : host.app().InitAnswers()) {
    EXPECT_FALSE(answer.success) << "the sign-in of the old life reported success";
  }
  // The new life is nobody's yet: another user signs in and is told the truth.
  const std::size_t before = host.app().InitAnswers().size();
  host.SignIn(kOtherUser);
  ASSERT_TRUE(host.PumpUntilAnswers(before + 1));
  EXPECT_TRUE(host.app().InitAnswers().back().success) << host.app().InitAnswers().back().error;
  EXPECT_TRUE(host.service().InitUserPersistentAuthComplete(kOtherUser));
}

INSTANTIATE_TEST_SUITE_P(UninitOrUninitAndInit, ServiceSignInTakenDownTest,
                         ::testing::Values(TakenDownInsideTheConfigRead{"Uninit", false},
                                           TakenDownInsideTheConfigRead{"UninitThenInit", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
