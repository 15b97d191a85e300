#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/create_jb_service.h"
#include "api/i_jxmail.h"
#include "api/i_voicemail.h"
#include "client/rpc_requests.pb.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/forwarding_logger.h"
#include "ipc/ipc.h"
#include "ipc/rpc_type.h"
#include "raradiver/i_raradiver_client.h"
#include "runtime/common_tasks.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "service/service.h"
#include "support/bounded_call.h"
#include "support/clock_waiting_work.h"
#include "support/destroying_app.h"
#include "support/in_memory_secret_store.h"
#include "support/querying_app.h"
#include "support/recording_jexo_app_service.h"
#include "support/recording_jxmail_app.h"
#include "support/recording_voicemail_app.h"
#include "support/service_test_host.h"
#include "support/shared_library_path.h"
#include "support/thread_count.h"
#include "transport/curly.h"

namespace jexobase {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::FakeWebService;
using testing::HeartbeatUntilRequests;
using ::testing::IsEmpty;
using testing::ReturnsWithin;
using testing::ServiceTestHost;
using ::testing::StartsWith;
using testing::ThreadCount;

// Every gated call of a service that is not initialised: none answers, none
// logs, none throws.
void expectUninitialisedCallsDoNothing(ServiceTestHost& host) {
  Service& service = host.impl();
  const std::size_t calls = host.app().log().All().size();
  service.Heartbeat();
  service.Uninit();
  service.WebServiceResponse("frame");
  service.SetClock(&host.clock());
  service.setRaradiverClient(nullptr);
  host.SignIn();
  service.UpdateAccessToken("token-x");
  EXPECT_EQ(service.CreateJxmail(), nullptr);
  EXPECT_EQ(service.CreateVoicemailShared(), nullptr);
  EXPECT_EQ(service.GetGCtx(), nullptr);
  EXPECT_EQ(service.GetDeviceKeyProvider(), nullptr);
  EXPECT_TRUE(service.GetJBDeviceID().empty());
  EXPECT_FALSE(service.InitUserPersistentAuthComplete(ServiceTestHost::kUID));
  EXPECT_FALSE(service.isInited());
  EXPECT_FALSE(service.isInitedAndAuthed());
  host.pump().Pump(3);
  EXPECT_EQ(host.app().log().All().size(), calls);
}

TEST(ServiceLifecycleTest, CallsBeforeInitDoNothing) {
  ServiceTestHost host;
  expectUninitialisedCallsDoNothing(host);
}

TEST(ServiceLifecycleTest, CallsAfterUninitDoNothing) {
  ServiceTestHost host;
  host.Init();
  host.service().Uninit();
  expectUninitialisedCallsDoNothing(host);
  EXPECT_THAT(host.HostLines("Service", "Uninit"), Contains("D Uninit end.").Times(1));
}

TEST(ServiceLifecycleTest, InitLogsTheBuildOnceAndASecondInitNothing) {
  ServiceTestHost host;
  host.RecordLines();
  host.Init();
  ASSERT_TRUE(host.impl().isInited());
  const std::vector<std::string> first = host.Lines("Service", "init");
  EXPECT_THAT(first, ElementsAre(StartsWith("I "), StartsWith("I version: ")));
  GlobalContext* gctx = host.impl().GetGCtx();
  host.Init();
  EXPECT_EQ(host.Lines("Service", "init"), first);
  EXPECT_EQ(host.impl().GetGCtx(), gctx);
}

// The host may call back in from every callback of Init: its configuration
// read and the lines it is handed at once; so for the e-mail and voicemail
// objects, over a signed-in service.
TEST(ServiceLifecycleTest, InitsCallbacksMayCallBackIn) {
  ServiceTestHost host;
  testing::QueryingApp<testing::RecordingJexoAppService> service_app;
  service_app.query = [&] {
    host.service().GetJBDeviceID();
    host.impl().isInited();
  };
  host.impl().Init(&service_app, &host.secrets());
  service_app.query = nullptr;
  ASSERT_TRUE(host.impl().isInited());
  EXPECT_GE(service_app.asked, 2);
  EXPECT_EQ(service_app.held_up, 0)
      << "the service held its lock across " << service_app.held_up_in;
  host.service().Uninit();

  ASSERT_TRUE(host.InitAndSignIn());
  testing::QueryingApp<testing::RecordingJxmailApp> mail_app;
  testing::QueryingApp<testing::RecordingVoicemailApp> voicemail_app;
  const std::shared_ptr<jxmail::IJxmail> jxmail = host.service().CreateJxmailShared();
  const std::shared_ptr<voicemail::IVoicemail> voicemail = host.service().CreateVoicemailShared();
  ASSERT_NE(jxmail, nullptr);
  ASSERT_NE(voicemail, nullptr);
  mail_app.query = [&] { jxmail->InitUserPersistentAuthComplete(ServiceTestHost::kUID); };
  voicemail_app.query = [&] { voicemail->InitUserPersistentAuthComplete(); };
  jxmail->Init(&mail_app, &host.secrets());
  EXPECT_TRUE(voicemail->Init(&voicemail_app).is_result());
  // A second Init is refused with a line of its own.
  jxmail->Init(&mail_app, &host.secrets());
  mail_app.query = nullptr;
  voicemail_app.query = nullptr;
  EXPECT_GE(mail_app.asked, 3);
  EXPECT_GE(voicemail_app.asked, 2);
  EXPECT_EQ(mail_app.held_up, 0) << "the e-mail object held its lock across "
                                 << mail_app.held_up_in;
  EXPECT_EQ(voicemail_app.held_up, 0)
      << "the voicemail object held its lock across " << voicemail_app.held_up_in;
  jxmail->Uninit();
  voicemail->Uninit();
}

TEST(ServiceLifecycleTest, InitWithoutHostAppOrSecretStoreFailsCleanly) {
  ServiceTestHost host;
  host.RecordLines();
  host.impl().Init(nullptr, &host.secrets());
  host.impl().Init(&host.app(), nullptr);
  EXPECT_FALSE(host.impl().isInited());
  const auto refused = AllOf(StartsWith("E Service: error inside Init(): "),
                             EndsWith("Init needs a host app and a secret store"));
  EXPECT_THAT(host.Lines("Service", "init"), ElementsAre(refused, refused));
  // A failed Init leaves the service ready for a good one.
  host.Init();
  EXPECT_TRUE(host.impl().isInited());
}

TEST(ServiceLifecycleTest, UninitLogsItsStepsAndReleasesTheLogger) {
  ServiceTestHost host;
  host.RecordLines();
  host.Init();
  host.service().Uninit();
  const std::vector<std::string> lines = host.Lines("Service", "Uninit");
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines.front(), "D Uninit begin");
  EXPECT_THAT(lines, Contains("D Aggregate loader performance instrumenter stats:"));
  EXPECT_THAT(lines, Contains("D Aggregate net instrumenter stats:"));
  EXPECT_EQ(lines.back(), "D Uninit end.");
  // The logger went with Uninit: a new one may be set for the next Init.
  EXPECT_NO_THROW(host.impl().setLogger(std::make_unique<ForwardingLogger>()));
}

