#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
// has none, so that the pass drops it. A board read may hold part of the
// board with nothing saying so: a keyed participant whose departure the
// host did not report is taken as gone only once every read for a whole
// interval left it out; until then its items as last read stand in for it.
// A keyed participant a rekey pass's read held nothing of is boxed nothing
// of the pass's key: the first check whose read holds its items forces
// another pass.
// Its checks run on the meeting's worker through the timed dispatch, which
// the owner shuts down before destroying the syncer.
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
  // `items` becomes the board's key-pack items, with those last read of a
  // keyed participant the read left out while it is not yet taken as gone;
  // every keyed participant taken as gone is appended to `to_remove`.
  // Blocks for the host's answer when called on a worker; any thread.
  void GetUsersToRekeyAndRemove(std::shared_ptr<Context> const& ctx,
                                std::vector<BulletinBoardItem>& items,
                                std::vector<MeetingParticipant>& to_remove);
  // The same for a rekey pass, which boxes its key for `items`: a keyed
  // participant it holds nothing of, not taken as gone, is owed a box, and
  // the first check whose read holds its items forces another pass.
  void ReadForPass(std::shared_ptr<Context> const& ctx, std::vector<BulletinBoardItem>& items,
                   std::vector<MeetingParticipant>& to_remove);

 private:
  // Who reads the board: a check of the syncer's own, or a rekey pass.
  enum class Reader { kCheck, kPass };
  // What the reads showed of one keyed participant.
  struct Sighting {
    // Its items in the latest read that held any.
    std::vector<BulletinBoardItem> items;
    // Monotonic nanoseconds of the first read of those since that left it
    // out.
    std::optional<std::int64_t> missing_since;
  };

  // Both reads; whether it holds items of a participant owed a box.
  bool read(std::shared_ptr<Context> const& ctx, std::vector<BulletinBoardItem>& items,
            std::vector<MeetingParticipant>& to_remove, Reader reader);
  void scheduleNow();
  void scheduleInterval();

  IJexoMeetingApp* app_;
  MeetingDesc meeting_desc_;
  MeetingParticipant me_;
  TimedDispatch& timed_dispatch_;
  lpl::Runner& lpl_;
  std::once_flag started_once_;
  RekeyController& rekey_ctl_;
  std::mutex sightings_mu_;
  // One per keyed participant of the latest read.
  std::map<MeetingParticipant, Sighting> sightings_;
  // Keyed participants a pass boxed nothing, its read holding nothing of
  // theirs, and no pass's read held anything of since; under
  // `sightings_mu_`.
  std::set<MeetingParticipant> unboxed_;
};

}  // namespace jexobase
