// The identity service and the e-mail and voicemail objects it makes, driven
// as a host drives them: answers come only when the host's main thread
// turns, and that thread takes the service down while the key server has
// not answered. Uninit returns with every library thread gone; the objects
// the host kept answer as objects that are not initialised, in the next
// life as well; then everything goes in the host's order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <string>

#include "api/create_jb_service.h"
#include "api/i_jxmail.h"
#include "api/i_voicemail.h"
#include "support/bounded_call.h"
#include "support/destroying_app.h"
#include "support/in_memory_secret_store.h"
#include "support/patience.h"
#include "support/recording_jexo_app_service.h"
#include "support/recording_jxmail_app.h"
#include "support/recording_voicemail_app.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"
#include "support/thread_count.h"

namespace jexobase::testing {
namespace {

using ::testing::HasSubstr;

// It only turns an Uninit that waits for ever into a failure.
constexpr auto kUninitBound = kPatience;
constexpr std::uint64_t kPeerID = 7;

class ServiceLifecycleScenarioTest : public ::testing::Test {
 protected:
  // The service signed in, and each object signed in over its user.
  void SetUp() override {
    ASSERT_TRUE(host_->InitAndSignIn());
    jxmail_ = host_->service().CreateJxmailShared();
    voicemail_ = host_->service().CreateVoicemailShared();
    ASSERT_NE(jxmail_, nullptr);
    ASSERT_NE(voicemail_, nullptr);
    jxmail_->Init(&mail_app_, &host_->secrets());
    InitUserPersistentAuthOptions options = ServiceTestHost::Options();
    options.email_opts = "alice@example.com";
    jxmail_->InitUserPersistentAuth(ServiceTestHost::kUID, ServiceTestHost::kHardwareID,
                                    "mail-token", host_->server().Address(), options);
    ASSERT_TRUE(voicemail_->Init(&voicemail_app_).is_result());
    voicemail_->InitUserPersistentAuth(ServiceTestHost::Options());
    ASSERT_TRUE(host_->PumpUntil(
        [&] { return !mail_app_.InitAnswers().empty() && !voicemail_app_.InitAnswers().empty(); }));
    ASSERT_TRUE(mail_app_.InitAnswers()[0].success) << mail_app_.InitAnswers()[0].error;
    ASSERT_TRUE(voicemail_app_.InitAnswers()[0].success) << voicemail_app_.InitAnswers()[0].error;
  }

  // Uninit on the host's main thread, which hands over no answer while it
  // is inside; should Uninit wait for one, the fake's own thread lets the
  // answers through, so that the test fails instead of hanging.
  bool uninitReturnsWithoutAnswers() {
    return ReturnsWithin(
        kUninitBound, [&] { host_->service().Uninit(); },
        [&] { host_->web().SetDelivery(FakeWebService::Delivery::kAsync); });
  }

