#include "meeting/elapsed_time_checker.h"

#include <limits>

#include "core/clock.h"
#include "core/elapsed_time_exception.h"

namespace jexobase {
namespace {

// a - b, saturated at the ends of the range: the remote timestamp comes from
// a peer and may be anything.
std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// How far the peer's clock moved past ours from `from` to `to`.
std::int64_t gainBetween(const ElapsedTimeChecker::Reading& from,
                         const ElapsedTimeChecker::Reading& to) {
  return saturatingSub(saturatingSub(to.remote, from.remote), saturatingSub(to.local, from.local));
}

std::int64_t lagOf(const ElapsedTimeChecker::Reading& reading) {
  return saturatingSub(reading.local, reading.remote);
}

// Whether the peer's clock, seen at `held` sooner than at `from` by more
// than `limit`, has kept our pace since then up to `now` (nothing came sooner
// than `held`, which the caller knows) for a span of ours long enough that
// the pace from `from` to `held` would have gained `limit` again over it.
// A drift keeps coming sooner at its pace, so it never holds a reading that
// long; a start that came late, or a host catching up, settles and does.
bool heldLongEnough(const ElapsedTimeChecker::Reading& from,
                    const ElapsedTimeChecker::Reading& held, std::int64_t now, std::int64_t limit) {
  std::int64_t const gain = gainBetween(from, held);
  if (gain <= limit) return false;
  using Wide = unsigned __int128;
  Wide const since = magnitude(saturatingSub(now, held.local));
  Wide const before = magnitude(saturatingSub(held.local, from.local));
  return Wide{magnitude(gain)} * since >= Wide{magnitude(limit)} * before && now > held.local;
}

// Whether the peer's clock moved more than four times what ours did from
// `from` to `to`: no pace, but readings a host held back and passed on
// together.
bool passedOnTogether(const ElapsedTimeChecker::Reading& from,
                      const ElapsedTimeChecker::Reading& to) {
  return gainBetween(from, to) > 3 * saturatingSub(to.local, from.local);
}

ElapsedTimeException refusalFrom(const ElapsedTimeChecker::Reading& from,
                                 const ElapsedTimeChecker::Reading& reading,
                                 std::chrono::nanoseconds allowed) {
  return ElapsedTimeException(std::chrono::nanoseconds(saturatingSub(reading.remote, from.remote)),
                              std::chrono::nanoseconds(saturatingSub(reading.local, from.local)),
                              allowed);
}

}  // namespace

ElapsedTimeChecker::ElapsedTimeChecker(IClock* clock,
                                       std::chrono::nanoseconds max_elapsed_time_diff)
    : clock_(clock), max_elapsed_time_diff_(max_elapsed_time_diff) {}

void ElapsedTimeChecker::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  first_.reset();
  reference_.reset();
  step_.reset();
  pace_from_refused_ = false;
  last_taken_.reset();
  soonest_.reset();
  pace_from_.reset();
  soonest_since_pace_from_.reset();
  refused_since_pace_from_.reset();
  last_seen_.reset();
}

ElapsedTimeChecker::Reading ElapsedTimeChecker::Check(std::int64_t remote) {
  std::lock_guard<std::mutex> lock(mutex_);
  Reading reading{remote, clock_->MonotonicTime()};
  if (!reference_) return reading;
  std::int64_t const allowed = max_elapsed_time_diff_.count();
  // Past what the first reading's lateness can explain no history rule is
  // asked: the reading is no step, and is kept as none.
  if (gainBetween(*first_, reading) >
      allowed + std::chrono::nanoseconds(kLongestFirstDelay).count()) {
    throw refusalFrom(*first_, reading, max_elapsed_time_diff_);
  }
  if (gainBetween(*reference_, reading) > allowed) {
    // A reading passed on together with the one before it shows no pace of
    // its own, however long nothing came before the two: it confirms no
    // step, as a host holding readings back would have it seem to.
    if (!passedOnTogether(*last_seen_, reading) && confirmsStepLocked(reading)) {
      reading.moves_reference = true;
      return reading;
    }
    last_seen_ = reading;
    if (!step_ || lagOf(reading) < lagOf(*step_)) step_ = reading;
    if (!refused_since_pace_from_ || lagOf(reading) < lagOf(*refused_since_pace_from_)) {
      refused_since_pace_from_ = reading;
    }
    // Refused readings passed on together restart the history as taken
    // ones do: the readings after them are the first whose pace shows.
    if (passedOnTogether(*pace_from_, reading)) {
      restartPaceLocked(reading);
      pace_from_refused_ = true;
    }
    throw refusalFrom(*reference_, reading, max_elapsed_time_diff_);
  }
  // Saturated at the low end, the gain is beyond any allowed difference too.
  if (gainBetween(*soonest_, reading) < -allowed) {
    throw refusalFrom(*soonest_, reading, max_elapsed_time_diff_);
  }
  return reading;
}