TEST(ServiceLifecycleTest, SetLoggerIsRefusedWhileALoggerIsHeld) {
  for (const bool set_before_init : {true, false}) {
    SCOPED_TRACE(set_before_init ? "set before Init" : "made by Init");
    ServiceTestHost host;
    if (set_before_init) host.RecordLines();
    host.Init();
    try {
      host.impl().setLogger(std::make_unique<ForwardingLogger>());
      ADD_FAILURE() << "setLogger accepted a second logger";
    } catch (const ClientException& e) {
      EXPECT_EQ(e.get_error_code(), 1);
      EXPECT_THAT(e.what(), EndsWith("setLogger: too late to set logger"));
    }
    if (set_before_init) {
      EXPECT_THAT(host.Lines("Service", "init"), Contains(StartsWith("I ")));
    }
  }
}

TEST(ServiceLifecycleTest, ARequestLayerFromTheFactoryTakesNoHostResponses) {
  ServiceTestHost host;
  host.RecordLines();
  int made = 0;
  ILogger* given = nullptr;
  host.impl().init(&host.app(), &host.secrets(), [&](ILogger* logger) {
    ++made;
    given = logger;
    return std::make_unique<Curly>(logger);
  });
  ASSERT_TRUE(host.impl().isInited());
  EXPECT_EQ(made, 1);
  EXPECT_NE(given, nullptr);
  host.service().WebServiceResponse("frame");
  EXPECT_THAT(host.Lines("Service", "WebServiceResponse"),
              ElementsAre(StartsWith("E Service: error handling WebServiceResponse: ")));
}

TEST(ServiceLifecycleTest, WebServiceResponseOutsideALifeOnlyLogs) {
  ServiceTestHost host;
  host.service().WebServiceResponse("before");
  host.Init();
  host.service().Uninit();
  host.RecordLines();
  host.service().WebServiceResponse("after");
  // The recording logger is installed only by the next Init: nothing went
  // anywhere, and nothing broke.
  EXPECT_THAT(host.Lines("Service", "WebServiceResponse"), IsEmpty());
  EXPECT_THAT(host.HostLines("Service", "WebServiceResponse"), IsEmpty());
}

