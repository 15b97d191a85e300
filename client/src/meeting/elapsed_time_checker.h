#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace jexobase {

class IClock;

// Checks that a peer's clock runs at the pace of ours: a timestamp may have
// moved from the reference by at most the allowed difference more than the
// local monotonic clock moved, and may have come at most the allowed
// difference later than the reading that came soonest. The first timestamp
// after a reset is the reference until a step shows it came late (see
// Check); however often the reference moves, no timestamp is taken that
// moved from the first by more than the allowed difference and
// kLongestFirstDelay more than our clock did. Safe from any thread.
class ElapsedTimeChecker {
 public:
  // The longest the first reading after a reset may have come late and its
  // lateness still be made up by steps. Only a reading that came late tells
  // a step from a clock running ahead, and a host choosing each delay can
  // make any fast clock read as steps: so what the steps may add up to is
  // bounded by what a first reading's lateness can explain, never by the
  // readings' history.
  static constexpr std::chrono::seconds kLongestFirstDelay{60};

  // The clock is not owned and outlives the checker.
  ElapsedTimeChecker(IClock* clock, std::chrono::nanoseconds max_elapsed_time_diff);
  ElapsedTimeChecker(ElapsedTimeChecker const&) = delete;
  ElapsedTimeChecker& operator=(ElapsedTimeChecker const&) = delete;

  // A peer's timestamp and the local monotonic time it was read at, both in
  // nanoseconds; `moves_reference` when, taken, it becomes the reference.
  struct Reading {
    std::int64_t remote = 0;
    std::int64_t local = 0;
    bool moves_reference = false;
  };

  // Forgets the first reading, the reference and any step seen.
  void Reset();
  // `remote` is the peer's monotonic time in nanoseconds. Throws
  // ElapsedTimeException when a reference is held and the peer's clock moved
  // past ours from it by more than the allowed difference, or from the first
  // reading by more than that and kLongestFirstDelay, or the reading came
  // later than the soonest one taken by more than the allowed difference.
  //
  // A reading can only come late, never before its timestamp, so the one
  // that came soonest shows the least the peer's clock reads: lateness is
  // judged from it, and a reference that came late widens nothing. A reading
  // later than that allows may be anyone's delay or replay and is no
  // evidence of the peer's clock: it changes nothing.
  //
  // One that came with less lag than the reference allows shows either that
  // the reference came late or that the peer's clock ran ahead. It is
  // refused, and kept as a step (the one with the least lag since a reading
  // was taken). A later reading confirms the step only when the readings on
  // either side of the crossing read as a step, not as a drift:
  // - since the reference the peer's clock kept our pace: the least lag
  //   taken since is at most half the allowed difference below the lag of
  //   the reading the pace is judged from. That is the reference, or a later
  //   reading that came sooner than the one judged from till then by more
  //   than three times what our clock moved between the two: the earlier
  //   one came late, held back and passed on with the later one, or the
  //   peer's clock runs so fast that the next rule refuses it. Delivery
  //   only adds lag, so the gain is how far the clock has been seen to run
  //   ahead; a drift crosses the allowed difference only once it has run
  //   ahead by nearly all of it, however near the next reading's delay
  //   brings it to the step's, so a drift is never confirmed. A drift also
  //   keeps coming sooner at its pace, where a late start, readings missed
  //   after it, or a host catching up settle: a reading more than half the
  //   allowed difference sooner than the one judged from, that nothing came
  //   sooner than since, for a span of ours over which the pace up to it
  //   would have gained as much again, is judged from when taken, and, as
  //   the step, is confirmed by the next rule alone;
  // - between the step and the later reading, the peer's clock kept our pace
  //   at least twice as closely as it did between the reading taken last and
  //   the step, per span of the peer's clock, which no delivery delay
  //   varies; and our clock moved at least half as much since the step as
  //   from the reading taken last to it, or the delays hide a drift. So a
  //   clock running fast enough to cross soon after the reference is never
  //   confirmed either, however often it is read.
  // A host may hold readings back and pass them on together, anywhere in
  // the meeting: while it holds them nothing comes, and what it passes on
  // comes late, so neither reads as the peer's clock keeping our pace.
  // Refused readings passed on together restart the history the first rule
  // reads, as taken ones do, and a step read after them is confirmed only
  // by a reading that came no sooner than it: once the host stops holding
  // readings, a drift comes sooner at every one, while a late start
  // settles; our clock's span to such a step is the host's holding, so the
  // second rule judges it by the peer's spans alone. A reading passed on
  // together with the one before it confirms no step, and a history is
  // judged from where it settled only when nothing came sooner since,
  // refused readings included.
  // A late reference, or a clock that stepped, settles after the step
  // however long into the meeting: the next reading confirms it when its
  // delivery's delay differs from the step's by well under half the step.
  // Up to its own reading a step reads as the start of a drift does, so that
  // reading is never taken; and the reference does not follow readings
  // within the allowed difference ahead of it, or a clock running fast would
  // carry it along reading by reading. Apart from the step and the restart
  // a refusal keeps, Check changes nothing: the reading returned counts only
  // through Commit, so that what the peer's message carries counts once the
  // message is taken.
  Reading Check(std::int64_t remote);
  // Takes `reading`: it becomes the reference when there is none or when it
  // confirmed a step, and the soonest when it came with the least lag; any
  // step seen is forgotten.
  void Commit(const Reading& reading);
  // Check, then Commit.
  void SetOrCheckTimestamps(std::int64_t remote);
  // The latest time the peer's clock may read now, as this checker allows
  // without a step confirmed: each committed reading was read once its
  // message had come, so the peer's clock is at least the local time less
  // the least lag seen, and it may run ahead of that by the allowed
  // difference. None without a committed reading.
  std::optional<std::int64_t> LatestPeerTimeNow();

 private:
  bool confirmsStepLocked(const Reading& reading) const;
  // Judges the peer's pace from `from` on.
  void restartPaceLocked(const Reading& from);

  IClock* clock_;
  std::chrono::nanoseconds max_elapsed_time_diff_;
  std::mutex mutex_;
  // The reading committed first since the reset: no step moves it.
  std::optional<Reading> first_;
  std::optional<Reading> reference_;
  // The refused reading ahead of the reference with the least lag since a
  // reading was taken.
  std::optional<Reading> step_;
  // The reading committed last.
  std::optional<Reading> last_taken_;
  // The committed reading with the least lag (local less remote time).
  std::optional<Reading> soonest_;
  // The reading the peer's clock's pace is judged from (see Check), and the
  // committed reading with the least lag since it.
  std::optional<Reading> pace_from_;
  std::optional<Reading> soonest_since_pace_from_;
  // The refused reading ahead of the reference with the least lag since
  // pace_from_, and whether pace_from_ is a refused one (passed on together)
  // since the reading taken last.
  std::optional<Reading> refused_since_pace_from_;
  bool pace_from_refused_ = false;
  // The reading taken or refused ahead of the reference last.
  std::optional<Reading> last_seen_;
};

}  // namespace jexobase
