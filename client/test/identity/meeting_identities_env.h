#pragma once

#include <gmock/gmock.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/meeting_desc.h"
#include "api/participant_info.h"
#include "identity/meeting_identities_manager.h"
#include "support/fake_meeting_app.h"
#include "support/heartbeat_pump.h"
#include "support/held_meeting_object.h"
#include "support/mock_raradiver_client.h"
#include "support/recording_self_identity_callback.h"
#include "support/recording_user_ui_sender.h"
#include "support/stub_idp_manager.h"
#include "support/test_user_context.h"

namespace jexobase::testing {

// One user in one meeting with a meeting identities manager: the meeting's
// board, a key server that answers attestation reads per user id, a stub
// IdP manager whose verification a test can hold back, the recording
// callbacks and a Heartbeat pump for the board reads.
class MeetingIdentitiesEnv {
 public:
  MeetingIdentitiesEnv();
  ~MeetingIdentitiesEnv();

  // Participant n of the meeting: meeting user id {n, ...}, user "uid-n".
  static MeetingParticipant Participant(std::uint8_t n);
  // The participant's entry in a snapshot; `shown` is the visibility flag.
  static ParticipantInfoUser Entry(std::uint8_t n, bool shown = true);
  static ParticipantInfo Keyed(const std::vector<ParticipantInfoUser>& keyed);

  // Posts participant n's identity sharing token with that visibility.
  void PostIst(std::uint8_t n, const raradiver::v1::IdentityVisibility& visibility);
  // A visibility that shares the attestation (and the e-mail when asked).
  static raradiver::v1::IdentityVisibility Sharing(bool attestation, bool show_email = false);
  // The tag every token carries, which must never reach a log.
  static std::string Tag();

  void Start(bool with_self_callback = true);
  void Send(const ParticipantInfo& info);
  bool PumpUntil(const std::function<bool()>& done);
  bool LogHas(const std::string& text) const;
  std::vector<std::string> LogLines() const;

  // VerifyIAT for these user ids waits until Release.
  void HoldVerification();
  void Release();
  // Lets `n` more held verifications through while the hold stays.
  void Let(int n);
  // How many verifications are waiting at the hold.
  int held() const;
  // The user ids VerifyIAT saw, in call order.
  std::vector<std::string> verified() const;
  // The attestation reads the key server saw, in arrival order.
  std::vector<raradiver::v1::GetIDPAttestationRequest> requests() const;

  // What the key server answers to an attestation read, per user id; the
  // default carries an attestation and a valid JakInfo.
  std::map<std::string, raradiver::v1::GetIDPAttestationResponse> answers;
  // User ids whose attestation fails to verify.
  std::vector<std::string> failing;
  // User ids whose attestation read the key server fails (busy).
  std::vector<std::string> unanswered;
  // User ids whose verification waits for its context's cancellation.
  std::vector<std::string> hanging;

  TestUserContext user;
  FakeMeetingApp meeting;
  // The meeting object the host holds: its work reaches the host.
  HeldMeetingObject held_meeting{user.manager, meeting};
  RecordingUserUISender sender;
  RecordingSelfIdentityCallback self_callback;
  std::shared_ptr<::testing::NiceMock<MockRaradiverClient>> key_server;
  StubIdpManager* idp = nullptr;
  MeetingDesc desc;
  MeetingParticipant self = Participant(0);
  std::unique_ptr<identity::MeetingIdentitiesManager> manager;
  HeartbeatPump pump;

 private:
  raradiver::v1::GetIDPAttestationResponse answer(
      const raradiver::v1::GetIDPAttestationRequest& req);
  InternalVerifiedIdentityAttestationData verify(const std::shared_ptr<Context>& ctx,
                                                 const UserForIdpVerification& user);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool holding_ = false;
  int allowance_ = 0;
  int held_ = 0;
  std::vector<std::string> verified_;
  std::vector<raradiver::v1::GetIDPAttestationRequest> requests_;
};

}  // namespace jexobase::testing
