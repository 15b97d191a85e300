// The e-mail and voicemail objects the service makes over its user: the
// context and device key they are lent, fixed from their Init on, and the
// service's four factories around them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/i_app_common.h"
#include "core/context.h"
#include "core/log_level.h"
#include "devicekeys/device_key_provider.h"
#include "email/jxmail.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "service/service.h"
#include "service/service_tasks.h"
#include "support/before_host_call.h"
#include "support/recording_jxmail_app.h"
#include "support/recording_voicemail_app.h"
#include "support/service_test_host.h"
#include "voicemail/voicemail.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {
namespace {

using ::testing::HasSubstr;

template <typename Object>
class MailObjectTest : public ::testing::Test {
 protected:
  GlobalContext gctx_;
  DeviceKeyProvider provider_{std::unique_ptr<DeviceKey>()};
  Object object_;
};

using MailObjects = ::testing::Types<jxmail::Jxmail, voicemail::Voicemail>;
TYPED_TEST_SUITE(MailObjectTest, MailObjects);

TYPED_TEST(MailObjectTest, TakesTheLentContextAndProviderBeforeInit) {
  EXPECT_EQ(this->object_.GetGlobalContext(), nullptr);
  EXPECT_EQ(this->object_.GetDeviceKeyProvider(), nullptr);
  this->object_.SetGlobalContext(&this->gctx_);
  this->object_.SetDeviceKeyProvider(&this->provider_);
  EXPECT_EQ(this->object_.GetGlobalContext(), &this->gctx_);
  EXPECT_EQ(this->object_.GetDeviceKeyProvider(), &this->provider_);
}

// Each object's Init and its refusal of a later hand-over are tested with
// the object.

class ServiceMailObjectsTest : public ::testing::Test {
 protected:
  // Signs the service in and makes two e-mail objects, the first
  // initialised on first_app_: the second one's Init meets a live object
  // of its kind.
  void SignInWithTwoEmailObjects() {
    ASSERT_TRUE(host_.InitAndSignIn());
    first_ = host_.service().CreateJxmailShared();
    second_ = host_.service().CreateJxmailShared();
    ASSERT_NE(first_, nullptr);
    ASSERT_NE(second_, nullptr);
    first_->Init(&first_app_, &host_.secrets());
  }

  ServiceTestHost host_;
  RecordingJxmailApp first_app_;
  RecordingJxmailApp second_app_;
  std::shared_ptr<jxmail::IJxmail> first_;
  std::shared_ptr<jxmail::IJxmail> second_;
};

TEST_F(ServiceMailObjectsTest, NoObjectBeforeInit) {
  EXPECT_EQ(host_.service().CreateJxmail(), nullptr);
  EXPECT_EQ(host_.service().CreateJxmailShared(), nullptr);
  EXPECT_EQ(host_.service().CreateVoicemail(), nullptr);
  EXPECT_EQ(host_.service().CreateVoicemailShared(), nullptr);
}

// The object works as the service's user: the service's own context and
// device-key provider.
template <typename Object, typename Made>
void ExpectLentServiceUser(Service& service, const Made& made) {
  ASSERT_NE(made, nullptr);
  const auto* object = dynamic_cast<const Object*>(&*made);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->GetGlobalContext(), service.GetGCtx());
  EXPECT_EQ(object->GetDeviceKeyProvider(), service.GetDeviceKeyProvider());
}

TEST_F(ServiceMailObjectsTest, AfterInitEachFactoryLendsTheServiceUser) {
  host_.RecordLines();
  host_.Init();
  ASSERT_NE(host_.impl().GetGCtx(), nullptr);
  {
    const std::unique_ptr<jxmail::IJxmail> jxmail(host_.service().CreateJxmail());
    ExpectLentServiceUser<jxmail::Jxmail>(host_.impl(), jxmail);
    const std::unique_ptr<voicemail::IVoicemail> voicemail(host_.service().CreateVoicemail());
    ExpectLentServiceUser<voicemail::Voicemail>(host_.impl(), voicemail);
  }
  ExpectLentServiceUser<jxmail::Jxmail>(host_.impl(), host_.service().CreateJxmailShared());
  ExpectLentServiceUser<voicemail::Voicemail>(host_.impl(),
                                              host_.service().CreateVoicemailShared());
  // Each is made under a trace scope named after its factory.
  for (const std::string factory :
       {"CreateJxmail", "CreateJxmailShared", "CreateVoicemail", "CreateVoicemailShared"}) {
    EXPECT_THAT(host_.Lines("Service", factory), ::testing::ElementsAre("D + ", HasSubstr("D - ")))
        << factory;
  }
}

