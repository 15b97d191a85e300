#include "meeting/left_list_syncer.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <utility>

#include "api/bulletin_board_filter.h"
#include "core/lines_after_lock.h"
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
    bool const unboxed_back = read(ctx, items, to_remove, Reader::kCheck);
    if (!to_remove.empty()) {
      Log(ctx, nullptr, "run", __LINE__, "forcing rekey because we would remove left users",
          LogLevel_Info);
      rekey_ctl_.ForceRekey(ctx);
    } else if (unboxed_back) {
      Log(ctx, nullptr, "run", __LINE__,
          "forcing rekey because a keyed user the last pass could not box is on the board again",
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
  read(ctx, items, to_remove, Reader::kCheck);
}

void LeftListSyncer::ReadForPass(std::shared_ptr<Context> const& ctx,
                                 std::vector<BulletinBoardItem>& items,
                                 std::vector<MeetingParticipant>& to_remove) {
  read(ctx, items, to_remove, Reader::kPass);
}

bool LeftListSyncer::read(std::shared_ptr<Context> const& ctx,
                          std::vector<BulletinBoardItem>& items,
                          std::vector<MeetingParticipant>& to_remove, Reader reader) {
  TraceLogger const trace(ctx, "GetUsersToRekeyAndRemove", this, "GetUsersToRekeyAndRemove",
                          __LINE__);
  auto const keyed = lpl_.GetKeyedParticipants();
  BulletinBoardFilter const key_packs{&kBulletinBoardCategoryParticipantKeyPack, nullptr};
  items = GetFromBoardTask::RunSync(*GetManager(), *GetClock(), ctx, app_, meeting_desc_, me_,
                                    key_packs);
  std::int64_t const now = GetClock()->MonotonicTime();
  // Ordered as MeetingParticipant compares, without the profile: a
  // participant who renamed itself still has its key pack.
  std::map<MeetingParticipant, Sighting> seen;
  for (auto const& user : keyed) seen.try_emplace(user.get_participant());
  for (auto const& item : items) {
    Log(ctx, nullptr, "GetUsersToRekeyAndRemove", __LINE__,
        "bulletin board user: " + item.author.printf(), LogLevel_Debug);
    auto const it = seen.find(item.author);
    if (it != seen.end()) it->second.items.push_back(item);
  }
  // Asked before the syncer's lock is taken: the list's lock is never
  // taken under it.
  std::vector<bool> departure_heard;
  departure_heard.reserve(keyed.size());
  for (auto const& user : keyed) {
    Log(ctx, nullptr, "GetUsersToRekeyAndRemove", __LINE__, "lpl user: " + user.printf(),
        LogLevel_Debug);
    MeetingParticipant const participant = user.get_participant();
    departure_heard.push_back(seen.at(participant).items.empty() &&
                              lpl_.DepartureHeard(participant));
  }
  auto const interval = std::chrono::nanoseconds(left_list_syncer_interval).count();
  std::vector<BulletinBoardItem> stand_ins;
  bool const pass = reader == Reader::kPass;
  bool unboxed_back = false;
  LinesAfterLock lines(*this, ctx);
  std::lock_guard<std::mutex> lock(sightings_mu_);
  // A keyed participant a pass's read held nothing of, not even items last
  // read, is boxed nothing of its key yet stays keyed: the first check
  // whose read holds its items forces the pass that boxes it, as no other
  // pass may come for long.
  std::erase_if(unboxed_, [&](auto const& participant) { return !seen.contains(participant); });
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    MeetingParticipant const participant = keyed[i].get_participant();
    Sighting& sighting = seen.at(participant);
    if (!sighting.items.empty()) {
      unboxed_back = unboxed_back || unboxed_.contains(participant);
      if (pass) unboxed_.erase(participant);
      continue;
    }
    if (auto const last = sightings_.find(participant); last != sightings_.end()) {
      sighting = last->second;
    }
    if (!sighting.missing_since) sighting.missing_since = now;
    // One read alone never takes a participant as gone: the host's next
    // may hold its items again. Every read for a whole interval leaving
    // it out does, so a participant that went unreported is dropped within
    // two intervals.
    if (departure_heard[i] || now - *sighting.missing_since >= interval) {
      lines.Log("GetUsersToRekeyAndRemove", __LINE__,
                "roster/LPL mismatch on: " + keyed[i].printf_short(), LogLevel_Info);
      to_remove.push_back(participant);
      unboxed_.erase(participant);
    } else {
      lines.Log("GetUsersToRekeyAndRemove", __LINE__,
                "not on this board read, kept for now: " + keyed[i].printf_short(), LogLevel_Info);
      stand_ins.insert(stand_ins.end(), sighting.items.begin(), sighting.items.end());
      if (!pass) continue;
      if (sighting.items.empty() && participant != me_) {
        unboxed_.insert(participant);
      } else {
        unboxed_.erase(participant);
      }
    }
  }
  sightings_ = std::move(seen);
  items.insert(items.end(), std::make_move_iterator(stand_ins.begin()),
               std::make_move_iterator(stand_ins.end()));
  return unboxed_back;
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
