/*
 * Keeps, under one mutex, which meeting instances are marked shut down, who owns them, and the
 * gates that host calls pass, grouped by instance and app. A join opens a life or takes over an
 * unowned one, and Life hands its gate to that app's work. Ending or releasing closes gates under
 * the lock and answers them, so that AwaitCallsElsewhere can wait for running calls without
 * holding mutex_; Awaited then drops the ones an end had set aside. No entry of lives_ is left
 * with an empty list, because Life reads the last element unchecked.
 */
#include "runtime/shutdown_meetings.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>

#include "core/clock.h"

namespace jexobase {
namespace {
// Atomic because it is read without mutex_; null means that no clock was chosen. The pointer is
// not owned.
std::atomic<IClock*> g_calls_elsewhere_clock{nullptr};
}  // namespace

void ShutdownMeetings::ShutdownMeeting(MeetingDesc const& meeting_desc,
                                       MeetingParticipant const& participant, MeetingOwner owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ShutdownMeetingMapKey key(meeting_desc, participant);
  if (owners_.Owns(key, owner)) meetings_.insert(key);
}

void ShutdownMeetings::JoinMeeting(MeetingDesc const& meeting_desc,
                                   MeetingParticipant const& participant, MeetingOwner owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ShutdownMeetingMapKey key(meeting_desc, participant);
  owners_.Joined(key, owner);
  meetings_.erase(key);
  if (owner.IsWholeInstance()) {
    // A new life of the instance as a whole: every app's work there starts
    // afresh, and what holds an older gate keeps it.
    for (auto entry = lives_.begin(); entry != lives_.end();) {
      // erase answers the next entry, so the loop has no step of its own; stepping from an erased
      // iterator would be undefined.
      entry = entry->first.instance == key ? lives_.erase(entry) : std::next(entry);
    }
    return;
  }
  // Creates an empty list when the app has no work here yet; both paths below leave at least one
  // life in it.
  std::vector<OneLife>& lives = lives_[LifeKey{key, owner.App()}];
  // What the app's work made before the join is the joining object's.
  if (!lives.empty() && lives.back().owner.IsWholeInstance() && !lives.back().gate->Ended()) {
    // Work queued before the join keeps the gate it holds, and this owner's end now closes it.
    // Were the last life already ended, as after a release, its gate could pass no new call, so a
    // fresh one is added instead.
    lives.back().owner = owner;
    return;
  }
  // Added last, which makes it the gate Life hands out; an older object's life of the same app
  // stays in front of it.
  lives.push_back(OneLife{std::make_shared<HostGate>(), owner});
}

ShutdownMeetings::EndedLives ShutdownMeetings::EndMeeting(MeetingDesc const& meeting_desc,
                                                          MeetingParticipant const& participant,
                                                          MeetingOwner owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ShutdownMeetingMapKey key(meeting_desc, participant);
  // Ownership is asked before owners_ is told of the end, so the answer is the one that held when
  // the end began.
  if (owners_.Owns(key, owner)) meetings_.erase(key);
  owners_.Ended(key, owner);
  return endLivesLocked(key, owner, true);
}

void ShutdownMeetings::JoinFailed(MeetingDesc const& meeting_desc,
                                  MeetingParticipant const& participant, MeetingOwner owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the ownership changes here: the shut-down mark and the lives stay as they are.
  owners_.JoinFailed(ShutdownMeetingMapKey(meeting_desc, participant), owner);
}

ShutdownMeetings::EndedLives ShutdownMeetings::ReleaseMeeting(MeetingDesc const& meeting_desc,
                                                              MeetingParticipant const& participant,
                                                              MeetingOwner owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ShutdownMeetingMapKey key(meeting_desc, participant);
  if (owners_.Owns(key, owner)) meetings_.insert(key);
  // The ended lives stay in lives_, so Life goes on answering an ended gate for them, and a later
  // EndMeeting finds them, answers them again and forgets them.
  return endLivesLocked(key, owner, false);
}

ShutdownMeetings::EndedLives ShutdownMeetings::endLivesLocked(ShutdownMeetingMapKey const& instance,
                                                              MeetingOwner owner, bool forget) {
  EndedLives ended;
  for (auto entry = lives_.begin(); entry != lives_.end();) {
    std::vector<OneLife>& lives = entry->second;
    if (entry->first.instance == instance) {
      for (auto life = lives.begin(); life != lives.end();) {
        // A single object passes over lives of other owners and over unowned ones; the latter are
        // left for ReleaseApp or for an end of the whole instance.
        if (!owner.IsWholeInstance() && life->owner != owner) {
          ++life;
          continue;
        }
        life->gate->End();
        ended.push_back(life->gate);
        // Set aside in the same locked step that removes it from lives_, so a ReleaseApp running
        // in between cannot miss a gate whose calls are still being waited for.
        if (forget) awaited_.emplace(entry->first.app, life->gate);
        life = forget ? lives.erase(life) : std::next(life);
      }
    }
    entry = lives.empty() ? lives_.erase(entry) : std::next(entry);
  }
  return ended;
}

void ShutdownMeetings::MeetingMade(MeetingOwner owner) {
  // A meeting object made without an app makes no call into one.
  if (owner.App() == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // One entry for each object made: two objects of one app give two entries, and the app counts as
  // held until both are released.
  made_.emplace(owner.App(), owner);
}

ShutdownMeetings::EndedLives ShutdownMeetings::ReleaseApp(MeetingOwner owner) {
  EndedLives ended;
  const IJexoMeetingApp* const app = owner.App();
  if (app == nullptr) return ended;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto [first_made, past_made] = made_.equal_range(app);
  const auto made =
      std::find_if(first_made, past_made, [&](const auto& entry) { return entry.second == owner; });
  // Erases one entry only, even if equal ones exist, so that each release undoes one MeetingMade.
  if (made != past_made) made_.erase(made);
  // These gates are copied and not removed: the end that set them aside still waits for them, and
  // Awaited takes them out.
  const auto [first_awaited, past_awaited] = awaited_.equal_range(app);
  for (auto awaited = first_awaited; awaited != past_awaited; ++awaited) {
    ended.push_back(awaited->second);
  }
  // Keys sort by instance first, so one app's entries are scattered and the whole map has to be
  // walked.
  for (auto entry = lives_.begin(); entry != lives_.end();) {
    std::vector<OneLife>& lives = entry->second;
    if (entry->first.app == app) {
      // Moves the unowned lives to the back and keeps the owned ones in order, so the newest owned
      // life stays last. For example, an ended unowned life followed by one of owner B becomes B,
      // then the unowned one, which is ended and cut off.
      const auto unowned =
          std::stable_partition(lives.begin(), lives.end(),
                                [](const OneLife& life) { return !life.owner.IsWholeInstance(); });
      for (auto life = unowned; life != lives.end(); ++life) {
        life->gate->End();
        ended.push_back(life->gate);
      }
      lives.erase(unowned, lives.end());
    }
    entry = lives.empty() ? lives_.erase(entry) : std::next(entry);
  }
  return ended;
}

ShutdownMeetings::LifeGate ShutdownMeetings::Life(MeetingDesc const& meeting_desc,
                                                  MeetingParticipant const& participant,
                                                  const IJexoMeetingApp* app) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ShutdownMeetingMapKey key(meeting_desc, participant);
  const auto found = lives_.find(LifeKey{key, app});
  if (found != lives_.end()) return found->second.back().gate;
  // Nothing would end a gate kept for an unnamed app's work in an instance
  // neither joined nor shut down: it is the holder's alone.
  if (app == nullptr && !owners_.IsJoined(key) && meetings_.count(key) == 0) {
    return std::make_shared<HostGate>();
  }
  // Late work of a meeting object the host let go of: its release has
  // returned, and no later one would end a life opened now.
  if (app != nullptr && made_.count(app) == 0) {
    auto ended = std::make_shared<HostGate>();
    ended->End();
    return ended;
  }
  // Reached only when the key had no entry, so this is its first life. The default owner marks it
  // as unowned, which lets a later JoinMeeting take it over.
  std::vector<OneLife>& lives = lives_[LifeKey{key, app}];
  lives.push_back(OneLife{std::make_shared<HostGate>(), MeetingOwner()});
  return lives.back().gate;
}

ShutdownMeetings::LifeGate ShutdownMeetings::LifeOf(MeetingDesc const& meeting_desc,
                                                    MeetingParticipant const& participant,
                                                    MeetingOwner owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found =
      lives_.find(LifeKey{ShutdownMeetingMapKey(meeting_desc, participant), owner.App()});
  if (found == lives_.end()) return nullptr;
  // Looks at the whole list, since a newer join of the same app may have put its life behind this
  // owner's. A released life is found too, with its gate ended.
  for (const OneLife& life : found->second) {
    if (life.owner == owner) return life.gate;
  }
  return nullptr;
}

void ShutdownMeetings::Awaited(EndedLives const& ended) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto entry = awaited_.begin(); entry != awaited_.end();) {
    // Compares the shared pointers, so only the very gates passed in are dropped, whichever app
    // they are filed under.
    const bool done = std::find(ended.begin(), ended.end(), entry->second) != ended.end();
    entry = done ? awaited_.erase(entry) : std::next(entry);
  }
}

