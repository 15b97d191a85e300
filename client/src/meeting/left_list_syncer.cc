#include "meeting/left_list_syncer.h"

#include <stdexcept>

namespace jexobase {

LeftListSyncer::LeftListSyncer(GlobalContext*, IJexoMeetingApp* app, MeetingDesc,
                               MeetingParticipant, TimedDispatch& timed_dispatch, lpl::Runner& lpl,
                               RekeyController& rekey_ctl)
    : Contextified(nullptr),
      LabelingLogger(nullptr, "LS"),
      app_(app),
      timed_dispatch_(timed_dispatch),
      lpl_(lpl),
      rekey_ctl_(rekey_ctl) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

LeftListSyncer::~LeftListSyncer() = default;

void LeftListSyncer::OnBulletinBoardPKPsReady() {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void LeftListSyncer::run(std::shared_ptr<Context> const&) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void LeftListSyncer::GetUsersToRekeyAndRemove(std::shared_ptr<Context> const&,
                                              std::vector<BulletinBoardItem>&,
                                              std::vector<MeetingParticipant>&) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void LeftListSyncer::scheduleNow() {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void LeftListSyncer::scheduleInterval() {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

}  // namespace jexobase
