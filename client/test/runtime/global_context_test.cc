/*
 * Checks how a GlobalContext stores plain values, owns and replaces its services, runs logout
 * handlers, shuts down and opens its database. Most tests share a fixture whose logger and service
 * doubles write into one call log, so the order of shutdowns, destructions and log lines can be
 * read from one list. A typical test installs services, clears that log, triggers one step and
 * compares what was recorded. The log has to outlive the contexts that use it, because the
 * destructors of owned services still write to it. The remaining tests build their own contexts to
 * look at defaults, map keys and the wiring between client and manager.
 */
#include "runtime/global_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/client_exception.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/internal_error.h"
#include "core/log_level.h"
#include "core/logger.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/global_context_with_device_key.h"
#include "devicekeys/i_device_key_poster.h"
#include "instrumenters/performance_instrumenter.h"
#include "raradiver/i_raradiver_client.h"
#include "runtime/contextified.h"
#include "runtime/db/conn.h"
#include "runtime/db/row.h"
#include "runtime/db/user_db.h"
#include "runtime/db_test_support.h"
#include "runtime/manager.h"
#include "runtime/secret_store_tasks.h"
#include "runtime/test_manager.h"
#include "sigchain/i_sigchain_inbox_storage.h"
#include "sigchain/i_user_loader.h"
#include "sigchain/sigchain_inbox.h"
#include "support/call_log.h"
#include "support/in_memory_secret_store.h"
#include "support/internal_error_matchers.h"
#include "support/mock_raradiver_client.h"
#include "support/mock_server_keys.h"
#include "support/recording_inbox_storage.h"
#include "support/recording_jexo_app.h"
#include "support/recording_jexo_app_service.h"
#include "support/stub_device_key_poster.h"
#include "support/stub_idp_manager.h"
#include "support/stub_user_loader.h"
#include "telemetry/telemetry.h"
#include "transport/i_server_keys.h"

namespace jexobase {
namespace {

using testing::CallLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RecordedCall;
using testing::RecordingInboxStorage;
using testing_util::ThrowsInternalError;

// Every line it receives goes into the call log as "log", with the line and
// its level, so that the order of log lines and of other calls can be read
// together.
class CallLogLogger : public ILogger {
 public:
  // The log is borrowed, not owned, so it must live longer than the logger.
  explicit CallLogLogger(CallLog* calls) : calls_(calls) {}
  void Log(const std::shared_ptr<Context>&, const std::string& line,
           const LogLevel& level) override {
    // The line and its level travel as one pair in the payload. LogLines and Events read it back
    // as this same pair type, so the three have to change together.
    calls_->Add(RecordedCall{"log", {}, std::nullopt, std::make_pair(line, level)});
  }

 private:
  CallLog* calls_;
};

// Unlike Events, this keeps lines from every source, including those the telemetry pool writes
// from its own thread. Callers should therefore pick lines by their text and not by position or
// total count.
std::vector<std::pair<std::string, LogLevel>> LogLines(const CallLog& calls) {
  std::vector<std::pair<std::string, LogLevel>> lines;
  for (const auto& call : calls.Calls("log")) {
    lines.push_back(call.As<std::pair<std::string, LogLevel>>());
  }
  return lines;
}

// The operation names in order, with the log lines of the context and of
// the telemetry object by their text. The telemetry pool's own lines come
// from its thread at any moment and are left out.
std::vector<std::string> Events(const CallLog& calls) {
  std::vector<std::string> events;
  for (const auto& call : calls.All()) {
    // Other operations carry different payloads, such as a context or nothing at all, so their
    // payload is left alone and just the name is taken.
    if (call.op != "log") {
      events.push_back(call.op);
      continue;
    }
    const std::string& line = call.As<std::pair<std::string, LogLevel>>().first;
    // Calling rfind with position 0 can match at the very start and nowhere else, which makes it a
    // prefix test: "Telemetry::Stop" gives 0, while "x Telemetry::" gives npos and is dropped.
    if (line.rfind("GlobalContext::", 0) == 0 || line.rfind("Telemetry::", 0) == 0) {
      events.push_back(line);
    }
  }
  return events;
}

// NiceMock keeps calls without an expectation from printing warnings. ON_CALL sets a default
// answer and no expectation, so IsDev may be asked any number of times, or not at all, without
// failing a test.
class FakeRaradiverClient : public ::testing::NiceMock<testing::MockRaradiverClient> {
 public:
  explicit FakeRaradiverClient(bool is_dev) {
    ON_CALL(*this, IsDev()).WillByDefault(::testing::Return(is_dev));
  }
};

// Owned services that record their destruction.
template <typename Interface>
class DyingService : public Interface {
 public:
  DyingService(CallLog* calls, std::string name) : calls_(calls), name_(std::move(name)) {}
  // Runs before the destructor of Interface, so the entry marks the start of the destruction. A
  // service named "Poster1" leaves "~Poster1".
  ~DyingService() override { calls_->Add(RecordedCall{"~" + name_, {}, std::nullopt, {}}); }

 private:
  CallLog* calls_;
  std::string name_;
};

// Shutdown and destruction are both recorded under the loader's name, so two loaders in one log
// can be told apart and their steps put in order.
class RecordingUserLoader : public testing::StubUserLoader {
 public:
  RecordingUserLoader(CallLog* calls, std::string name) : calls_(calls), name_(std::move(name)) {}
  ~RecordingUserLoader() override { calls_->Add(RecordedCall{"~" + name_, {}, std::nullopt, {}}); }

  void Shutdown(const std::shared_ptr<Context>& ctx) override {
    // Recorded before the hook runs, so a hook that throws still leaves its entry. The payload
    // shares ownership of the context, which lets a test inspect it after the call is over.
    calls_->Add(RecordedCall{name_ + "::Shutdown", {}, std::nullopt, ctx});
    if (on_shutdown) on_shutdown();
  }

  // Optional hook for a test: it may call back into the context or throw. Left empty it is
  // skipped, since calling an empty std::function would throw.
  std::function<void()> on_shutdown;