bool ShutdownMeetings::Owns(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
                            MeetingOwner owner) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return owners_.Owns(ShutdownMeetingMapKey(meeting_desc, participant), owner);
}

bool ShutdownMeetings::IsMeetingShutdown(MeetingDesc const& meeting_desc,
                                         MeetingParticipant const& participant) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every task of a meeting asks; while none was left, no key is built.
  if (meetings_.empty()) return false;
  return meetings_.count(ShutdownMeetingMapKey(meeting_desc, participant)) != 0;
}

std::size_t ShutdownMeetings::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return meetings_.size();
}

std::size_t ShutdownMeetings::LifeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  // Adds up lives rather than map entries: one app with an older and a newer life in an instance
  // counts as two.
  for (const auto& [key, lives] : lives_) count += lives.size();
  return count;
}

std::size_t ShutdownMeetings::MadeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return made_.size();
}

std::size_t ShutdownMeetings::AwaitedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return awaited_.size();
}

std::size_t ShutdownMeetings::OwnerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return owners_.Size();
}

bool ShutdownMeetings::AwaitCallsElsewhere(EndedLives const& ended, TakeDownBudget const* budget) {
  IClock* const chosen = g_calls_elsewhere_clock.load();
  // A take-down's own clock goes before the one chosen for tests, and that before the system
  // clock. The choice holds for the whole call, so both ends of each time difference come from the
  // same clock.
  IClock& clock = budget != nullptr   ? budget->Steady()
                  : chosen != nullptr ? *chosen
                                      : *g_systemClock;
  const std::int64_t start = clock.MonotonicTime();
  const std::chrono::nanoseconds bound = HostGate::kCloseWait;
  // Once false it stays false, yet the loop goes on: the wait stands left of the && and so runs
  // for each gate.
  bool none_left = true;
  for (const LifeGate& gate : ended) {
    // Measured anew for each gate, so that all share one bound: were it 5 seconds and the first
    // gate took 3, the second would get 2. Past the bound the rest get zero, not a negative time.
    const std::chrono::nanoseconds spent(clock.MonotonicTime() - start);
    const std::chrono::nanoseconds left =
        budget != nullptr ? budget->Left() : std::max(bound - spent, std::chrono::nanoseconds(0));
    // An ended gate answers the life it ended, and opens no later one.
    none_left = gate->AwaitCallsElsewhere(gate->End(), clock, left) && none_left;
  }
  return none_left;
}

void ShutdownMeetings::SetCallsElsewhereClockForTests(IClock* clock) {
  g_calls_elsewhere_clock = clock;
}

}  // namespace jexobase
