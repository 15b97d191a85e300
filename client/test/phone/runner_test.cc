#include "phone/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "api/create_jexo_phone.h"
#include "api/init_user_persistent_auth_options.h"
#include "support/clock_waiting_work.h"
#include "support/fake_web_service.h"
#include "support/in_memory_secret_store.h"
#include "support/phone_key_pack_signer.h"
#include "support/phone_key_server.h"
#include "support/phone_test_host.h"
#include "support/recording_jexo_phone_app.h"
#include "support/test_server_key.h"

namespace jexobase::phone {
namespace {

using ::testing::Contains;
using testing::FakeHTTPAnswer;
using testing::FakeKeyServer;
using testing::FakeWebService;
using ::testing::HasSubstr;
using testing::InitAnswer;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::PhoneKeyServer;
using testing::PhoneTestHost;
using ::testing::StartsWith;

const UserID kUID{"abc"};
const std::string kHardwareID = "phone-device-7";
const std::string kRefusedAgain =
    "E InitUserPersistentAuth already called, need to call Uninit before calling again.";

std::vector<std::uint8_t> ackBytes() {
  const std::string text = testing::AckPayload(true).SerializeAsString();
  return {text.begin(), text.end()};
}

class RunnerTest : public ::testing::Test {
 protected:
  // Starts a call and pumps until its pack went out. The worker runs its
  // tasks in order, so whatever it was given before has finished, and what
  // that queued for the host has been run.
  void Barrier(const std::string& session_id = "barrier") {
    host.phone().StartCall(UserID("partner"), "partner-hw", session_id, true);
    ASSERT_TRUE(host.PumpUntil([&] { return host.SentCount(session_id) > 0; }));
  }