 private:
  CallLog* calls_;
  std::string name_;
};

// The order of the members matters: they are destroyed from the bottom up, so gctx_ goes first
// while the log, the logger and the manager it points to still exist.
class GlobalContextTest : public ::testing::Test {
 protected:
  // The context gets the address of a member and so cannot own the logger; a test may also swap it
  // for null later.
  GlobalContextTest() { gctx_.SetLog(&logger_); }
  // A started telemetry object must be stopped before the context goes.
  ~GlobalContextTest() override {
    // The body of a destructor runs before the members are destroyed, so gctx_ and ctx_ are still
    // whole here. The check comes first because GetTelemetry throws when nothing is installed.
    if (gctx_.HasTelemetry()) gctx_.GetTelemetry()->Stop(ctx_);
  }

  // Installs a started telemetry object; the context needs a manager for it.
  void InstallTelemetry() {
    gctx_.setManager(&manager_);
    // setTelemetry starts the object itself, which leaves a "starting telemetry" line in the log.
    // Tests that count events clear the log after this call.
    gctx_.setTelemetry(ctx_, std::make_unique<Telemetry>(&gctx_));
  }

  // The context owns the loader. The returned pointer is valid until the next setUserLoader or the
  // end of the context, and a second call shuts down and destroys the loader installed before.
  RecordingUserLoader* InstallLoader(const std::string& name = "Loader") {
    auto loader = std::make_unique<RecordingUserLoader>(&calls_, name);
    RecordingUserLoader* raw = loader.get();
    gctx_.setUserLoader(std::move(loader));
    return raw;
  }

  // Ownership is nested: the context owns the inbox and the inbox owns the storage. The returned
  // pointer dies with the inbox, when that is replaced or the context ends.
  RecordingInboxStorage* InstallInbox() {
    auto storage = std::make_unique<RecordingInboxStorage>(&calls_);
    RecordingInboxStorage* raw = storage.get();
    gctx_.setSigchainInbox(std::make_unique<SigchainInbox>(&gctx_, std::move(storage)));
    return raw;
  }

