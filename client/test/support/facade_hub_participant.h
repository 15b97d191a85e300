#pragma once

#include <cstddef>
#include <memory>

#include "api/i_meeting.h"
#include "api/user_id.h"
#include "support/jexobase_test_host.h"
#include "support/manual_clock.h"
#include "support/meeting_hub.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

// One participant of a MeetingHub's meeting whose host runs the meeting
// facade made by CreateJexobaseShared: a JexobaseTestHost of its own (host
// app, secret and memory stores, device "hw-p<index>") whose user signs in on
// the hub's key server, that user's ManualClock, its seat at the hub, and the
// IMeeting that CreateMeeting gave for the hub's meeting. The test thread is
// the host's main thread, as in the hub.
class FacadeHubParticipant {
 public:
  // Participant `index` of the hub (MeetingHub::ParticipantAt) as user `uid`.
  FacadeHubParticipant(MeetingHub& hub, std::size_t index, UserID uid);
  FacadeHubParticipant(FacadeHubParticipant const&) = delete;
  FacadeHubParticipant& operator=(FacadeHubParticipant const&) = delete;

  // Init with the host's line recording, the user's clock, sign-in, trust in
  // the hub's server key, then CreateMeeting of the hub's meeting with the
  // seat as its app. A step that fails is a fatal test failure.
  void Start();
  // One turn of the host's loop: what the hub carried to the seat, handed
  // to the meeting, then the host's turn (answers due, Heartbeat).
  void Heartbeat();

  IMeeting& meeting() { return *meeting_; }
  // The host lets its meeting go; Heartbeat hands it nothing more.
  void ReleaseMeeting() { meeting_.reset(); }
  // The user's device key, once signed in.
  DeviceKey deviceKey();

  UserID const uid;
  // The host goes first: its facade's Uninit makes every meeting leave
  // while the seat and the clock they use are still there.
  ManualClock clock;
  HubMeetingApp app;
  JexobaseTestHost host;
  // What Start signs the user in with (an identity provider's details, ...).
  InitUserPersistentAuthOptions sign_in_options;

 private:
  MeetingHub& hub_;
  std::shared_ptr<IMeeting> meeting_;
};

}  // namespace jexobase::testing