TEST(ServiceLifecycleTest, SetClockReachesTheContextOfTheCurrentLife) {
  ServiceTestHost host;
  host.Init();
  host.UseManualClock();
  EXPECT_EQ(host.impl().GetGCtx()->GetClock(), &host.clock());
}

TEST(ServiceLifecycleTest, ASecondLifeAfterUninitSignsInAgain) {
  ServiceTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  const JBDeviceID first = host.service().GetJBDeviceID();
  ASSERT_FALSE(first.empty());
  host.service().Uninit();
  EXPECT_FALSE(host.impl().isInited());

  ASSERT_TRUE(host.InitAndSignIn());
  EXPECT_TRUE(host.service().InitUserPersistentAuthComplete(ServiceTestHost::kUID));
  // The device key and database of the first life are found again.
  EXPECT_EQ(host.service().GetJBDeviceID(), first);
}

TEST(ServiceLifecycleTest, DroppingASignedInServiceWithoutUninitLeavesNoThread) {
  ServiceTestHost host;
  const std::size_t before = ThreadCount();
  ASSERT_TRUE(host.InitAndSignIn());
  EXPECT_GT(ThreadCount(), before) << "no library thread started";
  host.Drop();
  EXPECT_EQ(ThreadCount(), before);
}

// Generous: it only turns an Uninit that waits for ever into a failure.
constexpr auto kUninitBound = std::chrono::seconds(5);

// Uninit on the host's main thread while that thread hands over no answer
// (it is inside Uninit); should Uninit wait for one, the fake's own thread
// lets the answers through so that the test fails instead of hanging.
bool uninitReturnsWithoutAnswers(ServiceTestHost& host) {
  return ReturnsWithin(
      kUninitBound, [&] { host.service().Uninit(); },
      [&] { host.web().SetDelivery(FakeWebService::Delivery::kAsync); });
}

TEST(ServiceLifecycleTest, UninitReturnsWhileQueuedOperationsWaitForTheKeyServer) {
  ServiceTestHost host;
  const std::size_t threads_before = ThreadCount();
  ASSERT_TRUE(host.InitAndSignIn());
  const std::size_t requests = host.web().HTTPRequests().size();
  // More operations than the pool has threads: two run, the rest queue, and
  // nothing answers them while the host's main thread does not turn.
  for (const std::string id : {"rename-1", "rename-2", "rename-3", "rename-4"}) {
    host.service().RenameDevice(id, "room-" + id);
  }
  host.service().GetIdentityAndDevices("list-1");
  ASSERT_TRUE(HeartbeatUntilRequests(host, requests + 1));

  EXPECT_TRUE(uninitReturnsWithoutAnswers(host)) << "Uninit waited for the key server";
  EXPECT_EQ(ThreadCount(), threads_before);
  // The answers that come late find nobody and break nothing.
  host.web().DeliverPending();
  host.pump().Pump(2);
  EXPECT_FALSE(host.impl().isInited());
}

// A host thread keeps handing answers in while the main thread takes the
// service down and up again. An answer that finds no layer is logged
// through the logger of the life it came in, on the host's own logger
// (none recorded), whose manager the next Init replaces.
TEST(ServiceLifecycleTest, AnswersFromAHostThreadAcrossUninitAndInitReachNoFreedManager) {
  ServiceTestHost host;
  host.Init();
  std::atomic<bool> done{false};
  std::vector<std::thread> answering;
  for (int thread = 0; thread < 2; ++thread) {
    answering.emplace_back([&] {
      while (!done) host.service().WebServiceResponse("not a frame");
    });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int round = 0; round < 1500 && std::chrono::steady_clock::now() < until; ++round) {
    host.service().Uninit();
    host.Init();
  }
  done = true;
  for (std::thread& thread : answering) thread.join();
  EXPECT_TRUE(host.impl().isInited());
}

