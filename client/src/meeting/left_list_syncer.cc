#include "meeting/left_list_syncer.h"

#include <exception>
#include <set>
#include <utility>

#include "api/bulletin_board_filter.h"
#include "core/log_level.h"
#include "core/protocol_constants.h"
#include "core/take_down.h"
#include "core/trace_logger.h"
#include "meeting/lpl.h"
#include "meeting/rekey_controller.h"
#include "runtime/get_from_board_task.h"
#include "runtime/timed_dispatch.h"

namespace jexobase {

LeftListSyncer::LeftListSyncer(GlobalContext* gctx, IJexoMeetingApp* app, MeetingDesc meeting_desc,
                               MeetingParticipant me, TimedDispatch& timed_dispatch,
                               lpl::Runner& lpl, RekeyController& rekey_ctl)
    : Contextified(gctx),
      LabelingLogger(GetLog(), "LS"),
      app_(app),
      meeting_desc_(std::move(meeting_desc)),
      me_(std::move(me)),
      timed_dispatch_(timed_dispatch),
      lpl_(lpl),
      rekey_ctl_(rekey_ctl) {
  scheduleInterval();
}

LeftListSyncer::~LeftListSyncer() = default;

void LeftListSyncer::OnBulletinBoardPKPsReady() {
  std::call_once(started_once_, [this] { scheduleNow(); });
}

void LeftListSyncer::run(std::shared_ptr<Context> const& ctx) {
  TraceLogger const trace(ctx, "run", this, "run", __LINE__);
  try {
    std::vector<BulletinBoardItem> items;
    std::vector<MeetingParticipant> to_remove;
    GetUsersToRekeyAndRemove(ctx, items, to_remove);
    if (!to_remove.empty()) {
      Log(ctx, nullptr, "run", __LINE__, "forcing rekey because we would remove left users",
          LogLevel_Info);
      rekey_ctl_.ForceRekey(ctx);
    }
  } catch (TakeDown const&) {
    // The meeting's leave ends the loop: no error, and no next round.
    throw;
  } catch (std::exception const& e) {
    Log(ctx, nullptr, "run", __LINE__,
        std::string("unexpected error during left list loop: ") + e.what(), LogLevel_Error);
  }
  scheduleInterval();
}

void LeftListSyncer::GetUsersToRekeyAndRemove(std::shared_ptr<Context> const& ctx,
                                              std::vector<BulletinBoardItem>& items,
                                              std::vector<MeetingParticipant>& to_remove) {
  TraceLogger const trace(ctx, "GetUsersToRekeyAndRemove", this, "GetUsersToRekeyAndRemove",
                          __LINE__);
  auto const keyed = lpl_.GetKeyedParticipants();
  BulletinBoardFilter const key_packs{&kBulletinBoardCategoryParticipantKeyPack, nullptr};
  items = GetFromBoardTask::RunSync(*GetManager(), *GetClock(), ctx, app_, meeting_desc_, me_,
                                    key_packs);
  // Ordered as MeetingParticipant compares, without the profile: a
  // participant who renamed itself still has its key pack. The authors are
  // looked up where they stand in `items`, not copied once more per pass.
  auto const before = [](MeetingParticipant const* a, MeetingParticipant const* b) {
    return *a < *b;
  };
  std::set<MeetingParticipant const*, decltype(before)> on_board(before);
  for (auto const& item : items) {
    Log(ctx, nullptr, "GetUsersToRekeyAndRemove", __LINE__,
        "bulletin board user: " + item.author.printf(), LogLevel_Debug);
    on_board.insert(&item.author);
  }
  for (auto const& user : keyed) {
    Log(ctx, nullptr, "GetUsersToRekeyAndRemove", __LINE__, "lpl user: " + user.printf(),
        LogLevel_Debug);
    MeetingParticipant const participant = user.get_participant();
    if (on_board.count(&participant) == 0) {
      Log(ctx, nullptr, "GetUsersToRekeyAndRemove", __LINE__,
          "roster/LPL mismatch on: " + user.printf_short(), LogLevel_Info);
      to_remove.push_back(participant);
    }
  }
}

void LeftListSyncer::scheduleNow() {
  timed_dispatch_.ScheduleTask([this](std::shared_ptr<Context> const& ctx) { run(ctx); },
                               std::chrono::milliseconds(0));
}

void LeftListSyncer::scheduleInterval() {
  timed_dispatch_.ScheduleTask([this](std::shared_ptr<Context> const& ctx) { run(ctx); },
                               left_list_syncer_interval);
}

}  // namespace jexobase
