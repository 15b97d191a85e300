#include "api/i_jexo_meeting_app.h"

#include "core/host_call_again.h"
#include "core/jexobase_throw_error.h"

namespace jexobase {

IJexoMeetingApp::~IJexoMeetingApp() = default;

void IJexoMeetingApp::OnKeyRotation(std::uint32_t const&, std::uint64_t const&) {}

void IJexoMeetingApp::OnMeetingKeyReady() {}

void IJexoMeetingApp::OnLeaderSecurityCodeChanged() {}

void IJexoMeetingApp::OnParticipantInfoChanged(ParticipantInfo const&) {}

void IJexoMeetingApp::OnMeetingLockChanged(bool) {}

void IJexoMeetingApp::OnMeetingAborted(std::string const&) {}

void IJexoMeetingApp::OnParticipantRejected(MeetingParticipant const&) {}

void IJexoMeetingApp::OnIdentityAttestationPostResultForMeeting(
    ErrorOrResult<IdentityAttestationPostResult> const&) {}

void IJexoMeetingApp::SetMeetingValue(std::string const&, std::vector<std::uint8_t> const&) {
  jexobase_throw_error("IJexoApp::SetMeetingValue not implemented");
}

void IJexoMeetingApp::SetMeetingValue(std::string const& key,
                                      std::vector<std::uint8_t> const& value,
                                      std::vector<std::uint8_t> const&) {
  SetMeetingValue(key, value);
}

std::vector<std::uint8_t> IJexoMeetingApp::GetMeetingValue(std::string const&) {
  jexobase_throw_error("IJexoApp::GetMeetingValue not implemented");
}

std::vector<std::vector<std::uint8_t>> IJexoMeetingApp::GetMeetingValues(
    std::vector<std::string> const& keys) {
  std::vector<std::vector<std::uint8_t>> values;
  values.reserve(keys.size());
  // Each read is a host call of its own: once the object is cut off from
  // its host, the keys still to read are not asked.
  for (auto const& key : keys) {
    values.push_back(CallHostAgain([&] { return GetMeetingValue(key); }));
  }
  return values;
}

void IJexoMeetingApp::DeleteMeetingValue(std::string const&) {}

void IJexoMeetingApp::DeleteMeetingValues(std::vector<std::string> const&) {}

ParticipantRoles IJexoMeetingApp::GetParticipantRoles(MeetingParticipant const&) {
  jexobase_throw_error("IJexoApp::GetParticipantRoles not implemented");
}

void IJexoMeetingApp::SendMCMCryptoSessionMessage(std::uint64_t const&, std::string const&) {}

}  // namespace jexobase
