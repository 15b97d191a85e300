/*
 * Wires one facade to fake host services and drives it from the test's thread. Sign-in requests go
 * through the app to the fake web service and the key server behind it, and answers return through
 * current_, the atomic pointer to the facade in place. Restart and Drop exchange only the facade,
 * so what the stores and the server hold carries over to the next one, which needs Init again.
 */
#include "support/jexobase_test_host.h"

#include <utility>

#include "api/create_jexobase.h"
#include "core/clock.h"
#include "core/forwarding_logger.h"
#include "facade/jexobase.h"
#include "support/freed_secret_watch.h"
#include "support/logged_messages.h"
#include "util/build_switches.h"

namespace jexobase::testing {

JexobaseTestHost::JexobaseTestHost() : JexobaseTestHost(nullptr, kHardwareID) {}

JexobaseTestHost::JexobaseTestHost(FakeKeyServer& server, std::string hardware_id)
    : JexobaseTestHost(&server, std::move(hardware_id)) {}

JexobaseTestHost::JexobaseTestHost(FakeKeyServer& server, std::string hardware_id,
                                   InMemorySecretStore& secrets)
    : JexobaseTestHost(&server, std::move(hardware_id)) {
  // Set after the delegated constructor has finished, which is early enough: the store is first
  // handed to the facade in Init.
  secret_store_ = &secrets;
}

// The initialisers depend on member order: own_server_ precedes the reference that may bind to it,
// and clock_ precedes jexobase_, because makeFacade passes the clock's address to the facade.
JexobaseTestHost::JexobaseTestHost(FakeKeyServer* shared_server, std::string hardware_id)
    : was_testing_(getIsTesting()),
      own_server_(shared_server == nullptr ? std::make_unique<FakeKeyServer>() : nullptr),
      server_(shared_server == nullptr ? *own_server_ : *shared_server),
      hardware_id_(std::move(hardware_id)),
      jexobase_(makeFacade()),
      pump_([this] { Turn(); }, {&clock_}) {
  setIsTesting(true);
  web_.SetDelivery(FakeWebService::Delivery::kInCall);
  web_.SetHTTPHandler(server_.AsHandler(&web_));
  current_ = jexobase_.get();
  web_.Bind([this](const std::string& answer) {
    // Loaded once, so the check and the call see the same pointer. An answer that comes when no
    // facade is in place is dropped.
    if (IJexobase* const facade = current_.load()) facade->WebServiceResponse(answer);
  });
  app_.ForwardWebRequests(&web_);
  app_.log().RequirePublicCall();
}

JexobaseTestHost::~JexobaseTestHost() {
  // Goes first, while requests can still be answered, since Uninit waits for library threads.
  release();
  app_.ForwardWebRequests(nullptr);
  web_.Stop();
  setIsTesting(was_testing_);
}

bool JexobaseTestHost::Init() { return jexobase_->Init(&app_, secret_store_, &memory_); }

void JexobaseTestHost::AnswerOnMainLoop() { web_.SetDelivery(FakeWebService::Delivery::kHostLoop); }

void JexobaseTestHost::Turn() {
  IJexobase* const facade = current_.load();
  if (facade == nullptr) return;
  web_.DeliverPending();
  facade->Heartbeat();
}

void JexobaseTestHost::Restart() {
  // The old facade is down before the new one is made, so two never work on the same stores at
  // once.
  release();
  (void)replace(makeFacade());
}

// The returned pointer is a temporary, so the host's reference ends with this statement, after
// current_ has been cleared.
void JexobaseTestHost::Drop() { (void)replace(nullptr); }

void JexobaseTestHost::release() {
  if (!jexobase_) return;
  // Library threads answer through the facade until Uninit has joined
  // them; it is taken out of place before its destructor runs.
  jexobase_->Uninit();
  (void)replace(nullptr);
}

std::shared_ptr<IJexobase> JexobaseTestHost::makeFacade() {
  std::shared_ptr<IJexobase> made = CreateJexobaseShared();
  // In place of the system's clock; a row that put the library's own clock
  // on a test's (ScopedSystemClock) keeps its users there.
  if (IsTheSystemsClock(g_systemClock)) static_cast<Jexobase&>(*made).SetUsersClock(&clock_);
  return made;
}

std::shared_ptr<IJexobase> JexobaseTestHost::replace(std::shared_ptr<IJexobase> next) {
  // current_ changes first, so that by the time the old facade can be destroyed, new turns and
  // answers no longer find it.
  current_ = next.get();
  return std::exchange(jexobase_, std::move(next));
}

void JexobaseTestHost::SignIn(const UserID& uid, const InitUserPersistentAuthOptions& options,
                              const std::string& access_token) {
  testing_util::WatchSecret(testing_util::SecretKind::kAccessToken, access_token);
  jexobase_->InitUserPersistentAuth(uid, hardware_id_, access_token, server_.Address(), options);
}

bool JexobaseTestHost::InitAndSignIn() {
  if (!Init()) return false;
  // Counted before signing in, so that earlier answers do not pass for this one: with 2 already
  // there, it waits for a third and reads its result.
  const std::size_t before = app_.InitAnswers().size();
  SignIn();
  if (!PumpUntilAnswers(before + 1)) return false;
  return app_.InitAnswers().back().success;
}

bool JexobaseTestHost::PumpUntilAnswers(std::size_t count) {
  return pump_.PumpUntil([&] { return app_.InitAnswers().size() >= count; });
}

std::size_t JexobaseTestHost::LogCount(const std::string& text) const {
  // Counts lines, not occurrences: a line that contains the text twice adds one.
  std::size_t count = 0;
  for (const LogLine& line : app_.Logs()) {
    if (line.line.find(text) != std::string::npos) ++count;
  }
  return count;
}

void JexobaseTestHost::RecordLines() {
  auto logger = std::make_unique<ForwardingLogger>();
  // The recorder belongs to the host, so its lines survive a Restart. The new facade does not get
  // this logger until RecordLines is called again.
  logger->Install(lines_);
  facade().setLogger(std::move(logger));
}

std::vector<std::string> JexobaseTestHost::Lines(const std::string& component,
                                                 const std::string& function) const {
  return LoggedLevelsAndMessages(*lines_, component, function);
}

std::vector<std::string> JexobaseTestHost::HostLines(const std::string& component,
                                                     const std::string& function) const {
  // Replays the host's lines into a recorder, so that they are filtered by the same function as
  // those in Lines.
  RecordingLogger host_lines;
  for (const LogLine& line : app_.Logs()) host_lines.Log(nullptr, line.line, line.level);
  return LoggedLevelsAndMessages(host_lines, component, function);
}

// The cast is unchecked and relies on CreateJexobaseShared making a Jexobase. It needs a facade in
// place, so not between Drop and Restart.
Jexobase& JexobaseTestHost::facade() { return static_cast<Jexobase&>(*jexobase_); }

}  // namespace jexobase::testing