bool ElapsedTimeChecker::confirmsStepLocked(const Reading& reading) const {
  if (!step_ || reading.remote <= step_->remote || reading.local <= step_->local) return false;
  // A clock seen to run ahead by more than half the allowed difference
  // before it crossed it is drifting: its crossing is no step, however
  // closely the next reading agrees with it. Judged between the readings
  // around the step alone, delays that vary by a second hide a drift that
  // gains less than that per reading. Unless the step has held since for
  // long enough: then what ran ahead was a host catching up, and settled.
  std::int64_t const half = max_elapsed_time_diff_.count() / 2;
  bool const ran_ahead = gainBetween(*pace_from_, *soonest_since_pace_from_) > half;
  bool const settled = ran_ahead && heldLongEnough(*pace_from_, *step_, reading.local, half);
  if (ran_ahead && !settled) return false;
  // A step that came after refused readings passed on together shows the
  // readings kept coming sooner once the host stopped holding them: a drift
  // that crossed comes sooner at every reading, a start that came late
  // settles. Only a reading that came no sooner than the step shows it
  // settled; our clock's span to the step is the host's holding, no pace.
  bool const after_passed_on = pace_from_refused_ && pace_from_->local < step_->local;
  if (after_passed_on && lagOf(reading) < lagOf(*step_)) return false;
  // The gain since the step at most half what the pace from the reading
  // taken last to the step would have gained over the same span of the
  // peer's clock, cross-multiplied so that nothing is divided: each factor
  // fits 64 bits unsigned, each product 128. Spans are the peer's: its
  // timestamps carry no delivery delay, so a drift read often keeps its
  // pace in them while ours vary by the delays. A drift fast enough to
  // cross soon after the reference keeps its pace from the reading taken
  // last to the step as well. Measured from the reference, a step hours
  // into a meeting reads as a drift so slow that no delivery's varying
  // delays keep below it.
  using Wide = unsigned __int128;
  Wide const gain_since_step = magnitude(gainBetween(*step_, reading));
  Wide const step_gain = magnitude(gainBetween(*last_taken_, *step_));
  Wide const span_to_step = magnitude(saturatingSub(step_->remote, last_taken_->remote));
  Wide const span_since_step = magnitude(saturatingSub(reading.remote, step_->remote));
  // Over a span of ours shorter than half the one to the step, a drift
  // gains less than the delays vary: such a reading is no evidence, and a
  // later one judges the step. A step that held long enough, or settled
  // after readings passed on together, is past that.
  Wide const ours_to_step = magnitude(saturatingSub(step_->local, last_taken_->local));
  Wide const ours_since_step = magnitude(saturatingSub(reading.local, step_->local));
  if (!settled && !after_passed_on && 2 * ours_since_step < ours_to_step) return false;
  return 2 * gain_since_step * span_to_step <= step_gain * span_since_step;
}

void ElapsedTimeChecker::restartPaceLocked(const Reading& from) {
  pace_from_ = from;
  soonest_since_pace_from_ = from;
  refused_since_pace_from_.reset();
}

void ElapsedTimeChecker::Commit(const Reading& reading) {
  std::lock_guard<std::mutex> lock(mutex_);
  Reading const taken{reading.remote, reading.local};
  auto const keepSoonest = [&taken](std::optional<Reading>& soonest) {
    if (!soonest || lagOf(taken) < lagOf(*soonest)) soonest = taken;
  };
  if (!reference_) first_ = taken;
  if (!reference_ || reading.moves_reference) {
    reference_ = taken;
    restartPaceLocked(taken);
  } else if (passedOnTogether(*pace_from_, taken)) {
    // The peer's clock moved more than four times what ours did: no pace,
    // but readings a host held back and passed on together. A clock that
    // fast crosses the allowed difference within a reading or two, where
    // the pace since the step judges it; one slower is held to the history.
    restartPaceLocked(taken);
  } else {
    keepSoonest(soonest_since_pace_from_);
    // A history past half the allowed difference that settled (a first
    // reading that came late, readings missed after it) is judged from
    // where it settled, or it would keep every later step refused. Nothing
    // may have come sooner since, taken or refused: a reading the host held
    // back, taken after refused ones came sooner, shows no settling.
    std::int64_t const half = max_elapsed_time_diff_.count() / 2;
    if ((!refused_since_pace_from_ ||
         lagOf(*refused_since_pace_from_) >= lagOf(*soonest_since_pace_from_)) &&
        heldLongEnough(*pace_from_, *soonest_since_pace_from_, taken.local, half)) {
      pace_from_ = soonest_since_pace_from_;
    }
  }
  step_.reset();
  pace_from_refused_ = false;
  last_taken_ = taken;
  last_seen_ = taken;
  keepSoonest(soonest_);
}

void ElapsedTimeChecker::SetOrCheckTimestamps(std::int64_t remote) { Commit(Check(remote)); }

std::optional<std::int64_t> ElapsedTimeChecker::LatestPeerTimeNow() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!soonest_) return std::nullopt;
  std::int64_t now = 0;
  if (__builtin_sub_overflow(clock_->MonotonicTime(), lagOf(*soonest_), &now) ||
      __builtin_add_overflow(now, max_elapsed_time_diff_.count(), &now)) {
    return std::nullopt;
  }
  return now;
}

}  // namespace jexobase
