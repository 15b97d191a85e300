#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "api/bulletin_board_item.h"
#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "core/labeling_logger.h"
#include "runtime/contextified.h"

namespace jexobase {

class Context;
class IJexoMeetingApp;
class RekeyController;
class TimedDispatch;

namespace lpl {
class Runner;
}

// Catches departures the host never reported: every 10 s it compares the
// keyed participants of the leader participant list with the key-pack items
// on the bulletin board, and forces a rekey pass while a keyed participant
// has none, so that the pass drops it. Its checks run on the meeting's
// worker through the timed dispatch, which the owner shuts down before
// destroying the syncer.
class LeftListSyncer : public Contextified, public LabelingLogger {
 public:
  static constexpr std::chrono::milliseconds left_list_syncer_interval{10000};

  // None of the pointers or references is owned; all outlive the syncer.
  // Schedules the first check one interval from now.
  LeftListSyncer(GlobalContext* gctx, IJexoMeetingApp* app, MeetingDesc meeting_desc,
                 MeetingParticipant me, TimedDispatch& timed_dispatch, lpl::Runner& lpl,
                 RekeyController& rekey_ctl);
  ~LeftListSyncer() override;
  LeftListSyncer(LeftListSyncer const&) = delete;
  LeftListSyncer& operator=(LeftListSyncer const&) = delete;

  // The board's key packs are there: the first call schedules a check at
  // once, later calls do nothing.
  void OnBulletinBoardPKPsReady();
  // One check; the next is scheduled one interval later whatever happens.
  void run(std::shared_ptr<Context> const& ctx);
  // `items` becomes the board's key-pack items; every keyed participant
  // without one is appended to `to_remove`. Blocks for the host's answer
  // when called on a worker.
  void GetUsersToRekeyAndRemove(std::shared_ptr<Context> const& ctx,
                                std::vector<BulletinBoardItem>& items,
                                std::vector<MeetingParticipant>& to_remove);

 private:
  void scheduleNow();
  void scheduleInterval();

  IJexoMeetingApp* app_;
  MeetingDesc meeting_desc_;
  MeetingParticipant me_;
  TimedDispatch& timed_dispatch_;
  lpl::Runner& lpl_;
  std::once_flag started_once_;
  RekeyController& rekey_ctl_;
};

}  // namespace jexobase