// A callback that Heartbeat runs off the service's queue takes the service
// down while a frame for a peer still waits to be sent: the Uninit takes
// effect when that Heartbeat returns, and nothing reaches the host after.
TEST(ServiceLifecycleTest, UninitFromAQueuedCallbackEndsTheHeartbeatsWorkForTheHost) {
  testing::DestroyingApp<testing::RecordingJexoAppService, IService> app;
  testing::InMemorySecretStore secrets;
  Service service;
  service.Init(&app, &secrets);
  ASSERT_TRUE(service.isInited());
  service.Heartbeat();  // its summary line; the next one is ten seconds away

  const auto worker = Context::NewWorkerThreadContext(Context::JB_SERVICE);
  client::UpdateDeviceKeyRPCRequest request;
  request.set_uid("alice");
  (void)service.ensureAndGetIPC(Context::NewMainThreadContext(Context::JB_SERVICE), 7)
      ->Client()
      .Call<RpcType::UpdateDeviceKey, client::UpdateDeviceKeyRPCRequest,
            client::UpdateDeviceKeyRPCResponse>(worker, request, std::chrono::seconds(10));
  service.GetManager()->EmplaceTask<OnJexobaseLogTask>(worker, "queued line", LogLevel_Info);
  app.object = &service;
  app.destroy = [&](IService* doomed) { doomed->Uninit(); };
  service.Heartbeat();
  EXPECT_EQ(app.object, nullptr) << "the queued line did not come";
  EXPECT_FALSE(service.isInited());
  const std::size_t calls_at_uninit = app.log().All().size();
  service.Heartbeat();
  EXPECT_EQ(app.log().All().size(), calls_at_uninit) << "the host was called after Uninit";
}

TEST(ServiceFactoryTest, DestroyJbServiceRunsUninitAndIgnoresNull) {
  DestroyJbService(nullptr);
  ServiceTestHost host;
  IService* service = CreateJbService();
  ASSERT_NE(service, nullptr);
  service->Init(&host.app(), &host.secrets());
  DestroyJbService(service);
  EXPECT_THAT(host.HostLines("Service", "Uninit"), Contains("D Uninit end.").Times(1));
}

TEST(ServiceFactoryTest, HostFindsTheThreeFactoriesInTheSharedLibrary) {
  void* lib = dlopen(testing::SharedLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Create = IService* (*)();
  using CreateShared = std::shared_ptr<IService> (*)();
  using Destroy = void (*)(IService*);
  auto create = reinterpret_cast<Create>(dlsym(lib, "_ZN8jexobase15CreateJbServiceEv"));
  auto create_shared =
      reinterpret_cast<CreateShared>(dlsym(lib, "_ZN8jexobase21CreateJbServiceSharedEv"));
  auto destroy =
      reinterpret_cast<Destroy>(dlsym(lib, "_ZN8jexobase16DestroyJbServiceEPNS_8IServiceE"));
  ASSERT_NE(create, nullptr);
  ASSERT_NE(create_shared, nullptr);
  ASSERT_NE(destroy, nullptr);
  {
    ServiceTestHost host;
    // The library loaded here counts its public calls in its own copy.
    host.app().log().RequirePublicCall(false);
    IService* raw = create();
    ASSERT_NE(raw, nullptr);
    raw->Init(&host.app(), &host.secrets());
    raw->Heartbeat();
    destroy(raw);
    destroy(nullptr);
    EXPECT_THAT(host.HostLines("Service", "Uninit"), Contains("D Uninit end."));
  }
  EXPECT_NE(create_shared(), nullptr);
  dlclose(lib);
}

// From inside a line the host's loop hands it, the host takes the service down,
// brings it up again and signs in: the Uninit and the Init take effect once
// that call has returned, and the sign-in asked after them is answered
// (carried out on the service that is up again, or refused), never dropped
// unheard.
TEST(ServiceUninitInitAndSignInFromACallbackTest, TheSignInIsAnswered) {
  ServiceTestHost host;
  ASSERT_TRUE(host.InitAndSignIn());
  const std::size_t answers = host.app().InitAnswers().size();
  bool asked = false;
  host.app().log().ReenterAt("OnJexobaseLog", [&] {
    host.service().Uninit();
    host.Init();
    host.SignIn();
    asked = true;
  });
  host.service().GetIdentityAndDevices("req-1");
  ASSERT_TRUE(host.PumpUntil([&] { return asked; })) << "the host was handed no line";
  EXPECT_TRUE(host.PumpUntilAnswers(answers + 1))
      << "the sign-in asked after the Uninit and Init was dropped unanswered";
}

// The host's pump moves the host's clock: work it runs that waits on that
// clock fails the row and is ended, rather than hanging it.
TEST(ServiceTestHostTest, WorkWaitingOnTheHostsClockFailsTheRowAndEnds) {
  ServiceTestHost host;
  testing::ExpectPumpEndsWorkWaitingOn(host.pump(), host.clock());
}

}  // namespace
}  // namespace jexobase