  // The host's apps outlive everything of the library's.
  RecordingJxmailApp mail_app_;
  RecordingVoicemailApp voicemail_app_;
  // Threads before the library starts any (the fake host's own included).
  std::unique_ptr<ServiceTestHost> host_ = std::make_unique<ServiceTestHost>();
  const std::size_t threads_before_ = ThreadCount();
  // Kept by the host beyond the service's Uninit, its next life and its
  // destruction.
  std::shared_ptr<jxmail::IJxmail> jxmail_;
  std::shared_ptr<voicemail::IVoicemail> voicemail_;
};

TEST_F(ServiceLifecycleScenarioTest, UninitWithUnansweredWorkThenANewLifeThenTheHostsOrder) {
  // Work for the key server, more than any pool has threads, none answered.
  const std::size_t requests = host_->web().HTTPRequests().size();
  for (const std::string id : {"rename-1", "rename-2", "rename-3", "rename-4"}) {
    host_->service().RenameDevice(id, "room-" + id);
  }
  host_->service().GetIdentityAndDevices("list-1");
  for (int i = 0; i < 12; ++i) {
    jxmail_->HasIdentityByEmail("has-" + std::to_string(i),
                                "bob" + std::to_string(i) + "@example.com");
  }
  ASSERT_TRUE(HeartbeatUntilRequests(*host_, requests + 1));

  EXPECT_TRUE(uninitReturnsWithoutAnswers()) << "Uninit waited for the key server";
  EXPECT_EQ(ThreadCount(), threads_before_);
  // The late answers find nobody.
  host_->web().SetDelivery(FakeWebService::Delivery::kHostLoop);
  host_->pump().Pump(2);

  // The kept objects are down and stay down in the service's next life:
  // calls are refused, nothing reaches what the first life freed.
  ASSERT_TRUE(host_->InitAndSignIn());
  jxmail_->Init(&mail_app_, &host_->secrets());
  jxmail_->HasIdentityByEmail("has-late", "carol@example.com");
  EXPECT_FALSE(jxmail_->InitUserPersistentAuthComplete(ServiceTestHost::kUID));
  EXPECT_FALSE(voicemail_->Init(&voicemail_app_).is_result());
  voicemail_->InitUserPersistentAuth(ServiceTestHost::Options());
  EXPECT_FALSE(voicemail_->InitUserPersistentAuthComplete());
  host_->pump().Pump(3);
  for (const RecordedCall& answer : mail_app_.log().Calls("OnHasIdentityByEmail")) {
    EXPECT_NE(answer.ids.at(0), "has-late") << "a refused object answered";
  }
  jxmail_->Uninit();
  voicemail_->Uninit();
  // Objects of the new life work as before.
  RecordingVoicemailApp fresh_app;
  const std::shared_ptr<voicemail::IVoicemail> fresh = host_->service().CreateVoicemailShared();
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(fresh->Init(&fresh_app).is_result());

  // The host's order: the service first, the kept objects after it.
  host_.reset();
  jxmail_.reset();
  voicemail_.reset();
  EXPECT_LE(ThreadCount(), threads_before_);
}

// A library instance of the host's other process has a LoadUser in flight,
// its chain not yet answered by the key server, when the host takes the
// service down. Uninit returns without waiting for the load; the peer's call
// never gets a user: it is answered cancelled as the service stops, wherever
// its request was, and not left to its own deadline.
TEST_F(ServiceLifecycleScenarioTest, UninitWithAPeersLoadUserInFlight) {
  const std::size_t threads_without_pipe = ThreadCount();
  auto pipe = std::make_unique<ServicePeerPipe>(*host_);
  PeerInstance& peer = pipe->AddPeer(kPeerID, ServiceTestHost::kUID, "hw-peer");
  const std::size_t pipe_threads = ThreadCount() - threads_without_pipe;
  peer.SignIn(host_->server().Address(), ServiceTestHost::kAccessToken);
  host_->server().HoldAnswers("sigchain");
  std::future<std::shared_ptr<const User>> load = peer.StartLoadUser(LoadUserArg(UserID("carol")));
  ASSERT_TRUE(pipe->PumpUntil([&] { return !host_->server().HeldRequestIDs().empty(); }));

  EXPECT_TRUE(uninitReturnsWithoutAnswers()) << "Uninit waited for the peer's load";
  host_->server().ReleaseHeld();
  const auto answered = [&] {
    return load.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  EXPECT_TRUE(pipe->PumpUntil(answered)) << "the peer's call was left to its own deadline";
  // Ends the call however it fared, so that a failure does not hang.
  peer.LetDeadlinesPass();
  ASSERT_EQ(load.wait_for(kUninitBound), std::future_status::ready) << "the peer's call hangs";
  try {
    load.get();
    ADD_FAILURE() << "the peer's load was answered";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("context canceled"));
  }
  EXPECT_EQ(ThreadCount(), threads_before_ + pipe_threads);
  pipe.reset();
}

// Each object destroyed by its host from inside a log callback of its own
// Heartbeat: the destroy waits until that Heartbeat has unwound.
TEST(ServiceDestroyScenarioTest, DestroyFromInsideAHeartbeatCallbackWaitsForTheHeartbeat) {
  const std::size_t threads_before = ThreadCount();
  {
    DestroyingApp<RecordingJexoAppService, IService> app;
    InMemorySecretStore secrets;
    IService* service = CreateJbService();
    ASSERT_NE(service, nullptr);
    service->Init(&app, &secrets);
    app.object = service;
    app.destroy = [](IService* doomed) { DestroyJbService(doomed); };
    service->Heartbeat();
    EXPECT_EQ(app.object, nullptr) << "no callback came";
  }
  {
    ServiceTestHost host;
    ASSERT_TRUE(host.InitAndSignIn());
    DestroyingApp<RecordingJxmailApp, jxmail::IJxmail> mail_app;
    jxmail::IJxmail* mail = host.service().CreateJxmail();
    ASSERT_NE(mail, nullptr);
    mail->Init(&mail_app, &host.secrets());
    mail_app.object = mail;
    mail_app.destroy = [](jxmail::IJxmail* doomed) { DestroyJxmail(doomed); };
    mail->Heartbeat();
    EXPECT_EQ(mail_app.object, nullptr) << "no callback came";

    DestroyingApp<RecordingVoicemailApp, voicemail::IVoicemail> voicemail_app;
    voicemail::IVoicemail* voicemail = host.service().CreateVoicemail();
    ASSERT_NE(voicemail, nullptr);
    ASSERT_TRUE(voicemail->Init(&voicemail_app).is_result());
    voicemail_app.object = voicemail;
    voicemail_app.destroy = [](voicemail::IVoicemail* doomed) { DestroyVoicemail(doomed); };
    voicemail->Heartbeat();
    EXPECT_EQ(voicemail_app.object, nullptr) << "no callback came";
  }
  EXPECT_LE(ThreadCount(), threads_before);
}

// The same when the host's last reference to the shared form goes from
// inside that callback.
TEST(ServiceDestroyScenarioTest, LastSharedReleaseInsideAHeartbeatCallbackWaitsForTheHeartbeat) {
  const std::size_t threads_before = ThreadCount();
  {
    DestroyingApp<RecordingJexoAppService, IService> app;
    InMemorySecretStore secrets;
    std::shared_ptr<IService> service = CreateJbServiceShared();
    ASSERT_NE(service, nullptr);
    service->Init(&app, &secrets);
    ReleaseInsideHeartbeat(app, service);
    EXPECT_EQ(app.object, nullptr) << "no callback came";
  }
  {
    ServiceTestHost host;
    ASSERT_TRUE(host.InitAndSignIn());
    DestroyingApp<RecordingJxmailApp, jxmail::IJxmail> mail_app;
    std::shared_ptr<jxmail::IJxmail> mail = host.service().CreateJxmailShared();
    ASSERT_NE(mail, nullptr);
    mail->Init(&mail_app, &host.secrets());
    ReleaseInsideHeartbeat(mail_app, mail);
    EXPECT_EQ(mail_app.object, nullptr) << "no callback came";

    DestroyingApp<RecordingVoicemailApp, voicemail::IVoicemail> voicemail_app;
    std::shared_ptr<voicemail::IVoicemail> voicemail = host.service().CreateVoicemailShared();
    ASSERT_NE(voicemail, nullptr);
    ASSERT_TRUE(voicemail->Init(&voicemail_app).is_result());
    ReleaseInsideHeartbeat(voicemail_app, voicemail);
    EXPECT_EQ(voicemail_app.object, nullptr) << "no callback came";
  }
  EXPECT_LE(ThreadCount(), threads_before);
}

}  // namespace
}  // namespace jexobase::testing
