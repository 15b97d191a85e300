#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/i_bulletin_board.h"
#include "api/identity_attestation_post_result.h"
#include "api/meeting_participant.h"
#include "api/participant_info.h"
#include "api/participant_roles.h"
#include "core/error_or_result.h"
#include "core/export.h"

namespace jexobase {

// The host object of one meeting, handed to IJexobase::CreateMeeting: the
// meeting's bulletin board, its store of meeting values and the meeting's
// notifications. A host that implements GetMeetingValue alone is served by
// the default GetMeetingValues.
class JEXOBASE_EXPORT IJexoMeetingApp : public IBulletinBoard {
 public:
  ~IJexoMeetingApp() override;

  virtual void OnKeyRotation(std::uint32_t const& generation, std::uint64_t const& duration_ms);
  virtual void OnMeetingKeyReady();
  virtual void OnLeaderSecurityCodeChanged();
  virtual void OnParticipantInfoChanged(ParticipantInfo const& info);
  virtual void OnMeetingLockChanged(bool locked);
  virtual void OnMeetingAborted(std::string const& message);
  virtual void OnParticipantRejected(MeetingParticipant const& participant);
  virtual void OnIdentityAttestationPostResultForMeeting(
      ErrorOrResult<IdentityAttestationPostResult> const& result);
  virtual void SetMeetingValue(std::string const& key, std::vector<std::uint8_t> const& value);
  // Stores the value through the two-argument form; the previous value is
  // ignored.
  virtual void SetMeetingValue(std::string const& key, std::vector<std::uint8_t> const& value,
                               std::vector<std::uint8_t> const& previous_value);
  virtual std::vector<std::uint8_t> GetMeetingValue(std::string const& key);
  // One value per key, in key order, each read with GetMeetingValue.
  virtual std::vector<std::vector<std::uint8_t>> GetMeetingValues(
      std::vector<std::string> const& keys);
  virtual void DeleteMeetingValue(std::string const& key);
  virtual void DeleteMeetingValues(std::vector<std::string> const& keys);
  virtual ParticipantRoles GetParticipantRoles(MeetingParticipant const& participant);
  virtual void SendMCMCryptoSessionMessage(std::uint64_t const& crypto_session_id,
                                           std::string const& message);
};

}  // namespace jexobase