TEST_F(ServiceMailObjectsTest, NoObjectAfterUninit) {
  host_.Init();
  host_.service().Uninit();
  EXPECT_EQ(host_.service().CreateJxmail(), nullptr);
  EXPECT_EQ(host_.service().CreateVoicemailShared(), nullptr);
}

// An object the host keeps beyond the service's Uninit, or its next Init,
// answers as one that is not initialised: it never reaches the request
// layer, the context pair or the device-key provider that the service
// freed or replaced, and its own Uninit returns.
TEST_F(ServiceMailObjectsTest, ObjectsKeptBeyondTheServicesLifeAreRefused) {
  RecordingJxmailApp mail_app;
  RecordingVoicemailApp voicemail_app;
  ASSERT_TRUE(host_.InitAndSignIn());
  const std::shared_ptr<jxmail::IJxmail> jxmail = host_.service().CreateJxmailShared();
  const std::shared_ptr<voicemail::IVoicemail> voicemail = host_.service().CreateVoicemailShared();
  ASSERT_NE(jxmail, nullptr);
  ASSERT_NE(voicemail, nullptr);
  jxmail->Init(&mail_app, &host_.secrets());
  InitUserPersistentAuthOptions options = ServiceTestHost::Options();
  options.email_opts = "alice@example.com";
  jxmail->InitUserPersistentAuth(ServiceTestHost::kUID, ServiceTestHost::kHardwareID, "mail-token",
                                 host_.server().Address(), options);
  ASSERT_TRUE(voicemail->Init(&voicemail_app).is_result());
  voicemail->InitUserPersistentAuth(ServiceTestHost::Options());
  ASSERT_TRUE(host_.PumpUntil(
      [&] { return !mail_app.InitAnswers().empty() && !voicemail_app.InitAnswers().empty(); }));
  ASSERT_TRUE(jxmail->InitUserPersistentAuthComplete(ServiceTestHost::kUID));
  // A lookup left waiting: the host's main thread does not turn before
  // Uninit.
  jxmail->HasIdentityByEmail("has-1", "bob@example.com");
  host_.service().Uninit();
  jxmail->HasIdentityByEmail("has-2", "carol@example.com");
  EXPECT_FALSE(jxmail->InitUserPersistentAuthComplete(ServiceTestHost::kUID));
  ASSERT_TRUE(host_.InitAndSignIn());
  // The new life's pair is not the old one's, and the old objects stay out.
  jxmail->Init(&mail_app, &host_.secrets());
  jxmail->HasIdentityByEmail("has-3", "dave@example.com");
  EXPECT_FALSE(voicemail->Init(&voicemail_app).is_result());
  host_.pump().Pump(3);
  for (const RecordedCall& answer : mail_app.log().Calls("OnHasIdentityByEmail")) {
    EXPECT_EQ(answer.ids.at(0), "has-1") << "a refused object answered";
  }
  jxmail->Uninit();
  voicemail->Uninit();
  const auto* kept = dynamic_cast<const jxmail::Jxmail*>(jxmail.get());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->GetGlobalContext(), nullptr);
  EXPECT_EQ(kept->GetDeviceKeyProvider(), nullptr);
}

// The e-mail object shares the service's task queue: going down, it flushes
// its own tasks only, and a service answer still queued reaches the host on
// the service's next Heartbeat.
TEST_F(ServiceMailObjectsTest, AMailObjectsUninitLeavesTheServicesAnswersQueued) {
  RecordingJxmailApp mail_app;
  ASSERT_TRUE(host_.InitAndSignIn());
  const std::shared_ptr<jxmail::IJxmail> jxmail = host_.service().CreateJxmailShared();
  ASSERT_NE(jxmail, nullptr);
  jxmail->Init(&mail_app, &host_.secrets());
  jxmail->InitUserPersistentAuth(ServiceTestHost::kUID, ServiceTestHost::kHardwareID, "mail-token",
                                 host_.server().Address(), ServiceTestHost::Options());
  ASSERT_TRUE(host_.PumpUntil([&] { return !mail_app.InitAnswers().empty(); }));
  // A service answer that no Heartbeat has delivered yet.
  host_.impl().GetGCtx()->GetManager()->EmplaceTask<OnRevokeDeviceTask>(
      Context::NewWorkerThreadContext(Context::JB_SERVICE), "revoke-1",
      ErrorOrResult<std::nullptr_t, ErrorDesc>(nullptr));
  jxmail->Uninit();
  host_.service().Heartbeat();
  EXPECT_EQ(host_.app().log().Calls("OnRevokeDevice").size(), 1U);
}

