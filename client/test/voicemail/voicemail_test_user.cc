#include "voicemail/voicemail_test_user.h"

#include "core/context.h"
#include "core/recording_logger.h"
#include "support/heartbeat_pump.h"
#include "support/logged_messages.h"
#include "support/recording_inbox_storage.h"

namespace jexobase::testing {

VoicemailTestUser::VoicemailTestUser(bool ready) {
  context.gctx.setHardwareID(kHardwareID);
  context.gctx.setInitUserPersistentAuth();
  inbox_ = context.InstallRecordingInbox();
  voicemail_->SetGlobalContext(&context.gctx);
  if (!ready) return;
  Init();
  SignIn();
}

VoicemailTestUser::~VoicemailTestUser() {
  voicemail_->Uninit();
  voicemail_.reset();
}

ErrorOrResult<std::nullptr_t> VoicemailTestUser::Init() { return voicemail_->Init(&app); }

bool VoicemailTestUser::SignIn() {
  const std::size_t answers = app.InitAnswers().size();
  voicemail_->InitUserPersistentAuth(InitUserPersistentAuthOptions());
  if (!PumpUntilInitAnswers(answers + 1)) return false;
  return app.InitAnswers().back().success;
}

bool VoicemailTestUser::PumpUntilInitAnswers(std::size_t count) {
  return PumpUntil([&] { return app.InitAnswers().size() >= count; });
}

void VoicemailTestUser::Pump() {
  context.manager.ExecuteQueue(Context::NewMainThreadContext(Context::JB_SERVICE), false);
}

bool VoicemailTestUser::PumpUntil(std::function<bool()> const& done,
                                  std::chrono::milliseconds limit) {
  HeartbeatPump pump([this] { Pump(); });
  return pump.PumpUntil(done, limit);
}

std::vector<std::string> VoicemailTestUser::HostLines(std::string const& function) const {
  RecordingLogger lines;
  for (LogLine const& line : app.Logs()) lines.Log(nullptr, line.line, line.level);
  return LoggedLevelsAndMessages(lines, "Voicemail", function);
}

}  // namespace jexobase::testing
