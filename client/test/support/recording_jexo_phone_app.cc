#include "support/recording_jexo_phone_app.h"

#include <stdexcept>

#include "support/freed_secret_watch.h"

namespace jexobase::testing {

void RecordingJexoPhoneApp::SendUserMessage(std::string const& call_session_id,
                                            std::vector<std::uint8_t> const& message) {
  log_.Add({"SendUserMessage", {call_session_id}, std::nullopt, message});
  throwIfAsked();
}

void RecordingJexoPhoneApp::OnCallKeyEstablished(std::string const& call_session_id,
                                                 std::string const& encryption_key,
                                                 std::string const& decryption_key) {
  testing_util::WatchSecret(testing_util::SecretKind::kPhoneKey, encryption_key);
  testing_util::WatchSecret(testing_util::SecretKind::kPhoneKey, decryption_key);
  // The recorded keys are the host's copies.
  const testing_util::HostSide host;
  log_.Add({"OnCallKeyEstablished",
            {call_session_id},
            std::nullopt,
            CallKeys{encryption_key, decryption_key}});
  throwIfAsked();
}

void RecordingJexoPhoneApp::OnCallKeyError(std::string const& call_session_id,
                                           ErrorDesc const& error) {
  log_.Add({"OnCallKeyError", {call_session_id}, error, {}});
  throwIfAsked();
}

void RecordingJexoPhoneApp::set_callbacks_throw(bool callbacks_throw) {
  callbacks_throw_ = callbacks_throw;
}

void RecordingJexoPhoneApp::throwIfAsked() const {
  if (callbacks_throw_) throw std::runtime_error("phone host failed");
}

}  // namespace jexobase::testing