// Two e-mail objects over one service: the second is refused while the first
// lives, so the first one's Uninit cannot silence it; once the first is
// down, the second is initialised and answers its own app.
TEST_F(ServiceMailObjectsTest, ASecondLiveEmailObjectIsRefusedUntilTheFirstIsDown) {
  ASSERT_NO_FATAL_FAILURE(SignInWithTwoEmailObjects());
  second_->Init(&second_app_, &host_.secrets());
  first_->Uninit();

  second_->Init(&second_app_, &host_.secrets());
  second_->InitUserPersistentAuth(ServiceTestHost::kUID, ServiceTestHost::kHardwareID, "mail-token",
                                  host_.server().Address(), ServiceTestHost::Options());
  ASSERT_TRUE(host_.PumpUntil([&] { return !second_app_.InitAnswers().empty(); }));
  second_->HasIdentityByEmail("call-1", "carol@example.test");
  EXPECT_TRUE(
      host_.PumpUntil([&] { return second_app_.log().Calls("OnHasIdentityByEmail").size() == 1; }));
  EXPECT_TRUE(first_app_.log().Calls("OnHasIdentityByEmail").empty());
}

// A second live e-mail object is refused at Init on its own app, though it
// has no logger yet and the service answers the first one's app; each of its
// calls is answered there with an error, none reaches the first one's app.
TEST_F(ServiceMailObjectsTest, ARefusedEmailObjectIsAnsweredOnItsOwnApp) {
  ASSERT_NO_FATAL_FAILURE(SignInWithTwoEmailObjects());
  const std::size_t first_lines = first_app_.Logs().size();
  second_->Init(&second_app_, &host_.secrets());
  ASSERT_EQ(second_app_.Logs().size(), 1U) << "the refused Init was not told to its own app";
  EXPECT_EQ(second_app_.Logs()[0].level, LogLevel_Error);
  EXPECT_THAT(second_app_.Logs()[0].line, HasSubstr("another object of this kind"));

  second_->InitUserPersistentAuth(ServiceTestHost::kUID, ServiceTestHost::kHardwareID, "mail-token",
                                  host_.server().Address(), ServiceTestHost::Options());
  ASSERT_EQ(second_app_.InitAnswers().size(), 1U);
  EXPECT_FALSE(second_app_.InitAnswers()[0].success);
  EXPECT_THAT(second_app_.InitAnswers()[0].error, HasSubstr("Init was refused"));

  const struct {
    const char* call;
    std::function<void(jxmail::IJxmail&)> make;
  } calls[] = {
      {"HasIdentityByEmail", [](auto& o) { o.HasIdentityByEmail("c", "carol@example.test"); }},
      {"HasIdentityByEmailBatch",
       [](auto& o) { o.HasIdentityByEmailBatch("c", {"carol@example.test"}); }},
      {"EncryptLabel", [](auto& o) { o.EncryptLabel("c", "alice@example.test", "label"); }},
      {"DecryptLabel", [](auto& o) { o.DecryptLabel("c", "alice@example.test", "sealed"); }},
      {"EncryptUserSetting",
       [](auto& o) {
         o.EncryptUserSetting("c", "alice@example.test", jxmail::UserSettingType::SIGNATURE, "s");
       }},
      {"DecryptUserSetting",
       [](auto& o) {
         o.DecryptUserSetting("c", "alice@example.test", jxmail::UserSettingType::SIGNATURE,
                              "sealed");
       }},
      {"EncryptSubject", [](auto& o) { o.EncryptSubject("c", "alice@example.test", "subject"); }},
      {"DecryptSubject", [](auto& o) { o.DecryptSubject("c", "alice@example.test", "sealed"); }},
      {"CreateManifest",
       [](auto& o) {
         o.CreateManifest("c", "alice@example.test", {"carol@example.test"}, {}, {}, "", {});
       }},
      {"OpenDecrypterSession",
       [](auto& o) { o.OpenDecrypterSession("c", "manifest", "carol@example.test", "", "", {}); }},
      {"OpenDecrypterSessionV2",
       [](auto& o) {
         o.OpenDecrypterSessionV2("c", "manifest", "carol@example.test", "", "", {});
       }},
      {"UserKeys", [](auto& o) { o.UserKeys("carol@example.test"); }},
      {"VerifyFingerprint", [](auto& o) { o.VerifyFingerprint("c", "carol@example.test", "f"); }},
  };
  for (const auto& [call, make] : calls) {
    SCOPED_TRACE(call);
    const std::size_t before = second_app_.Errors().size();
    make(*second_);
    host_.service().Heartbeat();
    ASSERT_EQ(second_app_.Errors().size(), before + 1) << "a call of the refused object unanswered";
    EXPECT_THAT(second_app_.Errors().back().printf(), HasSubstr(call));
    EXPECT_THAT(second_app_.Errors().back().printf(), HasSubstr("Init was refused"));
  }
  EXPECT_TRUE(first_app_.Errors().empty());
  EXPECT_EQ(first_app_.Logs().size(), first_lines) << "the refused object wrote on the first's app";
  EXPECT_TRUE(first_app_.InitAnswers().empty());

  // Once the first is down the second comes up: its calls are no longer
  // answered as refused.
  first_->Uninit();
  second_->Init(&second_app_, &host_.secrets());
  const std::size_t errors = second_app_.Errors().size();
  second_->HasIdentityByEmail("up", "carol@example.test");
  EXPECT_EQ(second_app_.Errors().size(), errors);
  second_->Uninit();
}

