#include "meeting/lpl_opic.h"

#include <stdexcept>

#include "identity/meeting_identities_manager.h"

namespace jexobase::lpl {

OnParticipantInfoChangedSender::OnParticipantInfoChangedSender(
    const std::shared_ptr<Context>& /*ctx*/, GlobalContext* gctx, IJexoMeetingApp* app,
    const MeetingDesc& meeting_desc, const MeetingParticipant& me,
    identity::ISelfIdentityCallback* /*self_callback*/, bool /*make_identities_manager*/)
    : Contextified(gctx),
      LabelingLogger(nullptr, "LPL-OPICSender"),
      app_(app),
      meeting_desc_(meeting_desc),
      me_(me) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

OnParticipantInfoChangedSender::~OnParticipantInfoChangedSender() = default;

void OnParticipantInfoChangedSender::Send(const std::shared_ptr<Context>& /*ctx*/,
                                          const State& /*state*/,
                                          const ParticipantInfoUser& /*leader*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void OnParticipantInfoChangedSender::SetLeader(const std::shared_ptr<Context>& /*ctx*/,
                                               const ParticipantInfoUser& /*leader*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

ParticipantInfo OnParticipantInfoChangedSender::GetParticipantInfoAndClearPending(
    const std::shared_ptr<Context>& /*ctx*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void OnParticipantInfoChangedSender::SendUserIdentity(
    const std::shared_ptr<Context>& /*ctx*/, const MeetingParticipant& /*participant*/,
    const ParticipantInfoUserIdentity& /*identity*/, const std::string& /*failure_reason*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void OnParticipantInfoChangedSender::OnIdentitySharingToken(
    const std::shared_ptr<Context>& /*ctx*/, const MeetingParticipant& /*participant*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void OnParticipantInfoChangedSender::OnIdentitySharingTokensReady(
    const std::shared_ptr<Context>& /*ctx*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void OnParticipantInfoChangedSender::Shutdown(const std::shared_ptr<Context>& /*ctx*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void OnParticipantInfoChangedSender::workerLoop() {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool OnParticipantInfoChangedSender::tickLocked(const std::shared_ptr<Context>& /*ctx*/,
                                                std::unique_lock<std::mutex>& /*lock*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void OnParticipantInfoChangedSender::mergeIdentitiesToQueueLocked() {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

const State& OnParticipantInfoChangedSender::currentStateLocked() const {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void OnParticipantInfoChangedSender::log(const std::shared_ptr<Context>& /*ctx*/,
                                         const State& /*state*/, const ParticipantInfo& /*info*/,
                                         const std::string& /*label*/) const {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

ParticipantInfo OnParticipantInfoChangedSender::getDiff(const State& /*old_state*/,
                                                        const State& /*new_state*/,
                                                        const ParticipantInfoUser& /*leader*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

ParticipantInfo OnParticipantInfoChangedSender::makeParticipantInfo(
    const State& /*state*/, const ParticipantInfoUser& /*leader*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

}  // namespace jexobase::lpl
