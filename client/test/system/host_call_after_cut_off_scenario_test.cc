// A destroy from another host thread that lands just before a host call the
// library is about to make: the first configuration read of an Init or of a
// sign-in, or a web request a worker starts. Once the destroy has returned
// the host may free its app, so it hears nothing more of the object: the
// call is not made (the tests run under ASan, and nothing hangs).

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/i_jxmail.h"
#include "api/i_voicemail.h"
#include "support/before_host_call.h"
#include "support/call_log.h"
#include "support/fake_key_server.h"
#include "support/jexobase_test_host.h"
#include "support/phone_test_host.h"
#include "support/patience.h"
#include "support/recording_jxmail_app.h"
#include "support/recording_voicemail_app.h"
#include "support/service_test_host.h"

namespace jexobase::testing {
namespace {

// How long a worker held at its host call waits for the destroy to land
// before it goes on (a bound, so that a fault shows as a failure, not a hang).
constexpr auto kLandingBound = kPatience;

// The host's calls recorded after `mark`, by name.
std::vector<std::string> CallsSince(const CallLog& log, std::size_t mark) {
  std::vector<std::string> names;
  const auto all = log.All();
  for (std::size_t i = mark; i < all.size(); ++i) names.push_back(all[i].op);
  return names;
}

// One entry object behind its host, with what the table needs of it.
struct Subject {
  // The host app's record of the object's callbacks.
  std::function<CallLog&()> log;
  // The host's public call whose host call the destroy lands before.
  std::function<void()> call;
  // The host's destroy (or last release) of the object, from any thread.
  std::function<void()> destroy;
  // The host's main loop: one Heartbeat of the object, while it lives.
  std::function<void()> heartbeat;
};

enum class Read { kInitConfig, kSignInConfig, kWorkerWebRequest };

struct Row {
  const char* name;
  Read read;
  std::function<Subject(std::shared_ptr<void>& keep)> make;
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

// The facade or the service behind its test host; the heartbeat reaches
// the object while it lives.
template <typename Host, typename Object, Object& (Host::*Of)()>
Subject HostSubject(std::shared_ptr<void>& keep, Read read) {
  auto host = std::make_shared<Host>();
  keep = host;
  if (read != Read::kInitConfig) host->Init();
  Object* object = &((*host).*Of)();
  return {[host]() -> CallLog& { return host->app().log(); },
          [host, read] {
            if (read == Read::kInitConfig) {
              host->Init();
            } else {
              host->SignIn();
            }
          },
          [host] { host->Drop(); }, [object] { object->Heartbeat(); }};
}

Subject FacadeSubject(std::shared_ptr<void>& keep, Read read) {
  return HostSubject<JexobaseTestHost, IJexobase, &JexobaseTestHost::jexobase>(keep, read);
}

Subject ServiceSubject(std::shared_ptr<void>& keep, Read read) {
  return HostSubject<ServiceTestHost, IService, &ServiceTestHost::service>(keep, read);
}

struct PhoneRig {
  FakeKeyServer server;
  PhoneTestHost host{server, UserID("phone-user"), "phone-hw"};
};

Subject PhoneSubject(std::shared_ptr<void>& keep, Read /*read*/) {
  auto rig = std::make_shared<PhoneRig>();
  keep = rig;
  rig->host.Init();
  IJexoPhone* phone = &rig->host.phone();
  return {[rig]() -> CallLog& { return rig->host.app().log(); }, [rig] { rig->host.SignIn(); },
          [rig] { rig->host.Drop(); }, [phone] { phone->Heartbeat(); }};
}

// An e-mail or voicemail object of a signed-in service, made but not yet
// initialised; its Init reads the host's configuration first.
template <typename Interface, typename App>
struct MailRig {
  ServiceTestHost host;
  App app;
  std::shared_ptr<Interface> object;
};

template <typename Interface, typename App>
Subject MailSubject(std::shared_ptr<void>& keep,
                    std::function<std::shared_ptr<Interface>(IService&)> create,
                    std::function<void(Interface&, MailRig<Interface, App>&)> init) {
  auto rig = std::make_shared<MailRig<Interface, App>>();
  keep = rig;
  EXPECT_TRUE(rig->host.InitAndSignIn());
  rig->object = create(rig->host.service());
  Interface* object = rig->object.get();
  return {[rig]() -> CallLog& { return rig->app.log(); },
          [rig, object, init] { init(*object, *rig); }, [rig] { rig->object.reset(); },
          [rig] { rig->host.service().Heartbeat(); }};
}

Subject EmailSubject(std::shared_ptr<void>& keep, Read /*read*/) {
  using Rig = MailRig<jxmail::IJxmail, RecordingJxmailApp>;
  return MailSubject<jxmail::IJxmail, RecordingJxmailApp>(
      keep, [](IService& service) { return service.CreateJxmailShared(); },
      [](jxmail::IJxmail& object, Rig& rig) { object.Init(&rig.app, &rig.host.secrets()); });
}

Subject VoicemailSubject(std::shared_ptr<void>& keep, Read /*read*/) {
  using Rig = MailRig<voicemail::IVoicemail, RecordingVoicemailApp>;
  return MailSubject<voicemail::IVoicemail, RecordingVoicemailApp>(
      keep, [](IService& service) { return service.CreateVoicemailShared(); },
      [](voicemail::IVoicemail& object, Rig& rig) { (void)object.Init(&rig.app); });
}

template <Subject (*Make)(std::shared_ptr<void>&, Read)>
Row MakeRow(const char* name, Read read) {
  return {name, read, [read](std::shared_ptr<void>& keep) { return Make(keep, read); }};
}

std::vector<Row> AllRows() {
  return {
      MakeRow<FacadeSubject>("Facade_InitConfig", Read::kInitConfig),
      MakeRow<ServiceSubject>("Service_InitConfig", Read::kInitConfig),
      MakeRow<EmailSubject>("Email_InitConfig", Read::kInitConfig),
      MakeRow<VoicemailSubject>("Voicemail_InitConfig", Read::kInitConfig),
      MakeRow<ServiceSubject>("Service_SignInConfig", Read::kSignInConfig),
      MakeRow<FacadeSubject>("Facade_WorkerWebRequest", Read::kWorkerWebRequest),
      MakeRow<ServiceSubject>("Service_WorkerWebRequest", Read::kWorkerWebRequest),
      MakeRow<PhoneSubject>("Phone_WorkerWebRequest", Read::kWorkerWebRequest),
  };
}

class HostCallAfterCutOffTest : public ::testing::TestWithParam<Row> {};

TEST_P(HostCallAfterCutOffTest, TheHostHearsNothingOnceTheDestroyHasReturned) {
  const Row& row = GetParam();
  std::shared_ptr<void> keep;
  Subject subject = row.make(keep);
  CallLog& log = subject.log();
  std::optional<std::size_t> mark;
  const auto destroy_on_another_thread = [&] {
    OnAnotherThread(subject.destroy);
    mark = log.All().size();
  };

  if (row.read != Read::kWorkerWebRequest) {
    // The configuration read is the call's first host call through its
    // gate on this thread, or, for a sign-in, the first after its trace
    // line; the destroy lands there, while the call holds the object.
    std::function<bool()> when;
    if (row.read == Read::kSignInConfig) {
      when = [&log] {
        for (const auto& call : log.Calls("OnJexobaseLog")) {
          if (call.As<LogLine>().line.find("keyserver:") != std::string::npos) return true;
        }
        return false;
      };
    }
    const BeforeHostCall landing(BeforeHostCall::Thread::kThisOne, when, destroy_on_another_thread);
    subject.call();
    ASSERT_TRUE(landing.Landed());
  } else {
    // A worker of the sign-in is held just before it sends a web request;
    // the destroy comes from another thread while the host's main thread is
    // in a second sign-in (just before its first host call), so that it
    // returns without taking the object down, and the worker goes on only
    // once it has returned. What the worker reaches outlives the test.
    auto at_request = std::make_shared<std::promise<void>>();
    auto destroyed = std::make_shared<std::promise<void>>();
    const std::shared_future<void> go = destroyed->get_future().share();
    const BeforeHostCall held_worker(BeforeHostCall::Thread::kAnother, nullptr, [at_request, go] {
      at_request->set_value();
      go.wait_for(kLandingBound);
    });
    // Lets the worker go whatever the test finds.
    const std::shared_ptr<void> release(nullptr, [destroyed, go](void*) {
      if (go.wait_for(std::chrono::seconds(0)) != std::future_status::ready) destroyed->set_value();
    });
    subject.call();
    // The sign-in's first reads are tasks the host's main loop runs.
    std::future<void> arrived = at_request->get_future();
    const auto give_up = std::chrono::steady_clock::now() + kLandingBound;
    while (arrived.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < give_up) {
      subject.heartbeat();
    }
    ASSERT_EQ(arrived.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const BeforeHostCall on_main(BeforeHostCall::Thread::kThisOne, nullptr, [&] {
      destroy_on_another_thread();
      destroyed->set_value();
    });
    subject.call();
    ASSERT_TRUE(on_main.Landed());
  }
  ASSERT_TRUE(mark.has_value());
  // The object is freed by now (the outermost call has returned).
  EXPECT_EQ(CallsSince(log, *mark), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EveryObjectAndHostCall, HostCallAfterCutOffTest,
                         ::testing::ValuesIn(AllRows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace jexobase::testing
