/*
 * Builds a signed-in e-mail user for tests and drives it from the test's own thread. The
 * constructor prepares the per-user context, hands it to the Jxmail object and, when the options
 * ask for it, runs Init and then SignIn. Answers land in the recording host app, so the waiting
 * methods pump the Manager queue and look at that app's record to see whether they are done.
 */
#include "support/email_test_user.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

#include "core/context.h"
#include "core/recording_logger.h"
#include "support/freed_secret_watch.h"
#include "support/heartbeat_pump.h"
#include "support/logged_messages.h"
#include "support/recording_inbox_storage.h"

namespace jexobase::testing {

EmailTestUser::Options EmailTestUser::Options::For(std::string const& name,
                                                   std::string const& address) {
  Options options;
  options.uid = name + "-uid";
  options.hardware_id = name + "-hw";
  options.own_address = address;
  options.access_token = name + "-token";
  return options;
}

EmailTestUser::EmailTestUser() : EmailTestUser(Options{}) {}

// The parameter is moved from at once, so the body reads this->options; the plain name would reach
// the emptied parameter.
EmailTestUser::EmailTestUser(Options options)
    : options(std::move(options)), context(this->options.uid) {
  context.gctx.setHardwareID(this->options.hardware_id);
  context.gctx.setInitAuthOptions(AuthOptions());
  context.gctx.setInitUserPersistentAuth();
  context.OpenDatabaseInMemory();
  inbox_ = context.InstallRecordingInbox();

  jxmail_ =
      this->options.make_jxmail ? this->options.make_jxmail() : std::make_unique<jxmail::Jxmail>();
  jxmail_->SetGlobalContext(&context.gctx);
  if (!this->options.ready) return;
  Init();
  SignIn();
}

EmailTestUser::~EmailTestUser() {
  if (jxmail_) jxmail_->Uninit();
  jxmail_.reset();
}

void EmailTestUser::Init() { jxmail_->Init(&app, &context.store); }

bool EmailTestUser::SignIn() {
  // A second sign-in keeps the finder of the first one.
  if (!key_finder_set_) {
    key_finder_set_ = true;
    if (options.make_key_finder) {
      jxmail_->setKeyFinder(options.make_key_finder());
    } else {
      auto finder = std::make_unique<FakeEmailKeyFinder>();
      key_finder_ = finder.get();
      jxmail_->setKeyFinder(std::move(finder));
    }
  }
  // Counted before the request, so that the answer to an earlier sign-in does not end the wait:
  // with one on record, the pump waits for a second.
  const std::size_t answers = app.InitAnswers().size();
  testing_util::WatchSecret(testing_util::SecretKind::kAccessToken, options.access_token);
  jxmail_->InitUserPersistentAuth(UserID(options.uid), options.hardware_id, options.access_token,
                                  options.key_server_address, AuthOptions());
  if (!PumpUntil([&] { return app.InitAnswers().size() > answers; })) return false;
  return app.InitAnswers().back().success;
}

InitUserPersistentAuthOptions EmailTestUser::AuthOptions() const {
  InitUserPersistentAuthOptions auth_options;
  auth_options.email_opts = options.own_address;
  auth_options.device_name = "mail-laptop";
  auth_options.reason = InitUserPersistentAuthOptions::Reason::JXMAIL;
  return auth_options;
}

void EmailTestUser::Pump() {
  context.manager.ExecuteQueue(Context::NewMainThreadContext(Context::JB_SERVICE), false);
}

bool EmailTestUser::PumpUntil(std::function<bool()> const& done, std::chrono::milliseconds limit) {
  HeartbeatPump pump([this] { Pump(); });
  return pump.PumpUntil(done, limit);
}

bool EmailTestUser::PumpUntilCallbacks(std::string_view op, std::size_t count) {
  return PumpUntil([&] { return app.log().Count(op) >= count; });
}

// Each check scans the whole record, and a later match overwrites an earlier one. The comparison
// reads the first id of each call, so `op` must name a callback that carries its call id there.
RecordedCall EmailTestUser::AnswerTo(std::string_view op, std::string const& call_id) {
  std::optional<RecordedCall> found;
  EXPECT_TRUE(PumpUntil([&] {
    for (auto const& call : app.log().Calls(op)) {
      if (call.ids[0] == call_id) found = call;
    }
    return found.has_value();
  })) << "no answer to "
      << call_id;
  return found.value_or(RecordedCall{std::string(op), {call_id}, ErrorDesc(-1, "no answer"), {}});
}

std::vector<std::string> EmailTestUser::HostLines(std::string const& function) const {
  // Replays the host's lines into a local recorder, because the filter by component and function
  // reads a RecordingLogger.
  RecordingLogger lines;
  for (LogLine const& line : app.Logs()) lines.Log(nullptr, line.line, line.level);
  return LoggedLevelsAndMessages(lines, "Jxmail", function);
}

}  // namespace jexobase::testing
