/*
 * Runs a service in the test process among a fake app, web service, key server and clock, and
 * plays the host's main loop for it. Web requests pass through the app to web_, whose handler asks
 * the key server; the answers wait there until Step delivers them and then calls the service's
 * Heartbeat. A test starts a call and pumps Step until the app has recorded the callback. current_
 * is the service that Step drives and answering_ the one that web answers reach, which is why
 * teardown handles them separately.
 */
#include "support/service_test_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "api/create_jb_service.h"
#include "api/jexo_app_config_str_typ.h"
#include "core/forwarding_logger.h"
#include "devicekeys/device_key_provider.h"
#include "runtime/global_context.h"
#include "service/service.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user_sigchain_state.h"
#include "support/for_object.h"
#include "support/freed_secret_watch.h"
#include "support/logged_messages.h"
#include "transport/curly_http_request.h"
#include "util/build_switches.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

ServiceTestHost::ServiceTestHost()
    : was_testing_(getIsTesting()),
      service_(CreateJbServiceShared()),
      current_(service_.get()),
      answering_(service_.get()),
      pump_([this] { Step(); }, {&clock_}) {
  setIsTesting(true);
  app_.SetConfigStr(JexoAppConfigStrTyp::CACHE_DIR, dir_.str());
  server_.StoreChains();
  // Answers come from the host's main loop (Step), as a real host's do.
  web_.SetDelivery(FakeWebService::Delivery::kHostLoop);
  web_.SetHTTPHandler(server_.AsHandler(&web_));
  web_.Bind([this](const std::string& answer) {
    // Loaded once, so that the null check and the call see the same pointer even if Drop clears it
    // in between. Once it is null, answers are discarded.
    if (IService* const service = answering_.load()) service->WebServiceResponse(answer);
  });
  app_.ForwardWebRequests(&web_);
  app_.log().RequirePublicCall();
}

// The delegated constructor has already wired up the host's own server, store and directory, and
// this body replaces them. That is still in time, since the service gets its secret store in Init.
// The server and the store are kept by address and must outlive this host.
ServiceTestHost::ServiceTestHost(FakeKeyServer& server, InMemorySecretStore& secrets,
                                 const std::string& cache_dir)
    : ServiceTestHost() {
  secret_store_ = &secrets;
  cache_dir_ = cache_dir;
  app_.SetConfigStr(JexoAppConfigStrTyp::CACHE_DIR, cache_dir_);
  key_server_ = &server;
  web_.SetHTTPHandler(key_server_->AsHandler(&web_));
}

ServiceTestHost::~ServiceTestHost() {
  // Library threads answer through service_ until Uninit has joined them;
  // reset clears the member before the service's destructor runs.
  if (service_) {
    // current_ stays set until Uninit returns, so a Step made meanwhile still delivers answers and
    // beats the service. After Drop service_ is null and this whole block is skipped.
    service_->Uninit();
    current_ = nullptr;
    service_.reset();
  }
  app_.ForwardWebRequests(nullptr);
  web_.Stop();
  setIsTesting(was_testing_);
}

void ServiceTestHost::Init() { service_->Init(&app_, secret_store_); }

// Answers go in before the Heartbeat, so that tasks they queue can run in the same turn. Once
// current_ is cleared a turn does nothing, and web answers stay undelivered.
void ServiceTestHost::Step() {
  IService* const service = current_.load();
  if (service == nullptr) return;
  web_.DeliverPending();
  service->Heartbeat();
}

void ServiceTestHost::UseKeyServerOf(ServiceTestHost& other) {
  key_server_ = &other.server();
  web_.SetHTTPHandler(key_server_->AsHandler(&web_));
}

// key_server_ does not change, so SignIn goes on naming that server's address. A later
// UseKeyServerOf installs a new handler, and `other` is then no longer served.
void ServiceTestHost::AlsoServe(FakeKeyServer& other) {
  web_.SetHTTPHandler(key_server_->AsHandlerBeside(other, &web_));
}

void ServiceTestHost::Drop() {
  // Cleared first, so that Step no longer drives a service being destroyed. answering_ is cleared
  // after the reset, so an answer handed over while the destructor runs still reaches the service.
  current_ = nullptr;
  service_.reset();
  answering_ = nullptr;
}

void ServiceTestHost::UseManualClock() {
  // Uninit's waits too then last exactly as far as the row moves clock().
  impl().SetClock(&clock_);
  // Both of the service's clocks read the same ManualClock, so one advance moves them together.
  impl().SetSteadyClock(&clock_);
}

InitUserPersistentAuthOptions ServiceTestHost::Options() {
  InitUserPersistentAuthOptions options;
  options.device_name = kDeviceName;
  return options;
}

