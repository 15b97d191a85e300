#include "api/i_meeting.h"

#include "core/jexobase_throw_error.h"

namespace jexobase {

IMeeting::~IMeeting() = default;

void IMeeting::Join(MeetingParticipant const&) {
  jexobase_throw_error("IMeeting::Join not implemented");
}

void IMeeting::Leave() { jexobase_throw_error("IMeeting::Leave not implemented"); }

void IMeeting::SyncLockServerState(bool) {
  jexobase_throw_error("IMeeting::SyncLockServerState not implemented");
}

void IMeeting::SetLock(bool) { jexobase_throw_error("IMeeting::SetLock not implemented"); }

void IMeeting::OnParticipantJoin(MeetingParticipant const&) {}

void IMeeting::OnParticipantLeave(MeetingParticipant const&, ParticipantLeftReason const&) {}

void IMeeting::OnParticipantProfileUpdate(MeetingParticipant const&) {}

void IMeeting::SetOption(MeetingOptionType const&, bool) {
  jexobase_throw_error("IMeeting::SetMeetingOption not implemented");
}

void IMeeting::SetLeader(MeetingParticipant const&) {
  jexobase_throw_error("IMeeting::SetLeader not implemented");
}

ParticipantInfo IMeeting::GetParticipantInfo() {
  jexobase_throw_error("IMeeting::GetParticipantInfo not implemented");
}

ErrorOrResult<std::string> IMeeting::GetMeetingLeaderSecurityCode() {
  jexobase_throw_error("IMeeting::GetMeetingLeaderSecurityCode not implemented");
}

std::shared_ptr<aesgcm::IE2EEMeetingCrypto> IMeeting::GetE2EEMeetingCrypto() {
  jexobase_throw_error("IMeeting::GetE2EEMeetingCrypto is not implemented");
}

void IMeeting::InitiateMCMCryptoSession(std::uint64_t const&) {
  jexobase_throw_error("IMeeting::InitiateMCMCryptoSession is not implemented");
}

void IMeeting::EndMCMCryptoSession(std::uint64_t const&) {
  jexobase_throw_error("IMeeting::EndMCMCryptoSession is not implemented");
}

ErrorOrResult<std::nullptr_t> IMeeting::ExtractMeetingKeyFromMCMMessage(MeetingKey&, std::uint32_t&,
                                                                        std::uint64_t&,
                                                                        std::string const&) {
  jexobase_throw_error("IMeeting::ExtractMeetingKeyFromMCMMessage is not implemented");
}

ErrorOrResult<std::uint32_t> IMeeting::EncryptForConfMgr(std::string&, std::string const&,
                                                         std::string const&, std::uint32_t,
                                                         MeetingParticipant const&) {
  jexobase_throw_error("IMeeting::EncryptForConfMgr is not implemented");
}

bool IMeeting::DecryptForConfMgr(std::string&, std::string const&, std::string const&,
                                 std::uint32_t, std::uint32_t const&, MeetingParticipant const&) {
  jexobase_throw_error("IMeeting::DecryptForConfMgr is not implemented");
}

ErrorOrResult<MeetingKey> IMeeting::GetMeetingKey(std::uint32_t const&) {
  jexobase_throw_error("IMeeting::GetMeetingKey is not implemented");
}

ErrorOrResult<std::uint32_t> IMeeting::GetLatestMeetingKeyGeneration() {
  jexobase_throw_error("IMeeting::GetLatestMeetingKeyGeneration is not implemented");
}

ErrorOrResult<MeetingKey> IMeeting::GetPairwiseMeetingKey(MeetingParticipant const&) {
  jexobase_throw_error("IMeeting::GetPairwiseMeetingKey is not implemented");
}

ErrorOrResult<std::nullptr_t> IMeeting::ShareIDPAttestation(bool, bool, std::string const&,
                                                            std::string const&) {
  jexobase_throw_error("IMeeting::ShareIDPAttestation not implemented");
}

ErrorOrResult<std::nullptr_t> IMeeting::UnshareIDPAttestation() {
  jexobase_throw_error("IMeeting::UnshareIDPAttestation not implemented");
}

MeetingUserID IMeeting::GetUserID() { jexobase_throw_error("IMeeting::GetUserID not implemented"); }

MeetingDesc IMeeting::GetMeetingDesc() {
  jexobase_throw_error("IMeeting::GetMeetingDesc not implemented");
}

}  // namespace jexobase
