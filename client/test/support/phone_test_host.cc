/*
 * Plays the host around a phone object. Web requests go from the app to the fake web service,
 * whose answers are queued under a mutex and handed back to the phone by Step, just before its
 * Heartbeat. The query methods at the end read what the recording app has stored, picking out one
 * call or one text.
 */
#include "support/phone_test_host.h"

#include <utility>

#include "api/create_jexo_phone.h"
#include "core/clock.h"
#include "core/recording_logger.h"
#include "phone/runner.h"
#include "support/freed_secret_watch.h"
#include "support/logged_messages.h"
#include "support/test_server_key.h"
#include "util/build_switches.h"

namespace jexobase::testing {

// The switch's old value is saved before it is turned on. With two hosts, the first saves false
// and the second true, so destroying them in reverse order keeps it on until the first one goes.
PhoneTestHost::PhoneTestHost(FakeKeyServer& server, UserID uid, std::string hardware_id)
    : was_testing_(getIsTesting()),
      server_(server),
      uid_(std::move(uid)),
      hardware_id_(std::move(hardware_id)),
      pump_([this] { Step(); }, {&clock_}) {
  setIsTesting(true);
  makePhone();
  web_.SetDelivery(FakeWebService::Delivery::kInCall);
  web_.SetHTTPHandler(server_.AsHandler(&web_));
  // Answers are made on the requesting library thread; the host's main
  // thread hands them over. The queued copies are the host's.
  web_.Bind([this](const std::string& answer) {
    const testing_util::HostSide host;
    std::lock_guard<std::mutex> lock(answers_mutex_);
    answers_.push_back(answer);
  });
  app_.ForwardWebRequests(&web_);
  app_.log().RequirePublicCall();
}

// Uninit runs while the app and web service are still in place. phone_ is empty here after Drop,
// hence the check, and current_ is cleared before the reset so that a later turn finds no phone.
PhoneTestHost::~PhoneTestHost() {
  if (phone_) phone_->Uninit();
  current_ = nullptr;
  phone_.reset();
  app_.ForwardWebRequests(nullptr);
  web_.Stop();
  setIsTesting(was_testing_);
}

void PhoneTestHost::Init() { phone_->Init(&app_, &secrets_); }

void PhoneTestHost::SignIn(const InitUserPersistentAuthOptions& options) {
  runner().SetServerKeysSettings(TestServerKeysSettings());
  testing_util::WatchSecret(testing_util::SecretKind::kAccessToken, kAccessToken);
  phone_->InitUserPersistentAuth(uid_, hardware_id_, kAccessToken, server_.Address(), options);
}

bool PhoneTestHost::InitAndSignIn() {
  Init();
  // The app keeps earlier answers, so the wait is for one more than before: with 2 recorded, it
  // ends at the third, which back() then reads.
  const std::size_t before = app_.InitAnswers().size();
  SignIn();
  if (!PumpUntilAnswers(before + 1)) return false;
  return app_.InitAnswers().back().success;
}

bool PhoneTestHost::PumpUntilAnswers(std::size_t count) {
  return pump_.PumpUntil([&] { return app_.InitAnswers().size() >= count; });
}

bool PhoneTestHost::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return pump_.PumpUntil(done, limit);
}

void PhoneTestHost::Step() {
  DeliverAnswers();
  if (IJexoPhone* const phone = current_.load()) phone->Heartbeat();
}

void PhoneTestHost::DeliverAnswers() {
  std::vector<std::string> answers;
  {
    std::lock_guard<std::mutex> lock(answers_mutex_);
    // The swap empties the queue in one go; answers that arrive during the handover wait for the
    // next call.
    answers.swap(answers_);
  }
  // Outside the lock: an answer may wake a worker that sends again at once.
  for (const std::string& answer : answers) {
    // Read again for each answer, so that once the phone is dropped the remaining answers are
    // discarded.
    if (IJexoPhone* const phone = current_.load()) phone->WebServiceResponse(answer);
  }
}

void PhoneTestHost::Drop() {
  current_ = nullptr;
  phone_.reset();
}

// The answer queue is not cleared, so answers still waiting from the old phone are handed to the
// new one.
void PhoneTestHost::Recreate() {
  Drop();
  makePhone();
}

void PhoneTestHost::makePhone() {
  phone_ = CreateJexoPhoneShared();
  current_ = phone_.get();
  // In place of the system's clock; a row that put the library's own clock
  // on a test's (ScopedSystemClock) keeps it there.
  if (IsTheSystemsClock(g_systemClock)) runner().SetClock(&clock_);
}

// The cast is unchecked: it relies on CreateJexoPhoneShared making a phone::Runner, and phone_
// must not be empty, as it is after Drop.
phone::Runner& PhoneTestHost::runner() { return static_cast<phone::Runner&>(*phone_); }

std::vector<std::string> PhoneTestHost::Lines(const std::string& function,
                                              const std::string& component) const {
  RecordingLogger host_lines;
  // The host's lines are replayed into a RecordingLogger, because the helper that filters by
  // component and function reads one.
  for (const LogLine& line : app_.Logs()) host_lines.Log(nullptr, line.line, line.level);
  return LoggedLevelsAndMessages(host_lines, component, function);
}

std::size_t PhoneTestHost::LogCount(const std::string& text) const {
  std::size_t count = 0;
  for (const LogLine& line : app_.Logs()) {
    // A line that contains the text twice counts once.
    if (line.line.find(text) != std::string::npos) ++count;
  }
  return count;
}

std::size_t PhoneTestHost::SentCount(const std::string& session_id) const {
  std::size_t count = 0;
  for (const RecordedCall& call : app_.log().Calls("SendUserMessage")) {
    // The first id of a recorded call is taken as its session id; at() throws if a record has
    // none.
    if (call.ids.at(0) == session_id) ++count;
  }
  return count;
}

std::vector<CallKeys> PhoneTestHost::Keys(const std::string& session_id) const {
  const testing_util::HostSide host;
  std::vector<CallKeys> keys;
  for (const RecordedCall& call : app_.log().Calls("OnCallKeyEstablished")) {
    if (call.ids.at(0) == session_id) keys.push_back(call.As<CallKeys>());
  }
  return keys;
}

std::vector<ErrorDesc> PhoneTestHost::CallErrors(const std::string& session_id) const {
  std::vector<ErrorDesc> errors;
  for (const RecordedCall& call : app_.log().Calls("OnCallKeyError")) {
    if (call.ids.at(0) == session_id) errors.push_back(*call.error);
  }
  return errors;
}

}  // namespace jexobase::testing