// The host ends a refused e-mail object with Uninit, or Uninit and Init
// again once the first is down, and may then let go of the app it gave it:
// no later call of the object reaches that app as a refusal.
TEST_F(ServiceMailObjectsTest, ARefusedEmailObjectsUninitEndsItsAnswersOnItsApp) {
  ASSERT_NO_FATAL_FAILURE(SignInWithTwoEmailObjects());
  second_->Init(&second_app_, &host_.secrets());
  ASSERT_EQ(second_app_.Logs().size(), 1U) << "the refused Init was not told to its own app";
  second_->Uninit();
  host_.service().Heartbeat();

  const std::size_t errors = second_app_.Errors().size();
  const std::size_t answers = second_app_.InitAnswers().size();
  second_->HasIdentityByEmail("after-uninit", "carol@example.test");
  second_->UserKeys("carol@example.test");
  second_->InitUserPersistentAuth(ServiceTestHost::kUID, ServiceTestHost::kHardwareID, "mail-token",
                                  host_.server().Address(), ServiceTestHost::Options());
  host_.service().Heartbeat();
  EXPECT_EQ(second_app_.Errors().size(), errors) << "a call after Uninit reached the refused app";
  EXPECT_EQ(second_app_.InitAnswers().size(), answers)
      << "a sign-in after Uninit was answered on the refused app";
  EXPECT_TRUE(first_app_.Errors().empty());
  first_->Uninit();
}

// An Uninit on another host thread lands while a call of the refused
// object is on its way to that object's app: once the Uninit has returned
// the host may free the app, so the call is turned away, for each call that
// answers there.
TEST_F(ServiceMailObjectsTest, ARefusedEmailObjectsUninitOnAnotherThreadWaitsForOrTurnsAwayItsCall) {
  ASSERT_NO_FATAL_FAILURE(SignInWithTwoEmailObjects());
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"HasIdentityByEmail",
       [&] { second_->HasIdentityByEmail("during-uninit", "carol@example.test"); }},
      {"UserKeys", [&] { second_->UserKeys("carol@example.test"); }},
      {"InitUserPersistentAuth",
       [&] {
         second_->InitUserPersistentAuth(ServiceTestHost::kUID, ServiceTestHost::kHardwareID,
                                         "mail-token", host_.server().Address(),
                                         ServiceTestHost::Options());
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    second_->Init(&second_app_, &host_.secrets());
    const std::size_t errors = second_app_.Errors().size();
    const std::size_t answers = second_app_.InitAnswers().size();
    {
      const BeforeHostCall before(BeforeHostCall::Thread::kThisOne, nullptr,
                                  [&] { OnAnotherThread([&] { second_->Uninit(); }); });
      call();
      EXPECT_TRUE(before.Landed());
    }
    host_.service().Heartbeat();
    EXPECT_EQ(second_app_.Errors().size(), errors) << "the app was called after its Uninit";
    EXPECT_EQ(second_app_.InitAnswers().size(), answers) << "the app was answered after its Uninit";
  }
  first_->Uninit();
}

