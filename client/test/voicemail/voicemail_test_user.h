#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/recording_voicemail_app.h"
#include "support/test_user_context.h"
#include "voicemail/voicemail.h"

namespace jexobase::testing {

class RecordingInboxStorage;

// One user's voicemail object over a per-user context of its own, as the
// service lends it: signed in as "vm-uid" on "vm-hw", its own Manager, a
// recording inbox; the voicemail host app; the object with that context
// handed over. Ready (the default) means Init and InitUserPersistentAuth
// have succeeded. The test's thread plays the host's main thread.
class VoicemailTestUser {
 public:
  static inline const std::string kUID = "vm-uid";
  static inline const std::string kHardwareID = "vm-hw";

  explicit VoicemailTestUser(bool ready = true);
  // Uninitialises and destroys the object before its context goes.
  ~VoicemailTestUser();
  VoicemailTestUser(VoicemailTestUser const&) = delete;
  VoicemailTestUser& operator=(VoicemailTestUser const&) = delete;

  ErrorOrResult<std::nullptr_t> Init();
  // The one-argument InitUserPersistentAuth, then pumps until its answer;
  // true on a successful answer.
  bool SignIn();
  // Pumps until the host app has `count` sign-in answers in all.
  bool PumpUntilInitAnswers(std::size_t count);

  // Runs the Manager queue once on a main-thread context, as the service's
  // Heartbeat does.
  void Pump();
  bool PumpUntil(std::function<bool()> const& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

  // What the object logged in `function` and handed to the host, each line
  // after its level letter.
  std::vector<std::string> HostLines(std::string const& function) const;

  voicemail::Voicemail& voicemail() { return *voicemail_; }
  RecordingInboxStorage* inbox() { return inbox_; }

  TestUserContext context{kUID};
  RecordingVoicemailApp app;

 private:
  RecordingInboxStorage* inbox_ = nullptr;
  std::unique_ptr<voicemail::Voicemail> voicemail_ = std::make_unique<voicemail::Voicemail>();
};

}  // namespace jexobase::testing
