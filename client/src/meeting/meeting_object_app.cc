/*
 * Passes calls straight through to the host's app, in both directions of traffic: posts, board
 * reads and stored values the meeting asks for, and the events it reports. A call runs on the
 * caller's thread and returns when the host's does, with no lock, queue or cache in between, so
 * whatever the host throws reaches the caller as it was thrown. The one thing held is the
 * reference to the host's app, which must outlive this object.
 */
#include "meeting/meeting_object_app.h"

namespace jexobase {

void MeetingObjectApp::PostToBoard(BulletinBoardItem const& item) { host_app_.PostToBoard(item); }

void MeetingObjectApp::PostPKP(MeetingParticipant const& author,
                               std::vector<std::uint8_t> const& payload) {
  host_app_.PostPKP(author, payload);
}

void MeetingObjectApp::PostIST(MeetingParticipant const& author,
                               std::vector<std::uint8_t> const& payload) {
  // PostIST and PostPKP take the same argument types, so a forward crossed between the two would
  // still compile.
  host_app_.PostIST(author, payload);
}

void MeetingObjectApp::BroadcastToBoard(BulletinBoardItem const& item) {
  host_app_.BroadcastToBoard(item);
}

void MeetingObjectApp::PostToUser(BulletinBoardItem const& item,
                                  MeetingParticipant const& target) {
  host_app_.PostToUser(item, target);
}

std::vector<BulletinBoardItem> MeetingObjectApp::GetFromBoard(BulletinBoardFilter const& filter) {
  return host_app_.GetFromBoard(filter);
}

void MeetingObjectApp::OnKeyRotation(std::uint32_t const& generation,
                                     std::uint64_t const& duration_ms) {
  host_app_.OnKeyRotation(generation, duration_ms);
}

void MeetingObjectApp::OnMeetingKeyReady() { host_app_.OnMeetingKeyReady(); }

void MeetingObjectApp::OnLeaderSecurityCodeChanged() { host_app_.OnLeaderSecurityCodeChanged(); }

void MeetingObjectApp::OnParticipantInfoChanged(ParticipantInfo const& info) {
  host_app_.OnParticipantInfoChanged(info);
}

void MeetingObjectApp::OnMeetingLockChanged(bool locked) { host_app_.OnMeetingLockChanged(locked); }

void MeetingObjectApp::OnMeetingAborted(std::string const& message) {
  host_app_.OnMeetingAborted(message);
}

void MeetingObjectApp::OnParticipantRejected(MeetingParticipant const& participant) {
  host_app_.OnParticipantRejected(participant);
}

void MeetingObjectApp::OnIdentityAttestationPostResultForMeeting(
    ErrorOrResult<IdentityAttestationPostResult> const& result) {
  // An error goes through like a result: neither is unpacked here.
  host_app_.OnIdentityAttestationPostResultForMeeting(result);
}

void MeetingObjectApp::SetMeetingValue(std::string const& key,
                                       std::vector<std::uint8_t> const& value) {
  host_app_.SetMeetingValue(key, value);
}

void MeetingObjectApp::SetMeetingValue(std::string const& key,
                                       std::vector<std::uint8_t> const& value,
                                       std::vector<std::uint8_t> const& previous_value) {
  // The overload with `previous_value` has to be called here: the shorter one would compile too,
  // and the host would never see which value the caller expected to replace.
  host_app_.SetMeetingValue(key, value, previous_value);
}

std::vector<std::uint8_t> MeetingObjectApp::GetMeetingValue(std::string const& key) {
  return host_app_.GetMeetingValue(key);
}

std::vector<std::vector<std::uint8_t>> MeetingObjectApp::GetMeetingValues(
    std::vector<std::string> const& keys) {
  // One host call for the whole list, not one per key; the answer is handed back without checking
  // its length against `keys`.
  return host_app_.GetMeetingValues(keys);
}

void MeetingObjectApp::DeleteMeetingValue(std::string const& key) {
  host_app_.DeleteMeetingValue(key);
}

void MeetingObjectApp::DeleteMeetingValues(std::vector<std::string> const& keys) {
  // An empty list still reaches the host.
  host_app_.DeleteMeetingValues(keys);
}

ParticipantRoles MeetingObjectApp::GetParticipantRoles(MeetingParticipant const& participant) {
  // Asked of the host at every call, so a changed role is not hidden by an older answer.
  return host_app_.GetParticipantRoles(participant);
}

void MeetingObjectApp::SendMCMCryptoSessionMessage(std::uint64_t const& crypto_session_id,
                                                   std::string const& message) {
  host_app_.SendMCMCryptoSessionMessage(crypto_session_id, message);
}

}  // namespace jexobase
