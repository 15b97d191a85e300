#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/meeting_participant.h"
#include "api/participant_info_user_identity.h"
#include "identity/i_user_ui_sender.h"

namespace jexobase::testing {

// Keeps every identity it is sent, in arrival order; safe to call from
// several threads at once.
class RecordingUserUISender : public identity::IUserUISender {
 public:
  struct Sent {
    MeetingParticipant participant;
    ParticipantInfoUserIdentity identity;
    std::string reason;
  };

  void SendUserIdentity(const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
                        const ParticipantInfoUserIdentity& identity,
                        const std::string& reason) override;

  std::vector<Sent> sent() const;
  std::size_t count() const;
  // What was sent for this participant, in order.
  std::vector<Sent> SentFor(const MeetingParticipant& participant) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
};

}  // namespace jexobase::testing
