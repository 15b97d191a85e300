#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/i_jexo_meeting_app.h"

namespace jexobase {

// The host's meeting app as one meeting object's work names it. The host may
// give one app to several meeting objects; everything that keys a meeting's
// work by its app (the lives its tasks, events and reads pass, the events a
// release drops) must still tell one object's work from another's, so each
// object hands its parts this face of the app, which forwards every call to
// the host's app unchanged. Lives as long as the meeting object; the work
// that names it makes no call once the host let go of the object.
class MeetingObjectApp final : public IJexoMeetingApp {
 public:
  explicit MeetingObjectApp(IJexoMeetingApp& host_app) : host_app_(host_app) {}
  MeetingObjectApp(const MeetingObjectApp&) = delete;
  MeetingObjectApp& operator=(const MeetingObjectApp&) = delete;

  void PostToBoard(BulletinBoardItem const& item) override;
  void PostPKP(MeetingParticipant const& author, std::vector<std::uint8_t> const& payload) override;
  void PostIST(MeetingParticipant const& author, std::vector<std::uint8_t> const& payload) override;
  void BroadcastToBoard(BulletinBoardItem const& item) override;
  void PostToUser(BulletinBoardItem const& item, MeetingParticipant const& target) override;
  std::vector<BulletinBoardItem> GetFromBoard(BulletinBoardFilter const& filter) override;

  void OnKeyRotation(std::uint32_t const& generation, std::uint64_t const& duration_ms) override;
  void OnMeetingKeyReady() override;
  void OnLeaderSecurityCodeChanged() override;
  void OnParticipantInfoChanged(ParticipantInfo const& info) override;
  void OnMeetingLockChanged(bool locked) override;
  void OnMeetingAborted(std::string const& message) override;
  void OnParticipantRejected(MeetingParticipant const& participant) override;
  void OnIdentityAttestationPostResultForMeeting(
      ErrorOrResult<IdentityAttestationPostResult> const& result) override;
  void SetMeetingValue(std::string const& key, std::vector<std::uint8_t> const& value) override;
  void SetMeetingValue(std::string const& key, std::vector<std::uint8_t> const& value,
                       std::vector<std::uint8_t> const& previous_value) override;
  std::vector<std::uint8_t> GetMeetingValue(std::string const& key) override;
  std::vector<std::vector<std::uint8_t>> GetMeetingValues(
      std::vector<std::string> const& keys) override;
  void DeleteMeetingValue(std::string const& key) override;
  void DeleteMeetingValues(std::vector<std::string> const& keys) override;
  ParticipantRoles GetParticipantRoles(MeetingParticipant const& participant) override;
  void SendMCMCryptoSessionMessage(std::uint64_t const& crypto_session_id,
                                   std::string const& message) override;

 private:
  IJexoMeetingApp& host_app_;
};

}  // namespace jexobase