TEST_F(ServiceMailObjectsTest, ASecondLiveVoicemailObjectIsRefusedWithAClearError) {
  RecordingVoicemailApp first_app;
  RecordingVoicemailApp second_app;
  ASSERT_TRUE(host_.InitAndSignIn());
  const std::shared_ptr<voicemail::IVoicemail> first = host_.service().CreateVoicemailShared();
  const std::shared_ptr<voicemail::IVoicemail> second = host_.service().CreateVoicemailShared();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(first->Init(&first_app).is_result());
  const auto refused = second->Init(&second_app);
  ASSERT_FALSE(refused.is_result());
  EXPECT_THAT(refused.get_error().printf(), HasSubstr("another object of this kind"));
  first->Uninit();
  EXPECT_TRUE(second->Init(&second_app).is_result());
  EXPECT_EQ(host_.impl().GetGCtx()->GetManager()->GetVoicemailApp(), &second_app);
  second->Uninit();
}

// What the slot tests need of each kind of object the service lends its
// user to: its factories, its Init and the app the service answers for it.
template <typename Object>
struct MailKind;

template <>
struct MailKind<jxmail::IJxmail> {
  using App = RecordingJxmailApp;
  static jxmail::IJxmail* Make(IService& service) { return service.CreateJxmail(); }
  static std::shared_ptr<jxmail::IJxmail> MakeShared(IService& service) {
    return service.CreateJxmailShared();
  }
  static void Init(jxmail::IJxmail& object, App& app, ServiceTestHost& host) {
    object.Init(&app, &host.secrets());
  }
  static const void* Answering(Manager& manager) {
    return manager.AppCommon(Context::NewMainThreadContext(Context::JB_JXMAIL));
  }
  static const void* Of(App& app) { return static_cast<IAppCommon*>(&app); }
};

template <>
struct MailKind<voicemail::IVoicemail> {
  using App = RecordingVoicemailApp;
  static voicemail::IVoicemail* Make(IService& service) { return service.CreateVoicemail(); }
  static std::shared_ptr<voicemail::IVoicemail> MakeShared(IService& service) {
    return service.CreateVoicemailShared();
  }
  static void Init(voicemail::IVoicemail& object, App& app, ServiceTestHost&) {
    const auto initialised = object.Init(&app);
    EXPECT_TRUE(initialised.is_result()) << initialised.get_error().printf();
  }
  static const void* Answering(Manager& manager) { return manager.GetVoicemailApp(); }
  static const void* Of(App& app) { return &app; }
};

template <typename Object>
class ServiceMailSlotTest : public ServiceMailObjectsTest {};

using LentObjects = ::testing::Types<jxmail::IJxmail, voicemail::IVoicemail>;
TYPED_TEST_SUITE(ServiceMailSlotTest, LentObjects);

// A host that destroys its e-mail or voicemail object without Uninit (the
// raw factories hand it a plain pointer to delete): the object is gone, so
// the service's one slot of that kind is free again and the next object is
// initialised and answers its own app, not the destroyed one's.
TYPED_TEST(ServiceMailSlotTest, AnObjectDestroyedWithoutUninitFreesItsSlotForTheNextOne) {
  using Kind = MailKind<TypeParam>;
  ServiceTestHost& host = this->host_;
  ASSERT_TRUE(host.InitAndSignIn());
  Manager* const manager = host.impl().GetGCtx()->GetManager();
  {
    typename Kind::App first_app;
    std::unique_ptr<TypeParam> first(Kind::Make(host.service()));
    ASSERT_NE(first, nullptr);
    Kind::Init(*first, first_app, host);
    first.reset();
  }
  typename Kind::App second_app;
  const std::shared_ptr<TypeParam> second = Kind::MakeShared(host.service());
  ASSERT_NE(second, nullptr);
  Kind::Init(*second, second_app, host);
  EXPECT_EQ(Kind::Answering(*manager), Kind::Of(second_app));
  second->Uninit();
}