  PhoneKeyServer key_server;
  PhoneTestHost host{key_server.server, kUID, kHardwareID};
};

TEST_F(RunnerTest, SignInAnswersTheHostWithItsArguments) {
  ASSERT_TRUE(host.InitAndSignIn());
  ASSERT_EQ(host.app().InitAnswers().size(), 1U);
  const InitAnswer answer = host.app().InitAnswers()[0];
  EXPECT_EQ(answer.user, kUID);
  EXPECT_EQ(answer.hardware_id, kHardwareID);
  EXPECT_EQ(answer.access_token, PhoneTestHost::kAccessToken);
  EXPECT_EQ(answer.key_server_address, key_server.server.Address());
  EXPECT_EQ(answer.error, "");
  EXPECT_EQ(key_server.server.PostedDeviceKeys().size(), 1U);
  EXPECT_TRUE(host.phone().InitUserPersistentAuthComplete(kUID));
}

struct LabelCase {
  const char* name;
  std::string uid;
  std::string hardware_id;
  std::string label;
};

void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

class RunnerLabelTest : public ::testing::TestWithParam<LabelCase> {};

// Every line from the sign-in on names the user and the device by their
// first five characters; a shorter id is taken whole.
TEST_P(RunnerLabelTest, LinesAfterSignInCarryTheInstanceLabel) {
  PhoneKeyServer key_server;
  PhoneTestHost host(key_server.server, UserID(GetParam().uid), GetParam().hardware_id);
  host.Init();
  EXPECT_THAT(host.Lines("Init"), Not(IsEmpty()));
  EXPECT_EQ(host.LogCount(GetParam().label), 0U);
  host.SignIn();
  ASSERT_TRUE(host.PumpUntilAnswers(1));

  host.phone().Uninit();
  const std::string labelled = ", (" + GetParam().label + ")]";
  std::size_t uninit_lines = 0;
  for (const testing::LogLine& line : host.app().Logs()) {
    if (line.line.find("phone::Runner::Uninit") == std::string::npos) continue;
    ++uninit_lines;
    EXPECT_THAT(line.line, HasSubstr(labelled));
  }
  EXPECT_GE(uninit_lines, 2U);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, RunnerLabelTest,
    ::testing::Values(LabelCase{"ShortUser", "abc", "phone-device-7", "[u:abc d:phone]"},
                      LabelCase{"BothCut", "alice-long-user", "desk-phone-3", "[u:alice d:desk-]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerTest, SecondSignInIsRefusedUntilUninitAndInit) {
  ASSERT_TRUE(host.InitAndSignIn());
  host.SignIn();
  EXPECT_THAT(host.Lines("InitUserPersistentAuth"), Contains(kRefusedAgain));
  Barrier();
  EXPECT_EQ(host.app().InitAnswers().size(), 1U);

  host.phone().Uninit();
  host.Init();
  host.SignIn();
  ASSERT_TRUE(host.PumpUntilAnswers(2));
  EXPECT_TRUE(host.app().InitAnswers()[1].success);
  EXPECT_TRUE(host.phone().InitUserPersistentAuthComplete(kUID));
}

TEST_F(RunnerTest, DeviceKeyThatCannotBeEnsuredAnswersFalse) {
  key_server.server.FailRequests("deviceKey", FakeKeyServer::Error(403, 9, "no"));
  host.Init();
  host.SignIn();
  ASSERT_TRUE(host.PumpUntilAnswers(1));

  const InitAnswer answer = host.app().InitAnswers()[0];
  EXPECT_FALSE(answer.success);
  EXPECT_THAT(answer.error, StartsWith("failed to ensure device key: "));
  EXPECT_EQ(answer.user, kUID);
  EXPECT_EQ(answer.hardware_id, kHardwareID);
  EXPECT_FALSE(host.phone().InitUserPersistentAuthComplete(kUID));
  EXPECT_THAT(host.Lines("ensureDeviceKeyBackground"),
              Contains(StartsWith("E failed to ensure device key: ")));

  // The user stays set up: another sign-in waits for Uninit and Init.
  host.SignIn();
  EXPECT_THAT(host.Lines("InitUserPersistentAuth"), Contains(kRefusedAgain));
}

TEST_F(RunnerTest, SignInIsCompleteForItsUserOnceTheDeviceKeyIsPosted) {
  key_server.server.HoldAnswers("deviceKey");
  host.Init();
  host.SignIn();
  ASSERT_TRUE(host.PumpUntil([&] { return key_server.server.HeldRequestIDs().size() == 1; }));
  EXPECT_FALSE(host.phone().InitUserPersistentAuthComplete(kUID));

  key_server.server.HoldAnswers("deviceKey", false);
  key_server.server.ReleaseHeld();
  ASSERT_TRUE(host.PumpUntilAnswers(1));
  ASSERT_TRUE(host.app().InitAnswers()[0].success);
  EXPECT_TRUE(host.phone().InitUserPersistentAuthComplete(kUID));
  EXPECT_FALSE(host.phone().InitUserPersistentAuthComplete(UserID("abd")));
  EXPECT_FALSE(host.phone().InitUserPersistentAuthComplete(UserID("")));
}

struct OptionsCase {
  const char* name;
  InitUserPersistentAuthOptions options;
  bool posted_ephemeral;
  bool posted_anonymous;
  std::string logged;
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

InitUserPersistentAuthOptions ephemeralAnonymous() {
  InitUserPersistentAuthOptions options;
  options.is_ephemeral = true;
  options.is_anonymous = true;
  return options;
}

class RunnerOptionsTest : public RunnerTest, public ::testing::WithParamInterface<OptionsCase> {};

// The device key is ensured with the options the host signed in with.
TEST_P(RunnerOptionsTest, ReachTheDeviceKeyPost) {
  host.Init();
  host.SignIn(GetParam().options);
  ASSERT_TRUE(host.PumpUntilAnswers(1));
  EXPECT_TRUE(host.app().InitAnswers()[0].success) << host.app().InitAnswers()[0].error;

  const auto posted = key_server.server.PostedDeviceKeys();
  ASSERT_EQ(posted.size(), 1U);
  EXPECT_EQ(posted[0].is_ephemeral(), GetParam().posted_ephemeral);
  EXPECT_EQ(posted[0].is_anonymous(), GetParam().posted_anonymous);
  EXPECT_EQ(host.LogCount("no device key found, generating a new one: " + GetParam().logged), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Options, RunnerOptionsTest,
    ::testing::Values(OptionsCase{"Default", {}, false, false, "is_ephemeral: 0"},
                      OptionsCase{"EphemeralAnonymous", ephemeralAnonymous(), true, true,
                                  "is_ephemeral: 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerTest, SecondInitChangesNothing) {
  host.Init();
  const std::size_t recorded = host.app().log().All().size();
  testing::RecordingJexoPhoneApp other_app;
  testing::InMemorySecretStore other_secrets;
  host.phone().Init(&other_app, &other_secrets);
  EXPECT_EQ(host.app().log().All().size(), recorded);

  host.SignIn();
  ASSERT_TRUE(host.PumpUntilAnswers(1));
  EXPECT_TRUE(host.app().InitAnswers()[0].success);
  EXPECT_THAT(other_app.log().All(), IsEmpty());
  EXPECT_EQ(other_secrets.calls(), 0U);
}

struct RefusedInitCase {
  const char* name;
  bool null_app;
  bool null_secret_store;
};

void PrintTo(const RefusedInitCase& c, std::ostream* os) { *os << c.name; }

class RunnerRefusedInitTest : public RunnerTest,
                              public ::testing::WithParamInterface<RefusedInitCase> {};

// An Init without an app or a secret store leaves the runner as it was: the
// operations do nothing, and a later complete Init is accepted.
TEST_P(RunnerRefusedInitTest, LeavesTheRunnerUninitialised) {
  host.phone().Init(GetParam().null_app ? nullptr : &host.app(),
                    GetParam().null_secret_store ? nullptr : &host.secrets());
  host.SignIn();
  host.phone().StartCall(UserID("partner"), "partner-hw", "s1", true);
  host.pump().Pump(3);
  EXPECT_THAT(host.app().log().All(), IsEmpty());
  EXPECT_THAT(host.web().HTTPRequests(), IsEmpty());
  const ErrorOrResult<std::string> code = host.phone().GetCallerSecurityCode("s1");
  ASSERT_FALSE(code.is_result());
  EXPECT_EQ(code.get_error().get_error_code(), 1);
  EXPECT_EQ(code.get_error().get_error_msg(), "not inited");

  EXPECT_TRUE(host.InitAndSignIn());
}

INSTANTIATE_TEST_SUITE_P(Nulls, RunnerRefusedInitTest,
                         ::testing::Values(RefusedInitCase{"App", true, false},
                                           RefusedInitCase{"SecretStore", false, true},
                                           RefusedInitCase{"Both", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether the runner has never been initialised, or was and is no more.
enum class Uninitialised { kBeforeInit, kAfterUninit };

class RunnerUninitialisedTest : public RunnerTest,
                                public ::testing::WithParamInterface<Uninitialised> {
 protected:
  void SetUp() override {
    if (GetParam() == Uninitialised::kAfterUninit) {
      ASSERT_TRUE(host.InitAndSignIn());
      host.phone().StartCall(UserID("partner"), "partner-hw", "s1", true);
      ASSERT_TRUE(host.PumpUntil([&] { return host.SentCount("s1") > 0; }));
      host.phone().Uninit();
    }
  }
};

TEST_P(RunnerUninitialisedTest, EveryOperationDoesNothing) {
  struct Operation {
    const char* name;
    std::function<void(IJexoPhone&)> run;
  };
  const std::string answer_frame =
      FakeWebService::EncodeHTTPAnswer("jb|0001", FakeHTTPAnswer::Status(200));
  const std::vector<Operation> operations = {
      {"InitUserPersistentAuth",
       [&](IJexoPhone& phone) {
         phone.InitUserPersistentAuth(kUID, kHardwareID, PhoneTestHost::kAccessToken,
                                      key_server.server.Address(), {});
       }},
      {"Heartbeat", [](IJexoPhone& phone) { phone.Heartbeat(); }},
      {"WebServiceResponse", [&](IJexoPhone& phone) { phone.WebServiceResponse(answer_frame); }},
      {"IncomingIPCMessage", [](IJexoPhone& phone) { phone.IncomingIPCMessage("frame"); }},
      {"StartCall",
       [](IJexoPhone& phone) { phone.StartCall(UserID("partner"), "partner-hw", "s2", false); }},
      {"OnRecvUserMessage", [](IJexoPhone& phone) { phone.OnRecvUserMessage("s1", ackBytes()); }},
      {"OnRecvUserMessageMalformed",
       [](IJexoPhone& phone) {
         phone.OnRecvUserMessage("s1", {0x0a, 0x05, 0x01});
       }},
      {"EndCall", [](IJexoPhone& phone) { phone.EndCall("s1"); }},
      {"Uninit", [](IJexoPhone& phone) { phone.Uninit(); }},
  };
  const std::size_t recorded = host.app().log().All().size();
  const std::size_t requests = host.web().HTTPRequests().size();
  for (const Operation& operation : operations) {
    SCOPED_TRACE(operation.name);
    operation.run(host.phone());
    host.pump().Pump();
    EXPECT_EQ(host.app().log().All().size(), recorded);
    EXPECT_FALSE(host.phone().InitUserPersistentAuthComplete(kUID));
    const ErrorOrResult<std::string> code = host.phone().GetCallerSecurityCode("s1");
    ASSERT_FALSE(code.is_result());
    EXPECT_EQ(code.get_error().get_error_code(), 1);
    EXPECT_EQ(code.get_error().get_error_msg(), "not inited");
  }
  EXPECT_EQ(host.web().HTTPRequests().size(), requests);
}

INSTANTIATE_TEST_SUITE_P(States, RunnerUninitialisedTest,
                         ::testing::Values(Uninitialised::kBeforeInit, Uninitialised::kAfterUninit),
                         [](const auto& info) {
                           return info.param == Uninitialised::kBeforeInit ? "BeforeInit"
                                                                           : "AfterUninit";
                         });

TEST_F(RunnerTest, UninitEndsTheCallsInOrderOfSessionId) {
  ASSERT_TRUE(host.InitAndSignIn());
  for (const std::string session : {"s-b", "s-a"}) {
    host.phone().StartCall(UserID("partner"), "partner-hw", session, true);
  }
  ASSERT_TRUE(
      host.PumpUntil([&] { return host.SentCount("s-a") > 0 && host.SentCount("s-b") > 0; }));
  const std::size_t before = host.app().Logs().size();

  host.phone().Uninit();

  std::vector<std::string> uninit_lines;
  const auto logs = host.app().Logs();
  for (std::size_t i = before; i < logs.size(); ++i) uninit_lines.push_back(logs[i].line);
  ASSERT_FALSE(uninit_lines.empty());
  EXPECT_THAT(uninit_lines.back(), HasSubstr("phone::Runner::Uninit"));
  EXPECT_THAT(uninit_lines.back(), HasSubstr(": Uninit end. [JB:I"));
  EXPECT_THAT(host.Lines("Uninit"), Contains("I ending active calls"));
  EXPECT_THAT(host.app().log().Calls("OnCallKeyError"), IsEmpty());

  // The calls are gone: a new sign-in does not find them.
  ASSERT_TRUE(host.InitAndSignIn());
  for (const std::string session : {"s-a", "s-b"}) {
    const ErrorOrResult<std::string> code = host.phone().GetCallerSecurityCode(session);
    ASSERT_FALSE(code.is_result());
    EXPECT_EQ(code.get_error().get_error_msg(),
              "internal error during GetCallerSecurityCode: no active call");
  }
}

// A key-pack post left waiting on the key server, its answer never given:
// Uninit fails the request locally instead of waiting for it, and the
// post's failure never reaches the host.
TEST_F(RunnerTest, UninitDoesNotWaitForAPostLeftWaiting) {
  ASSERT_TRUE(host.InitAndSignIn());
  key_server.server.HoldAnswers("signKeyForPhoneCall");
  host.phone().StartCall(UserID("partner"), "partner-hw", "s1", true);
  ASSERT_TRUE(host.PumpUntil([&] { return key_server.server.HeldRequestIDs().size() == 1; }));

  // On a thread of its own, so that a runner that waits for the answer
  // fails the test instead of hanging it.
  std::future<void> uninit = std::async(std::launch::async, [&] { host.phone().Uninit(); });
  if (uninit.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "Uninit waits for the key-pack post";
    key_server.server.ReleaseHeld();
    host.DeliverAnswers();
  }
  uninit.get();

  const std::size_t recorded = host.app().log().All().size();
  host.pump().Pump(3);
  EXPECT_EQ(host.app().log().All().size(), recorded);
  EXPECT_THAT(host.app().log().Calls("OnCallKeyError"), IsEmpty());
  EXPECT_THAT(host.app().log().Calls("SendUserMessage"), IsEmpty());
  EXPECT_THAT(host.Lines("Uninit"), Contains("I Uninit end."));
}

// A host that drops its shared phone object without Uninit while a post
// waits: the destructor takes the object down.
TEST_F(RunnerTest, DroppedWhileAPostWaits) {
  ASSERT_TRUE(host.InitAndSignIn());
  key_server.server.HoldAnswers("signKeyForPhoneCall");
  host.phone().StartCall(UserID("partner"), "partner-hw", "s1", true);
  ASSERT_TRUE(host.PumpUntil([&] { return key_server.server.HeldRequestIDs().size() == 1; }));

  host.Drop();
  EXPECT_THAT(host.Lines("Uninit"), Contains("I Uninit end."));
  EXPECT_THAT(host.app().log().Calls("OnCallKeyError"), IsEmpty());
}

// The phone runs on the host's clock, which its pump moves: work the pump
// runs that waits on that clock fails the row and is ended, rather than
// hanging it.
TEST(PhoneTestHostTest, WorkWaitingOnTheHostsClockFailsTheRowAndEnds) {
  PhoneKeyServer key_server;
  PhoneTestHost host{key_server.server, kUID, kHardwareID};
  ASSERT_TRUE(host.InitAndSignIn());
  testing::ExpectPumpEndsWorkWaitingOn(host.pump(), host.clock());
}

// The same for a user a row signs in by calling the phone itself.
TEST(PhoneTestHostTest, WorkOfAUserThePhoneSignsInFailsTheRowAndEnds) {
  PhoneKeyServer key_server;
  PhoneTestHost host{key_server.server, kUID, kHardwareID};
  host.Init();
  host.runner().SetServerKeysSettings(testing::TestServerKeysSettings());
  host.phone().InitUserPersistentAuth(kUID, kHardwareID, PhoneTestHost::kAccessToken,
                                      key_server.server.Address(), {});
  ASSERT_TRUE(host.PumpUntilAnswers(1));
  EXPECT_TRUE(host.app().InitAnswers().back().success);
  testing::ExpectPumpEndsWorkWaitingOn(host.pump(), host.clock(), *host.runner().GetClock());
}

TEST(RunnerFactoryTest, DestroyRunsUninit) {
  DestroyJexoPhone(nullptr);

  testing::RecordingJexoPhoneApp app;
  testing::InMemorySecretStore secrets;
  IJexoPhone* phone = CreateJexoPhone();
  ASSERT_NE(phone, nullptr);
  phone->Init(&app, &secrets);
  DestroyJexoPhone(phone);
  std::size_t uninit_end = 0;
  for (const testing::LogLine& line : app.Logs()) {
    if (line.line.find(": Uninit end. ") != std::string::npos) ++uninit_end;
  }
  EXPECT_EQ(uninit_end, 1U);
}

}  // namespace
}  // namespace jexobase::phone
