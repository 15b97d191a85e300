#include "support/recording_user_ui_sender.h"

namespace jexobase::testing {

void RecordingUserUISender::SendUserIdentity(const std::shared_ptr<Context>&,
                                             const MeetingParticipant& participant,
                                             const ParticipantInfoUserIdentity& identity,
                                             const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  sent_.push_back({participant, identity, reason});
}

std::vector<RecordingUserUISender::Sent> RecordingUserUISender::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

std::size_t RecordingUserUISender::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_.size();
}

std::vector<RecordingUserUISender::Sent> RecordingUserUISender::SentFor(
    const MeetingParticipant& participant) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Sent> out;
  for (const auto& s : sent_) {
    if (s.participant == participant) out.push_back(s);
  }
  return out;
}

}  // namespace jexobase::testing
