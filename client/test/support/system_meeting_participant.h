#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "api/i_meeting.h"
#include "api/meeting_participant.h"
#include "api/user_id.h"
#include "core/error_desc.h"
#include "support/facade_hub_participant.h"
#include "support/host_loop.h"
#include "support/manual_clock.h"
#include "support/meeting_hub.h"

namespace jexobase::testing {

// One device in a MeetingHub's meeting as a host process runs it: a
// FacadeHubParticipant whose host's main thread is a HostLoop of its own.
// Each turn of the loop hands the meeting what the hub carried to the seat,
// then the web answers due (they come only on that thread, as a real host's
// do), and calls the facade's Heartbeat; every IMeeting call goes through Call,
// on that thread. The host callbacks (app(), errors()) lock what they
// record and may be read from any thread.
class SystemMeetingParticipant {
 public:
  // Participant `index` of the hub (its seat, device "hw-p<index>") as user
  // `uid`; several devices of one user take several indexes.
  SystemMeetingParticipant(MeetingHub& hub, std::size_t index, UserID uid);
  // Takes the facade down on the host's thread, then stops the loop.
  ~SystemMeetingParticipant();
  SystemMeetingParticipant(SystemMeetingParticipant const&) = delete;
  SystemMeetingParticipant& operator=(SystemMeetingParticipant const&) = delete;

  // On the host's thread: Init, sign-in and CreateMeeting (see
  // FacadeHubParticipant::Start); then Join with the ratchet on, a media
  // channel of its own, and `leader` as the leader. A step that fails is a
  // fatal test failure.
  void Enter(MeetingParticipant const& leader);

  // Runs fn(IMeeting&) on the host's thread and returns its result.
  template <typename Fn>
  auto Call(Fn&& fn) -> std::invoke_result_t<Fn&, IMeeting&> {
    return loop_.Call([&] { return fn(participant_->meeting()); });
  }

  MeetingParticipant const& me() const { return participant_->app.me; }
  UserID const& uid() const { return participant_->uid; }
  // The meeting's host app: its notifications (OnKeyRotation, ...) in log().
  HubMeetingApp& app() { return participant_->app; }
  // The errors the facade's host app was given (OnJexobaseError).
  std::vector<ErrorDesc> errors() const { return participant_->host.app().Errors(); }
  // The media crypto the host's media threads use, fetched once by Enter;
  // it stays usable after the meeting has gone.
  aesgcm::IE2EEMeetingCrypto& media() const { return *media_; }
  // The user's clock, which the test moves.
  ManualClock& clock() { return participant_->clock; }
  // The media channel Enter opened.
  std::uint64_t mediaSession() const { return media_session_; }
  // The generations the host was told of by OnKeyRotation, in order.
  std::vector<std::uint32_t> rotations() const;
  // The leader's security code as this device's meeting shows it, or
  // "error: " and the error.
  std::string leaderCode();
  // How many lines of the facade's log contain `text`.
  std::size_t logged(std::string const& text) const;
  // The facade's host and what it signs in with; set up before Enter.
  FacadeHubParticipant& facade() { return *participant_; }
  // The host's main thread, whose turns the meeting's time runs on.
  HostLoop& loop() { return loop_; }

 private:
  std::unique_ptr<FacadeHubParticipant> participant_;
  std::uint64_t const media_session_;
  // Set on the loop's thread once the facade is up; the turn heartbeats
  // only from then on.
  bool started_ = false;
  std::shared_ptr<aesgcm::IE2EEMeetingCrypto> media_;
  HostLoop loop_;
};

}  // namespace jexobase::testing