// The host initialises its voicemail object again from inside a callback
// that the object's own Uninit makes (its "Uninit begin" log line). When the
// outer Uninit returns, the object is either down, and its slot free for
// another, or up, holding the slot and answering its own app: never up with
// no app, beside a second live object.
class InitInsideUninitVoicemailApp : public RecordingVoicemailApp {
 public:
  void OnJexobaseLog(std::string const& line, LogLevel const& level) override {
    RecordingVoicemailApp::OnJexobaseLog(line, level);
    if (!inside_uninit || line.find("Uninit begin") == std::string::npos) return;
    const std::function<void()> call = std::move(inside_uninit);
    inside_uninit = nullptr;
    call();
  }
  std::function<void()> inside_uninit;
};

TEST_F(ServiceMailObjectsTest, AVoicemailObjectInitialisedInsideItsOwnUninitKeepsItsSlot) {
  InitInsideUninitVoicemailApp first_app;
  RecordingVoicemailApp second_app;
  ASSERT_TRUE(host_.InitAndSignIn());
  Manager* const manager = host_.impl().GetGCtx()->GetManager();
  const std::shared_ptr<voicemail::IVoicemail> first = host_.service().CreateVoicemailShared();
  const std::shared_ptr<voicemail::IVoicemail> second = host_.service().CreateVoicemailShared();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(first->Init(&first_app).is_result());
  bool called = false;
  bool reinitialised = false;
  first_app.inside_uninit = [&] {
    called = true;
    reinitialised = first->Init(&first_app).is_result();
  };
  first->Uninit();
  ASSERT_TRUE(called) << "no callback inside Uninit";

  if (!reinitialised) {
    EXPECT_TRUE(second->Init(&second_app).is_result());
    second->Uninit();
    return;
  }
  // The object is up: it keeps its slot, a second one is refused, and its
  // sign-in's answer reaches its own app.
  EXPECT_EQ(manager->GetVoicemailApp(), &first_app) << "a live object without its app";
  const auto refused = second->Init(&second_app);
  EXPECT_FALSE(refused.is_result()) << "two live voicemail objects over one service";
  if (refused.is_result()) second->Uninit();
  first->InitUserPersistentAuth(ServiceTestHost::Options());
  EXPECT_TRUE(host_.PumpUntil([&] { return !first_app.InitAnswers().empty(); }))
      << "the object's answer never reached its app";
  first->Uninit();
}

// A second voicemail object initialised from inside the first one's Uninit:
// refused with a clear error while the first still holds the slot, or, once
// initialised, it keeps the slot after the first's Uninit ends.
TEST_F(ServiceMailObjectsTest, ASecondVoicemailObjectInitialisedInsideTheFirstsUninitKeepsItsApp) {
  InitInsideUninitVoicemailApp first_app;
  RecordingVoicemailApp second_app;
  ASSERT_TRUE(host_.InitAndSignIn());
  Manager* const manager = host_.impl().GetGCtx()->GetManager();
  const std::shared_ptr<voicemail::IVoicemail> first = host_.service().CreateVoicemailShared();
  const std::shared_ptr<voicemail::IVoicemail> second = host_.service().CreateVoicemailShared();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(first->Init(&first_app).is_result());
  std::optional<ErrorOrResult<std::nullptr_t>> inside;
  first_app.inside_uninit = [&] { inside = second->Init(&second_app); };
  first->Uninit();
  ASSERT_TRUE(inside.has_value()) << "no callback inside Uninit";
  if (inside->is_result()) {
    EXPECT_EQ(manager->GetVoicemailApp(), &second_app);
  } else {
    EXPECT_THAT(inside->get_error().printf(), HasSubstr("another object of this kind"));
    EXPECT_TRUE(second->Init(&second_app).is_result());
    EXPECT_EQ(manager->GetVoicemailApp(), &second_app);
  }
  second->InitUserPersistentAuth(ServiceTestHost::Options());
  EXPECT_TRUE(host_.PumpUntil([&] { return !second_app.InitAnswers().empty(); }));
  EXPECT_TRUE(first_app.InitAnswers().empty());
  second->Uninit();
}

}  // namespace
}  // namespace jexobase::testing