void ServiceTestHost::SignIn(const UserID& uid, const InitUserPersistentAuthOptions& options,
                             const std::string& access_token) {
  // Registered before the library receives the token, so that the watch already knows it when the
  // first copy is made.
  testing_util::WatchSecret(testing_util::SecretKind::kAccessToken, access_token);
  service_->InitUserPersistentAuth(uid, kHardwareID, access_token, key_server_->Address(), options);
}

bool ServiceTestHost::InitAndSignIn() {
  Init();
  // Answers recorded earlier must not count as this sign-in's: with two already there, the pump
  // waits for a third. The count is taken before SignIn so that an answer arriving at once is not
  // missed.
  const std::size_t before = app_.InitAnswers().size();
  SignIn();
  if (!PumpUntilAnswers(before + 1)) return false;
  return app_.InitAnswers().back().success;
}

bool ServiceTestHost::PumpUntilAnswers(std::size_t count) {
  return PumpUntil([&] { return app_.InitAnswers().size() >= count; });
}

bool ServiceTestHost::PumpUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds limit) {
  return pump_.PumpUntil(done, limit);
}

RecordedCall ServiceTestHost::Answer(const std::string& callback,
                                     const std::function<void()>& start,
                                     const PumpUntilFn& pump_until) {
  const std::size_t before = app_.log().Count(callback);
  start();
  const auto answered = [&] { return app_.log().Count(callback) > before; };
  EXPECT_TRUE(pump_until ? pump_until(answered) : PumpUntil(answered)) << "no " << callback;
  return app_.log().Last(callback).value_or(
      RecordedCall{callback, {}, ErrorDesc(-1, "no answer"), {}});
}

void ServiceTestHost::RecordLines() {
  auto logger = std::make_unique<ForwardingLogger>();
  logger->Install(lines_);
  impl().setLogger(std::move(logger));
}

std::vector<std::string> ServiceTestHost::Lines(const std::string& component,
                                                const std::string& function) const {
  return LoggedLevelsAndMessages(*lines_, component, function);
}

std::vector<std::string> ServiceTestHost::HostLines(const std::string& component,
                                                    const std::string& function) const {
  // The app's lines are replayed into a RecordingLogger so that the parser used by Lines can read
  // them too.
  RecordingLogger host_lines;
  for (const LogLine& line : app_.Logs()) host_lines.Log(nullptr, line.line, line.level);
  return LoggedLevelsAndMessages(host_lines, component, function);
}

// The cast is unchecked and relies on CreateJbServiceShared having made a Service. It also needs
// service_ to be set, so nothing that goes through here may be called after Drop.
Service& ServiceTestHost::impl() { return static_cast<Service&>(*service_); }

std::shared_ptr<Context> ServiceTestHost::WorkerCtx() {
  return ForObject(impl().lifecycle(), [this] {
    return impl().GetDeviceKeyProvider()->WorkerCtx(Context::JB_SERVICE);
  });
}

void ServiceTestHost::WatchSignedInSecrets(const UserID& uid) {
  // The host's own reads and copies are not the library's.
  const testing_util::HostSide host;
  const std::optional<DeviceKey> key = impl().GetDeviceKeyProvider()->GetDeviceKeyAllowNone();
  if (key) {
    // The serialised key ends with its signing seed and its X25519 private
    // key, as the device's secret store keeps them.
    std::vector<std::uint8_t> bytes = key->Serialize();
    // Each view covers 32 bytes, so at(40) is bytes 40 to 71. The views point into `bytes`, so
    // both secrets must be registered before the fill below zeroes it.
    const auto at = [&](std::size_t from) {
      return std::string_view(reinterpret_cast<const char*>(bytes.data()) + from, 32);
    };
    testing_util::WatchSecret(testing_util::SecretKind::kDeviceKey, at(40));
    testing_util::WatchSecret(testing_util::SecretKind::kDeviceKey, at(bytes.size() - 32));
    std::fill(bytes.begin(), bytes.end(), 0);
  }
  // A sign-in that failed to open the database has no record to read.
  if (impl().GetGCtx() == nullptr || !impl().GetGCtx()->HasDBConn()) return;
  // Read from the user's stored record, as the library keeps it, so that
  // nothing is fetched or stored on the host's account.
  const SigchainStorage storage(impl().GetGCtx());
  raradiver::v1::UserID id;
  id.set_uid(uid);
  user_sigchain::State state(id, true);
  if (!storage.FetchUser(impl().mainThreadCtx(), uid, &state)) return;
  // Each stored generation has its own seed and all are watched, not just the newest: generations
  // 1 to 3 give three watched secrets.
  for (const auto& [generation, puk] : state.GetState().puk_secrets())
    testing_util::WatchSecret(testing_util::SecretKind::kPerUserKeySeed, puk.seed());
}

}  // namespace jexobase::testing