  CallLog calls_;
  CallLogLogger logger_{&calls_};
  testing::RecordingJexoAppService app_;
  testing::InMemorySecretStore store_;
  // Built from the addresses of app_ and store_, so it has to be declared after both.
  Manager manager_{&app_, &store_};
  std::shared_ptr<Context> ctx_ = Context::NewMainThreadContext(Context::JB_SERVICE);
  GlobalContext gctx_;
};

// The questions are asked through the Has, Find and AllowEmpty forms because the plain getters of
// unset services throw instead of returning null.
TEST(GlobalContextNewTest, ANewContextHasOnlyItsClockAndInstrumenter) {
  GlobalContext gctx;
  EXPECT_EQ(gctx.GetClock(), g_systemClock);
  EXPECT_NE(gctx.GetPerfInstrumenter(), nullptr);
  EXPECT_FALSE(gctx.IsInitedAndAuthed());
  EXPECT_NO_THROW(gctx.CheckMinManifestVersion());
  EXPECT_EQ(gctx.GetManifestVersionObsolescence(), jxmail::ManifestVersionObsolescence::OKAY);
  EXPECT_TRUE(gctx.GetUID().empty());
  EXPECT_TRUE(gctx.GetHardwareID().empty());
  EXPECT_TRUE(gctx.GetJBDeviceIDAllowEmpty().empty());
  EXPECT_FALSE(gctx.HasJBDeviceID());
  EXPECT_FALSE(gctx.HasIdpInitOptions());
  EXPECT_FALSE(gctx.HasManager());
  EXPECT_FALSE(gctx.HasLog());
  EXPECT_EQ(gctx.FindJBClient(), nullptr);
  EXPECT_FALSE(gctx.HasServerKeys());
  EXPECT_FALSE(gctx.HasDeviceKeyPoster());
  EXPECT_FALSE(gctx.HasTelemetry());
  EXPECT_FALSE(gctx.HasDBConn());
  EXPECT_FALSE(gctx.HasUserLoader());
  EXPECT_FALSE(gctx.HasSigchainInbox());
  EXPECT_FALSE(gctx.HasIdpManager());
}

TEST(GlobalContextNewTest, GettersOfUnsetServicesNameTheMember) {
  GlobalContext gctx;
  // The constructor fills in the clock and the instrumenter. Both are cleared here so that their
  // getters fail like the others.
  gctx.setClock(nullptr);
  gctx.setPerfInstrumenter(nullptr);
  Contextified component(&gctx);

  struct Case {
    std::string member;
    std::function<void()> get;
  };
  // Each entry pairs a getter with the member its error must name: "manager_" expects the message
  // "GlobalContext: manager_ is a nullptr". A new service with a throwing getter needs an entry
  // here, and a second one if Contextified forwards it.
  const std::vector<Case> cases = {
      {"manager_", [&] { gctx.GetManager(); }},
      {"ja_", [&] { gctx.GetJa(); }},
      {"log_", [&] { gctx.GetLog(); }},
      {"clock_", [&] { gctx.GetClock(); }},
      {"raradiver_client_", [&] { gctx.GetJBClient(); }},
      {"server_keys_", [&] { gctx.GetServerKeys(); }},
      {"instrumenter_", [&] { gctx.GetPerfInstrumenter(); }},
      {"devicekey_poster_", [&] { gctx.GetDeviceKeyPoster(); }},
      {"telemetry_", [&] { gctx.GetTelemetry(); }},
      {"db_conn_", [&] { gctx.GetDBConn(); }},
      {"user_loader_", [&] { gctx.GetUserLoader(); }},
      {"sigchain_inbox_", [&] { gctx.GetSigchainInbox(); }},
      {"idp_manager_", [&] { gctx.GetIdpManager(); }},
      // The forwarders of a component throw the very same errors.
      {"manager_", [&] { component.GetManager(); }},
      {"ja_", [&] { component.GetJa(); }},
      {"clock_", [&] { component.GetClock(); }},
      {"log_", [&] { component.GetLog(); }},
      {"instrumenter_", [&] { component.GetPerfInstrumenter(); }},
      {"user_loader_", [&] { component.GetUserLoader(); }},
      {"db_conn_", [&] { component.GetDBConn(); }},
      {"raradiver_client_", [&] { component.GetJBClient(); }},
      {"server_keys_", [&] { component.GetServerKeys(); }},
      {"devicekey_poster_", [&] { component.GetDeviceKeyPoster(); }},
      {"telemetry_", [&] { component.GetTelemetry(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    EXPECT_THAT(c.get, ThrowsInternalError<InternalError>(
                           1, 70, "GlobalContext: " + c.member + " is a nullptr"));
  }
  // This forwarder answers false for a missing connection, where GetDBConn on the same component
  // throws.
  EXPECT_FALSE(component.HasDBConn());
  // The lock was released on every throw.
  EXPECT_FALSE(gctx.HasManager());
}

TEST(GlobalContextNewTest, AComponentWithoutContextGetsAnErrorNotACrash) {
  // A null context is accepted on construction; the error comes at first use. Its text starts with
  // "Contextified:" and not "GlobalContext:", which tells a component without context from a
  // context without the service.
  Contextified component(nullptr);
  EXPECT_EQ(component.GCtx(), nullptr);
  EXPECT_THAT([&] { component.GetLog(); },
              ThrowsInternalError<InternalError>(1, 70, "Contextified: gctx is a nullptr"));
  GlobalContext gctx;
  // The same component works from here on, so the context is looked up at each use and the earlier
  // failure leaves no trace.
  component.SetGCtx(&gctx);
  EXPECT_EQ(component.GCtx(), &gctx);
  EXPECT_EQ(component.GetClock(), g_systemClock);
}

TEST_F(GlobalContextTest, PlainValuesAreStoredAndReturned) {
  gctx_.setUID(UserID("u1"));
  gctx_.setHardwareID("hw-7");
  EXPECT_EQ(gctx_.GetUID(), UserID("u1"));
  EXPECT_EQ(gctx_.GetHardwareID(), "hw-7");

  // The plain getter treats an empty device id as an error of the caller, while
  // GetJBDeviceIDAllowEmpty returns the empty id.
  EXPECT_THAT([&] { gctx_.GetJBDeviceID(); },
              ThrowsInternalError<ClientException>(
                  1, 71,
                  "GetJBDeviceID: jb_device_id is empty. Is GetJBDeviceID called outside of "
                  "P2 code?"));
  gctx_.setJBDeviceID(JBDeviceID("d1"));
  EXPECT_TRUE(gctx_.HasJBDeviceID());
  EXPECT_EQ(gctx_.GetJBDeviceID(), JBDeviceID("d1"));
  EXPECT_EQ(gctx_.GetJBDeviceIDAllowEmpty(), JBDeviceID("d1"));

  gctx_.setInitUserPersistentAuth();
  EXPECT_TRUE(gctx_.IsInitedAndAuthed());
  gctx_.unsetInitUserPersistentAuth();
  EXPECT_FALSE(gctx_.IsInitedAndAuthed());

  InitUserPersistentAuthOptions options;
  options.device_name = "kitchen";
  options.is_guest_retry = true;
  options.idp_details.login_email = "a@b.example";
  gctx_.setInitAuthOptions(options);
  // The caller's struct is changed after it was handed over. The stored name must still be
  // "kitchen", which proves that the context keeps a copy.
  options.device_name = "changed after the call";
  const InitUserPersistentAuthOptions stored = gctx_.GetInitAuthOptions();
  EXPECT_EQ(stored.device_name, "kitchen");
  EXPECT_TRUE(stored.is_guest_retry);
  EXPECT_EQ(stored.idp_details.login_email, "a@b.example");
  EXPECT_EQ(Contextified(&gctx_).GetInitAuthOptions().device_name, "kitchen");

  // An arbitrary non-null address is enough here, as the test compares pointers and calls nothing
  // through them.
  IJexoAppAdapter* ja = reinterpret_cast<IJexoAppAdapter*>(&options);  // never dereferenced
  gctx_.setJa(ja);
  EXPECT_EQ(gctx_.GetJa(), ja);
}

TEST_F(GlobalContextTest, IdpOptionsCountOnlyWhenAllFourAreSet) {
  using Details = InitUserPersistentAuthOptions::IdpDetails;
  const Details full{"a@b.example", "idp.example", "adn.example", "/snap"};
  struct Case {
    std::string name;
    std::function<void(Details&)> change;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"all set", [](Details&) {}, true},
      {"no login e-mail", [](Details& d) { d.login_email.clear(); }, false},
      {"no domain", [](Details& d) { d.idp_domain.clear(); }, false},
      {"no adn", [](Details& d) { d.adn.clear(); }, false},
      {"no snapshot path", [](Details& d) { d.idp_snapshot_path.clear(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitUserPersistentAuthOptions options;
    options.idp_details = full;
    // Each case starts from a fresh full set and clears at most one field, so every false answer
    // is due to that one field while the other three are still filled.
    c.change(options.idp_details);
    gctx_.setInitAuthOptions(options);
    EXPECT_EQ(gctx_.HasIdpInitOptions(), c.expected);
  }
}

TEST_F(GlobalContextTest, AnObsoleteManifestVersionIsRefused) {
  gctx_.SetManifestVersionObsolescence(jxmail::ManifestVersionObsolescence::OBSOLETE);
  EXPECT_EQ(gctx_.GetManifestVersionObsolescence(), jxmail::ManifestVersionObsolescence::OBSOLETE);
  EXPECT_THAT([&] { gctx_.CheckMinManifestVersion(); },
              ThrowsInternalError<ClientException>(
                  16, 0, "CheckMinManifestVersion: Version too old for account. Update Jexo."));
  // The refusal is not sticky: the check looks at the current value, so going back to OKAY lets it
  // pass again.
  gctx_.SetManifestVersionObsolescence(jxmail::ManifestVersionObsolescence::OKAY);
  EXPECT_NO_THROW(gctx_.CheckMinManifestVersion());
}

TEST(GlobalContextManagerTest, TheClientMayBeReplacedWhileSecretStoreTasksRun) {
  // The client is set on a worker while the main thread writes secrets:
  // each write lands under one of the two names, never anything else.
  testing::RecordingJexoApp app;
  testing::InMemorySecretStore store;
  Manager manager(&app, &store);
  GlobalContext gctx;
  gctx.setManager(&manager);
  auto const dev = std::make_shared<FakeRaradiverClient>(true);
  auto const production = std::make_shared<FakeRaradiverClient>(false);
  constexpr int kSwitches = 200;
  std::thread switcher([&] {
    // Even rounds install the dev client and odd ones the production client. The last round is
    // 199, so the loop ends on production.
    for (int i = 0; i < kSwitches; ++i) gctx.setJBClient(i % 2 == 0 ? dev : production);
  });
  auto const main_ctx = Context::NewMainThreadContext(Context::NONE);
  for (int i = 0; i < kSwitches; ++i) {
    // One task is queued and run per round, so the prefix is decided anew each time. Depending on
    // the client seen at that moment the secret lands under "JDK1" or "dev-JDK1".
    manager.EmplaceTask<SecretStoreSetTask>(Context::NewWorkerThreadContext(Context::NONE), "JDK1",
                                            std::vector<uint8_t>{1});
    manager.ExecuteQueue(main_ctx, false);
  }
  // Joined before the client is set again below; otherwise a late round of the loop could replace
  // it. Destroying a thread that is still joinable would also end the process.
  switcher.join();
  // Adds two booleans, giving 0, 1 or 2. If both names were written the sum is 2, and a store size
  // of 3 would reveal a secret under some third name.
  std::size_t const stored = store.Value("JDK1").has_value() + store.Value("dev-JDK1").has_value();
  EXPECT_EQ(store.size(), stored);
  EXPECT_GE(stored, 1u);

  // With the switching thread gone the outcome is fixed: the dev client is in place, so the next
  // secret must get the "dev-" prefix.
  gctx.setJBClient(dev);
  manager.EmplaceTask<SecretStoreSetTask>(Context::NewWorkerThreadContext(Context::NONE), "JDK2",
                                          std::vector<uint8_t>{2});
  manager.ExecuteQueue(main_ctx, false);
  EXPECT_TRUE(store.Value("dev-JDK2").has_value());
}

TEST(GlobalContextManagerTest, TheManagerLearnsWhetherTheClientIsDevInEitherOrder) {
  testing::RecordingJexoApp app;
  testing::InMemorySecretStore store;
  for (bool is_dev : {true, false}) {
    for (bool manager_first : {true, false}) {
      SCOPED_TRACE(std::string(is_dev ? "dev" : "production") +
                   (manager_first ? ", manager first" : ", client first"));
      TestManager manager(&app, &store);
      // Starts from the opposite of the expected value, so the final check cannot pass unless the
      // context really wrote the flag.
      manager.GetStateRef().is_dev = !is_dev;
      GlobalContext gctx;
      auto client = std::make_shared<FakeRaradiverClient>(is_dev);
      if (manager_first) {
        gctx.setManager(&manager);
        EXPECT_EQ(manager.GetStateRef().is_dev, !is_dev);  // no client yet
        gctx.setJBClient(client);
      } else {
        // In this order no manager is there to be told, so setManager has to pass on what the
        // client already in place answers.
        gctx.setJBClient(client);
        gctx.setManager(&manager);
      }
      EXPECT_EQ(manager.GetStateRef().is_dev, is_dev);
      EXPECT_EQ(gctx.GetManager(), &manager);
      EXPECT_EQ(gctx.GetJBClient(), client);
      EXPECT_EQ(Contextified(&gctx).GetJBClient(), client);

      // Clearing either is no error and tells nobody.
      gctx.setManager(nullptr);
      gctx.setJBClient(nullptr);
      EXPECT_FALSE(gctx.HasManager());
      EXPECT_EQ(gctx.FindJBClient(), nullptr);
    }
  }
}

TEST_F(GlobalContextTest, HandlersRunInIdOrderFromACopy) {
  std::vector<std::string> ran;
  // "b" is registered before "a" on purpose: the expected order below then follows from the ids
  // and not from the order of registration.
  gctx_.RegisterOnLogoutAndDeprovisionHandler("b", [&] {
    ran.push_back("b");
    // Runs from a copy without the lock: changing the handlers is allowed.
    gctx_.DeregisterOnLogoutAndDeprovisionHandler("c");
    gctx_.RegisterOnLogoutAndDeprovisionHandler("a0", [&] { ran.push_back("a0"); });
  });
  gctx_.RegisterOnLogoutAndDeprovisionHandler("a", [&] { ran.push_back("a"); });
  gctx_.RegisterOnLogoutAndDeprovisionHandler("c", [&] { ran.push_back("c"); });

  gctx_.OnLogoutAndDeprovision(ctx_);
  // "b" removed "c" and added "a0" during this walk, yet "c" still ran and "a0" did not. Changes
  // made by a handler take effect at the next walk.
  EXPECT_THAT(ran, ElementsAre("a", "b", "c"));

  ran.clear();
  // "b" has to go before the second walk: it would try to remove "c" again, which is unknown by
  // now and would throw.
  gctx_.DeregisterOnLogoutAndDeprovisionHandler("b");
  gctx_.OnLogoutAndDeprovision(ctx_);
  // A string sorts before any longer string it begins, so "a" comes ahead of "a0".
  EXPECT_THAT(ran, ElementsAre("a", "a0"));
}

TEST_F(GlobalContextTest, DuplicateAndUnknownHandlerIdsAreRefused) {
  std::vector<std::string> ran;
  gctx_.RegisterOnLogoutAndDeprovisionHandler("srv", [&] { ran.push_back("first"); });
  // The refused registration must leave the first handler in place; the walk at the end shows
  // "first" and no "second".
  EXPECT_THAT(
      [&] { gctx_.RegisterOnLogoutAndDeprovisionHandler("srv", [&] { ran.push_back("second"); }); },
      ThrowsInternalError<ClientException>(1, 124,
                                           "RegisterOnLogoutAndDeprovisionHandler: duplicate "
                                           "OnLogoutAndDeprovisionHandler id: srv"));
  EXPECT_THAT(
      [&] { gctx_.DeregisterOnLogoutAndDeprovisionHandler("never"); },
      ThrowsInternalError<ClientException>(1, 176,
                                           "DeregisterOnLogoutAndDeprovisionHandler: unknown "
                                           "OnLogoutAndDeprovisionHandler id: never"));
  gctx_.OnLogoutAndDeprovision(ctx_);
  EXPECT_THAT(ran, ElementsAre("first"));
}

TEST_F(GlobalContextTest, AFailingHandlerEndsTheWalkAndReachesTheCaller) {
  std::vector<std::string> ran;
  gctx_.RegisterOnLogoutAndDeprovisionHandler("1", [&] { ran.push_back("1"); });
  gctx_.RegisterOnLogoutAndDeprovisionHandler("2", [] { throw std::runtime_error("boom"); });
  gctx_.RegisterOnLogoutAndDeprovisionHandler("3", [&] { ran.push_back("3"); });
  // The exception arrives with its own type, not wrapped or logged away. "1" ran before it, and
  // "3" is not reached.
  EXPECT_THROW(gctx_.OnLogoutAndDeprovision(ctx_), std::runtime_error);
  EXPECT_THAT(ran, ElementsAre("1"));

  gctx_.DeregisterOnLogoutAndDeprovisionHandler("2");
  // An empty function is accepted at registration and fails when the walk calls it. The id "2" had
  // to be removed first, as duplicates are refused.
  gctx_.RegisterOnLogoutAndDeprovisionHandler("2", std::function<void()>());
  ran.clear();
  EXPECT_THROW(gctx_.OnLogoutAndDeprovision(ctx_), std::bad_function_call);
  EXPECT_THAT(ran, ElementsAre("1"));
}

TEST_F(GlobalContextTest, ReplacingAnOwnedServiceOnlyDestroysTheOldOne) {
  struct Case {
    std::string name;
    std::function<void(std::string)> install;
    std::function<bool()> has;
  };
  const std::vector<Case> cases = {
      {"ServerKeys",
       [&](std::string n) {
         gctx_.setServerKeys(std::make_unique<DyingService<testing::MockServerKeys>>(&calls_, n));
       },
       [&] { return gctx_.HasServerKeys(); }},
      {"Poster",
       [&](std::string n) {
         gctx_.setDeviceKeyPoster(
             std::make_unique<DyingService<testing::StubDeviceKeyPoster>>(&calls_, n));
       },
       [&] { return gctx_.HasDeviceKeyPoster(); }},
      {"Idp",
       [&](std::string n) {
         gctx_.setIdpManager(std::make_unique<DyingService<testing::StubIdpManager>>(&calls_, n));
       },
       [&] { return gctx_.HasIdpManager(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the log so that each case sees its own entries alone. The second service of a case
    // stays installed until the fixture goes, so its destruction is not part of the comparison.
    calls_.Clear();
    c.install(c.name + "1");
    EXPECT_TRUE(c.has());
    c.install(c.name + "2");
    // For "Poster" this expects "~Poster1" and nothing else: installing the first destroyed
    // nothing, and the second is still alive.
    EXPECT_THAT(calls_.Ops(), ElementsAre("~" + c.name + "1"));
  }

  // An inbox replaced is destroyed with its storage, never shut down.
  calls_.Clear();
  InstallInbox();
  SigchainInbox* second = nullptr;
  {
    // Built by hand because the test needs the address of the inbox, while InstallInbox returns
    // that of the storage.
    auto inbox =
        std::make_unique<SigchainInbox>(&gctx_, std::make_unique<RecordingInboxStorage>(&calls_));
    second = inbox.get();
    gctx_.setSigchainInbox(std::move(inbox));
  }
  EXPECT_EQ(gctx_.GetSigchainInbox(), second);
  // A shutdown would have left "InboxStorage::Shutdown" ahead of this entry.
  EXPECT_THAT(calls_.Ops(), ElementsAre("~InboxStorage"));

  auto instrumenter = std::make_unique<PerformanceInstrumenter>();
  PerformanceInstrumenter* raw = instrumenter.get();
  gctx_.setPerfInstrumenter(std::move(instrumenter));
  EXPECT_EQ(gctx_.GetPerfInstrumenter().get(), raw);
  EXPECT_EQ(Contextified(&gctx_).GetPerfInstrumenter().get(), raw);
}

// A call that got a service a sign-in replaces keeps it, as the host may
// sign in again between two of the call's uses of it.
TEST_F(GlobalContextTest, AServiceHandedOutOutlivesItsReplacementUntilTheCallLetsGo) {
  struct Case {
    std::string name;
    std::function<void()> install;
    // Converting to shared_ptr<void> lets one table hold services of different types. The
    // converted pointer shares the same reference count, so it keeps the service alive like the
    // original.
    std::function<std::shared_ptr<void>()> get;
  };
  const std::vector<Case> cases = {
      {"ServerKeys", [&] { gctx_.setServerKeys(std::make_unique<testing::MockServerKeys>()); },
       [&] { return std::shared_ptr<void>(gctx_.GetServerKeys()); }},
      {"Poster",
       [&] { gctx_.setDeviceKeyPoster(std::make_unique<testing::StubDeviceKeyPoster>()); },
       [&] { return std::shared_ptr<void>(Contextified(&gctx_).GetDeviceKeyPoster()); }},
      {"Idp", [&] { gctx_.setIdpManager(std::make_unique<testing::StubIdpManager>()); },
       [&] { return std::shared_ptr<void>(gctx_.GetIdpManager()); }},
      {"Instrumenter",
       [&] { gctx_.setPerfInstrumenter(std::make_unique<PerformanceInstrumenter>()); },
       [&] { return std::shared_ptr<void>(Contextified(&gctx_).GetPerfInstrumenter()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.install();
    std::shared_ptr<void> held = c.get();
    // Watches the service without keeping it alive, so the count reflects the context and the held
    // pointer alone.
    const std::weak_ptr<void> watch = held;
    c.install();
    EXPECT_FALSE(watch.expired()) << "freed under the call holding it";
    // The old service is still held at this point, so its address cannot have been reused and
    // unequal pointers really mean two different objects.
    EXPECT_NE(c.get(), held) << "the replacement was not installed";
    // Gives up the last reference the test has. If the service survived this, something else would
    // still own it.
    held.reset();
    EXPECT_TRUE(watch.expired()) << "the context still holds the replaced service";
  }
}

TEST_F(GlobalContextTest, AReplacedUserLoaderIsShutDownWithAFreshContextThenDestroyed) {
  RecordingUserLoader* first = InstallLoader("Loader1");
  EXPECT_EQ(gctx_.GetUserLoader(), first);
  // The old loader may call back into the context: the lock is not held.
  first->on_shutdown = [&] { EXPECT_NE(gctx_.GetUserLoader(), nullptr); };
  RecordingUserLoader* second = InstallLoader("Loader2");

  EXPECT_THAT(calls_.Ops(), ElementsAre("Loader1::Shutdown", "~Loader1"));
  // setUserLoader takes no context from its caller, so the old loader is shut down with one made
  // for the purpose, which belongs to neither the main nor a worker thread.
  const auto used = calls_.Calls("Loader1::Shutdown")[0].As<std::shared_ptr<Context>>();
  ASSERT_NE(used, nullptr);
  EXPECT_FALSE(used->IsMainThread());
  EXPECT_FALSE(used->IsWorkerThread());
  EXPECT_EQ(used->GetSrcApp(), Context::NONE);
  EXPECT_EQ(gctx_.GetUserLoader(), second);
  EXPECT_EQ(Contextified(&gctx_).GetUserLoader(), second);

  // A failing shutdown reaches the caller; the new loader is in and the old
  // one gone all the same.
  second->on_shutdown = [] { throw std::runtime_error("loader stuck"); };
  calls_.Clear();
  // Not done through InstallLoader: the exception from setUserLoader would leave that helper
  // before it could return the pointer needed below.
  auto third = std::make_unique<RecordingUserLoader>(&calls_, "Loader3");
  RecordingUserLoader* third_raw = third.get();
  EXPECT_THROW(gctx_.setUserLoader(std::move(third)), std::runtime_error);
  // The new loader is in place although the call threw, so a caller that catches the error must
  // not install it again.
  EXPECT_EQ(gctx_.GetUserLoader(), third_raw);
  EXPECT_THAT(calls_.Ops(), ElementsAre("Loader2::Shutdown", "~Loader2"));
}

TEST_F(GlobalContextTest, ShutdownStopsInboxLoaderAndTelemetryInThatOrder) {
  InstallTelemetry();
  RecordingInboxStorage* storage = InstallInbox();
  RecordingUserLoader* loader = InstallLoader();
  // Components may call back into the context while they shut down.
  storage->on_shutdown = [&] { gctx_.GetLog(); };
  loader->on_shutdown = [&] { gctx_.GetTelemetry(); };
  // Drops the "starting telemetry" line written during the setup, so that the events are those of
  // Shutdown alone.
  calls_.Clear();

  gctx_.Shutdown(ctx_);

  const auto events = Events(calls_);
  // Stops the test on a wrong count, since the lines below index into the list.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "InboxStorage::Shutdown");
  EXPECT_EQ(events[1], "Loader::Shutdown");
  EXPECT_THAT(events[2], HasSubstr("stopping telemetry"));
  // Compares the pointers themselves: Shutdown hands the caller's own context on to the
  // components, unlike the replacement of a loader, which uses a fresh one.
  EXPECT_EQ(calls_.Calls("InboxStorage::Shutdown")[0].As<std::shared_ptr<Context>>(), ctx_);
  EXPECT_EQ(calls_.Calls("Loader::Shutdown")[0].As<std::shared_ptr<Context>>(), ctx_);
  // Nothing is cleared.
  EXPECT_TRUE(gctx_.HasSigchainInbox());
  EXPECT_TRUE(gctx_.HasUserLoader());
  // The telemetry is stopped but still installed, so the fixture's destructor calls Stop on it a
  // second time.
  EXPECT_TRUE(gctx_.HasTelemetry());
}

TEST_F(GlobalContextTest, AFailingComponentIsLoggedAndTheNextStillShutsDown) {
  InstallTelemetry();
  RecordingInboxStorage* storage = InstallInbox();
  RecordingUserLoader* loader = InstallLoader();
  storage->on_shutdown = [] { throw std::runtime_error("inbox broke"); };
  // Throws the project's own error type, where the inbox throws a standard one. The two are worded
  // differently in the log: "internal error during Shutdown" against "error during Shutdown".
  loader->on_shutdown = [] {
    throw InternalError(7, "loader broke", static_cast<InternalErrorExtendedCode>(120));
  };
  calls_.Clear();

  gctx_.Shutdown(ctx_);

  const auto events = Events(calls_);
  // Two failing components give a shutdown entry and an error line each, and the telemetry adds
  // the fifth event.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], "InboxStorage::Shutdown");
  EXPECT_THAT(events[1], HasSubstr("unable to shutdown SigchainInbox: "));
  EXPECT_THAT(events[1], HasSubstr("error during Shutdown: inbox broke"));
  EXPECT_EQ(events[2], "Loader::Shutdown");
  EXPECT_THAT(events[3], HasSubstr("unable to shutdown UserLoader: "));
  EXPECT_THAT(events[3], HasSubstr("internal error during Shutdown: loader broke"));
  EXPECT_THAT(events[4], HasSubstr("stopping telemetry"));
  int error_lines = 0;
  // Events drops the level, so it is read from the full list here. The filter on the text is
  // needed because lines of the telemetry pool may lie in between.
  for (const auto& [line, level] : LogLines(calls_)) {
    if (line.find("unable to shutdown") != std::string::npos) {
      EXPECT_EQ(level, LogLevel_Error);
      ++error_lines;
    }
  }
  // Without this count the loop would also pass if no matching line had been written at all.
  EXPECT_EQ(error_lines, 2);
}

TEST_F(GlobalContextTest, ShutdownWithNothingInstalledDoesNothing) {
  gctx_.Shutdown(ctx_);
  EXPECT_TRUE(calls_.All().empty());
}

TEST_F(GlobalContextTest, WithoutALoggerAFailureEndsShutdown) {
  InstallLoader()->on_shutdown = [] { throw std::runtime_error("loader broke"); };
  InstallTelemetry();
  // Set to null after the installation, so that the logger is missing just when the loader's
  // failure is to be reported.
  gctx_.SetLog(nullptr);
  calls_.Clear();
  // The caller sees the error about the missing logger and not "loader broke": it arises while
  // that failure is being handled and ends the walk.
  EXPECT_THAT([&] { gctx_.Shutdown(ctx_); },
              ThrowsInternalError<InternalError>(1, 70, "GlobalContext: log_ is a nullptr"));
  // The telemetry was not reached.
  EXPECT_THAT(Events(calls_), ElementsAre("Loader::Shutdown"));
}

TEST_F(GlobalContextTest, ReplacingTelemetryStopsTheOldObjectBeforeTheNewOneStarts) {
  InstallTelemetry();
  Telemetry* first = gctx_.GetTelemetry();
  calls_.Clear();

  // Constructed while the first object is still running. Construction alone logs no start; that
  // line comes when setTelemetry takes the object over.
  auto second = std::make_unique<Telemetry>(&gctx_);
  Telemetry* second_raw = second.get();
  gctx_.setTelemetry(ctx_, std::move(second));

  const auto events = Events(calls_);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[0], HasSubstr("stopping telemetry"));
  EXPECT_THAT(events[1], HasSubstr("starting telemetry"));
  EXPECT_NE(second_raw, first);
  EXPECT_EQ(gctx_.GetTelemetry(), second_raw);
  EXPECT_EQ(Contextified(&gctx_).GetTelemetry(), second_raw);

  // Null is refused with the error of an unset getter, and the object installed before stays in
  // place. Telemetry can be replaced this way but not removed.
  EXPECT_THAT([&] { gctx_.setTelemetry(ctx_, nullptr); },
              ThrowsInternalError<InternalError>(1, 70, "GlobalContext: telemetry_ is a nullptr"));
  EXPECT_EQ(gctx_.GetTelemetry(), second_raw);
}

TEST_F(GlobalContextTest, DestroyingAStartedTelemetryEndsTheProcess) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer reports the still-running worker before the process can
  // die as intended; the other builds check the death itself.
  GTEST_SKIP() << "the intended death races a running worker";
#endif
  // In this style the child process runs the test binary afresh up to the death statement, instead
  // of going on from a bare fork, which is unreliable once a process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  gctx_.setManager(&manager_);
  // The block runs in a child process, so the telemetry it starts does not exist in this one and
  // the fixture has nothing to stop. Stop is left out on purpose before the reset; the pattern is
  // matched against the child's error output.
  EXPECT_DEATH(
      {
        auto telemetry = std::make_unique<Telemetry>(&gctx_);
        telemetry->Start(ctx_);
        telemetry.reset();
      },
      // Whichever gets there first: the pool's warning as it is destroyed
      // running, or its worker calling into what is already destroyed.
      "was not joined|pure virtual method called");
}

TEST_F(GlobalContextTest, MembersAreDestroyedInReverseOrderOfDeclaration) {
  {
    // A local context in its own block is used instead of gctx_, so that its destruction is
    // complete before the log is compared.
    GlobalContext gctx;
    gctx.SetLog(&logger_);
    gctx.setServerKeys(
        std::make_unique<DyingService<testing::MockServerKeys>>(&calls_, "ServerKeys"));
    gctx.setDeviceKeyPoster(
        std::make_unique<DyingService<testing::StubDeviceKeyPoster>>(&calls_, "Poster"));
    gctx.setUserLoader(std::make_unique<RecordingUserLoader>(&calls_, "Loader"));
    gctx.setSigchainInbox(
        std::make_unique<SigchainInbox>(&gctx, std::make_unique<RecordingInboxStorage>(&calls_)));
    gctx.setIdpManager(std::make_unique<DyingService<testing::StubIdpManager>>(&calls_, "Idp"));
  }
  // The list holds destructions and no "Loader::Shutdown" or "InboxStorage::Shutdown": destroying
  // a context shuts nothing down, so its owner has to call Shutdown first. Reordering the members
  // of GlobalContext changes this list.
  EXPECT_THAT(calls_.Ops(),
              ElementsAre("~Idp", "~InboxStorage", "~Loader", "~Poster", "~ServerKeys"));
}

TEST(GlobalContextMapKeyTest, TheUserIdAloneIdentifiesAContext) {
  GlobalContext a;
  GlobalContext b;
  a.setUID(UserID("u1"));
  a.setJBDeviceID(JBDeviceID("d1"));
  b.setUID(UserID("u1"));
  b.setJBDeviceID(JBDeviceID("d2"));
  const auto key_a = GlobalContext::GetMapKey(a.GetUID());
  const auto key_b = GlobalContext::GetMapKey(b.GetUID());
  EXPECT_EQ(key_a, key_b);
  // Keys that compare equal must also hash alike, or an unordered_map could file the same user
  // twice.
  EXPECT_EQ(std::hash<GlobalContext::MapKey>{}(key_a), std::hash<GlobalContext::MapKey>{}(key_b));
  EXPECT_NE(key_a, GlobalContext::GetMapKey(UserID("u2")));
  // The trailing space makes another key: ids are compared exactly and not trimmed.
  EXPECT_NE(key_a, GlobalContext::GetMapKey(UserID("u1 ")));
  EXPECT_EQ(key_a.GetUID(), UserID("u1"));

  std::unordered_map<GlobalContext::MapKey, GlobalContext*> contexts;
  contexts.emplace(key_a, &a);
  // emplace inserts nothing when the key is present and reports false. The device ids "d1" and
  // "d2" play no part, so the entry still points to the first context.
  EXPECT_FALSE(contexts.emplace(key_b, &b).second);
  EXPECT_EQ(contexts.at(GlobalContext::GetMapKey(UserID("u1"))), &a);
}

TEST(GlobalContextWithDeviceKeyTest, DefaultPairIsAnEmptyContextAndAProviderWithoutKey) {
  GlobalContextWithDeviceKey pair;
  ASSERT_NE(pair.GetGCtx(), nullptr);
  ASSERT_NE(pair.GetDeviceKeyProvider(), nullptr);
  EXPECT_FALSE(pair.GetDeviceKeyProvider()->HasDeviceKey());
  EXPECT_FALSE(pair.GetGCtx()->HasManager());

  const DeviceKey key = DeviceKey::KeyGen();
  // Both halves are handed over as unique pointers, so the pair owns them from here on.
  GlobalContextWithDeviceKey keyed(std::make_unique<GlobalContext>(),
                                   std::make_unique<DeviceKeyProvider>(key));
  // A worker context from this provider carries its device key. The provider of the default pair
  // has none, and the same call there returns a context without key instead of throwing.
  const auto ctx = keyed.GetDeviceKeyProvider()->WorkerCtxAllowNoDeviceKey(Context::JB_SERVICE);
  EXPECT_TRUE(ctx->IsWorkerThread());
  EXPECT_EQ(ctx->GetSrcApp(), Context::JB_SERVICE);
  ASSERT_TRUE(ctx->HasDeviceKey());
  // Compares the public signing keys, which is enough to show that the context carries this key
  // and not a newly generated one.
  EXPECT_EQ(ctx->GetDeviceKey().PublicSigningKeyHex(), key.PublicSigningKeyHex());
  EXPECT_FALSE(
      pair.GetDeviceKeyProvider()->WorkerCtxAllowNoDeviceKey(Context::NONE)->HasDeviceKey());
}

TEST_F(GlobalContextTest, TheDatabaseIsOpenedForTheUserDeviceAndKeyServer) {
  // ":memory:" makes SQLite keep the database in memory, so no file is created, and no device key
  // provider is given.
  gctx_.setDB(nullptr, ":memory:");
  ASSERT_TRUE(gctx_.HasDBConn());
  EXPECT_NO_THROW(gctx_.GetDBConn()->Exec("SELECT 1;"));
  EXPECT_TRUE(Contextified(&gctx_).HasDBConn());
  gctx_.ClearDBConn();
  EXPECT_FALSE(gctx_.HasDBConn());
  EXPECT_THAT([&] { gctx_.GetDBConn(); },
              ThrowsInternalError<InternalError>(1, 70, "GlobalContext: db_conn_ is a nullptr"));

  testing::TempDir dir;
  const DeviceKeyProvider provider(DeviceKey::KeyGen());
  gctx_.setUID(UserID("u1"));
  gctx_.setJBDeviceID(JBDeviceID("d1"));
  // The values mirror what the context is told, so the path expected below is worked out apart
  // from it. The last one is set anew in each round.
  db::UserDBLocation location{dir.str(), "u1", "d1", true};
  // The round without a client has to come first, since the next one installs a client that stays
  // for the rest of the test.
  for (bool with_production_client : {false, true}) {
    SCOPED_TRACE(with_production_client ? "production client" : "no client");
    if (with_production_client) gctx_.setJBClient(std::make_shared<FakeRaradiverClient>(false));
    // Without a client the database is placed as for the dev key server; a production client
    // switches to the other location.
    location.dev_key_server = !with_production_client;
    gctx_.setDB(&provider, dir.str());
    // Also shows that the two rounds use different files: SQLite would refuse to create t again in
    // a file that already has it.
    gctx_.GetDBConn()->Exec("CREATE TABLE t (x INTEGER);");
    EXPECT_TRUE(std::filesystem::exists(db::UserDBFilepath(location)));
  }

  // Opened again under the same device key, the file keeps what it holds.
  gctx_.setDB(&provider, dir.str());
  // The production client is still set, so this is the file of the second round. The insert works
  // only if the table created there survived the reopening and the file could be read with the
  // same key.
  EXPECT_NO_THROW(gctx_.GetDBConn()->Exec("INSERT INTO t VALUES (1);"));
}

// A read through the connection the context hands out for one statement
// keeps that connection alive: another thread that signs out and opens the
// next connection meanwhile frees nothing the rows still step or scan.
TEST_F(GlobalContextTest, ARowsReadLivesOnWhileAnotherThreadReplacesTheConnection) {
  gctx_.setDB(nullptr, ":memory:");
  gctx_.GetDBConn()->Exec("CREATE TABLE t (x INTEGER)");
  gctx_.GetDBConn()->Exec("INSERT INTO t VALUES (1), (2), (3)");
  // What GetDBConn returns is gone at the end of this statement, so the rows themselves have to
  // keep the connection alive.
  const db::Rows rows = gctx_.GetDBConn()->Query("SELECT x FROM t ORDER BY x");
  const db::Row row = gctx_.GetDBConn()->QueryRow("SELECT x FROM t WHERE x = 2");
  // Steps to the first row before the connection is replaced, so the statement is caught in the
  // middle of its walk.
  ASSERT_EQ(rows.step_row_or_done(), SQLITE_ROW);

  std::thread signs_out([this] {
    gctx_.ClearDBConn();
    // Opens a new, empty database in memory that has no table t. The values read below can
    // therefore come from the old connection alone.
    gctx_.setDB(nullptr, ":memory:");
  });
  // Joined before any further read, so the test is about how long the old connection lives and not
  // about two threads using it at once.
  signs_out.join();

  std::vector<unsigned int> walked;
  // The first row was already stepped to above, so it is scanned before the next step. A loop that
  // stepped first would miss 1 and yield 2, 3.
  do {
    unsigned int x = 0;
    rows.Scan(&x);
    walked.push_back(x);
  } while (rows.step_row_or_done() == SQLITE_ROW);
  EXPECT_EQ(walked, (std::vector<unsigned int>{1, 2, 3}));
  unsigned int found = 0;
  // This row came from a separate query and is read for the first time here, after the
  // replacement, so it too has to hold on to the old connection.
  row.Scan(&found);
  EXPECT_EQ(found, 2u);
}

}  // namespace
}  // namespace jexobase
