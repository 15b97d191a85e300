#include "meeting/meeting.h"

#include <stdexcept>
#include <utility>

#include "core/context.h"
#include "devicekeys/identity_poster.h"
#include "meeting/acking_meeting_value_setter.h"
#include "meeting/encrypt_key_scheduler.h"
#include "meeting/i_meeting_key_manager.h"
#include "meeting/left_list_syncer.h"
#include "meeting/meeting_crypto_e2ee.h"
#include "meeting/rekey_controller.h"
#include "meeting/secret_key_seeds.h"
#include "runtime/global_context.h"

namespace jexobase {

Meeting::Meeting(GlobalContext* gctx, IJexoMeetingApp* app, IMeetingFinder* meeting_finder,
                 MeetingDesc desc)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "Meeting", desc.printf_short()),
      app_(app),
      meeting_finder_(meeting_finder),
      worker_(gctx->GetLog(), gctx->GetManager(), Context::NONE, 1),
      timed_dispatch_(worker_, gctx->GetClock(), gctx->GetLog()),
      desc_(std::move(desc)),
      ephemeral_key_(Curve25519KeyPair::KeyGen()),
      mv_setter_(std::make_unique<AckingMeetingValueSetter>(app, gctx->GetJa(), gctx->GetClock(),
                                                            gctx->GetLog())),
      seed_bag_(gctx) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

Meeting::~Meeting() = default;

void Meeting::Join(const std::shared_ptr<Context>& /*ctx*/, const MeetingParticipant& /*me*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::Leave(const std::shared_ptr<Context>& /*ctx*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::SetLeader(const std::shared_ptr<Context>& /*ctx*/,
                        const MeetingParticipant& /*leader*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::SetMeetingOption(const std::shared_ptr<Context>& /*ctx*/,
                               MeetingOptionType /*option*/, bool /*value*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::OnParticipantJoin(const std::shared_ptr<Context>& /*ctx*/,
                                const MeetingParticipant& /*participant*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::OnParticipantLeft(const std::shared_ptr<Context>& /*ctx*/,
                                const MeetingParticipant& /*participant*/,
                                ParticipantLeftReason /*reason*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::OnParticipantProfileUpdate(const std::shared_ptr<Context>& /*ctx*/,
                                         const MeetingParticipant& /*participant*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

ParticipantInfo Meeting::GetParticipantInfo(const std::shared_ptr<Context>& /*ctx*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

std::vector<ParticipantInfoUser> Meeting::GetKeyedParticipants() {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

std::string Meeting::GetLeaderSecurityCode(const std::shared_ptr<Context>& /*ctx*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

std::shared_ptr<aesgcm::E2EEMeetingCrypto> Meeting::GetE2EEMeetingCrypto() {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::InitiateMCMCryptoSession(const std::shared_ptr<Context>& /*ctx*/,
                                       std::uint64_t /*session_id*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::EndMCMCryptoSession(const std::shared_ptr<Context>& /*ctx*/,
                                  std::uint64_t /*session_id*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::SetIdentityAttestationSettings(const std::shared_ptr<Context>& /*ctx*/,
                                             bool /*share_attestation*/, bool /*show_email*/,
                                             bool /*show_name*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

MeetingDesc Meeting::GetMeetingDesc() const { return desc_; }

MeetingParticipant Meeting::GetMe() {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

UserID Meeting::GetMeUserID() const {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

RekeyController* Meeting::GetRekeyController() const {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::OnJexobaseError(const std::shared_ptr<Context>& /*ctx*/, const ErrorDesc& /*error*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::OnHeartbeatFailure(
    const std::shared_ptr<Context>& /*ctx*/, const std::string& /*reason*/,
    const std::vector<HeartbeatFailureServerReason>& /*server_reasons*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::OnParticipantRejected(const std::shared_ptr<Context>& /*ctx*/,
                                    const MeetingParticipant& /*participant*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::NotifyKeyRotation(const std::shared_ptr<Context>& /*ctx*/,
                                std::uint32_t /*generation*/,
                                const std::chrono::milliseconds& /*delay*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

ParticipantInfoUser Meeting::toParticipantInfoUser(const std::shared_ptr<Context>& /*ctx*/,
                                                   const MeetingParticipant& /*participant*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::doSetLeader(const std::shared_ptr<Context>& /*ctx*/,
                          const MeetingParticipant& /*leader*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::prepareFeatureFlags(const std::shared_ptr<Context>& /*ctx*/, bool /*am_leader*/,
                                  const MeetingParticipant& /*leader*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::setUpForLeader(const std::shared_ptr<Context>& /*ctx*/, bool /*am_leader*/,
                             const MeetingParticipant& /*me*/,
                             const MeetingParticipant& /*leader*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::exchangeFeatureFlagsOnce(const std::shared_ptr<Context>& /*ctx*/, bool /*post*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::onFeatureFlagsReady() {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

MeetingParticipant Meeting::getLeaderOrBust() {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

std::optional<MeetingParticipant> Meeting::getLeaderMaybe() {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

MeetingParticipant Meeting::getMe() {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool Meeting::isLeader() {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool Meeting::IsLeader(const MeetingParticipant& /*p*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool Meeting::checkMeLeader(const MeetingParticipant& /*p*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool Meeting::checkThemLeader(const MeetingParticipant& /*p*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool Meeting::isLeaderLocked() const {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool Meeting::checkMeLeaderLocked(const MeetingParticipant& /*p*/) const {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool Meeting::checkThemLeaderLocked(const MeetingParticipant& /*p*/) const {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool Meeting::joined() {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::setJoined(bool /*joined*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool Meeting::isJoinedAndLeave() {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Meeting::checkJoined() {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

}  // namespace jexobase
