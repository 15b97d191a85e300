#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/held_reports.h"
#include "core/internal_error_extended_code.h"

namespace jexobase {

// How many times a read runs before it gives up when a rotation overtook
// every run. Rotations come one at a time, each a round of the host's, so a
// read overtaken this often is under a key rotating without end; its
// caller is told, rather than handed an outcome read with a replaced key.
inline constexpr int kSettledKeyReadRuns = 4;

// Runs `read` with what `settle(nullptr)` settles on (a Context::
// ReadKeySource::Settled: the key no rotation under way is about to
// replace), and again for as long as a rotation overtook the run. A
// rotation that begins while a read runs may post its link before the read
// reads the chain: the read then sees a generation sealed to a key it does
// not carry, and misses that generation's secrets, or fails for them. So
// once the read has ended, either way, `settle(&earlier)` asks again, and
// when a rotation begun since `earlier` left another key the read runs
// again with it; the first run no rotation overtook stands. A key changed
// outside every rotation (a new device made for a revoked one) leaves the
// outcome standing. `settle` may wait for a rotation to end, and throws
// when its caller gives up. A read overtaken on each of its
// kSettledKeyReadRuns runs throws ClientException. What a run reports on
// `ctx` (on this thread) and its clones is held with its outcome
// (RunReportHold), and dropped only when the read runs again: the last
// run's reports go on with its outcome, or with the failure of a read that
// gives up.
template <typename Settle, typename Read>
auto ReadWithSettledKey(Context& ctx, const Settle& settle, const Read& read)
    -> decltype(read(std::declval<const Context::ReadKeySource::Settled&>())) {
  Context::ReadKeySource::Settled settled = settle(nullptr);
  for (int run = 1;; ++run) {
    RunReportHold reports(ctx);
    std::optional<decltype(read(settled))> outcome;
    std::exception_ptr failed;
    try {
      outcome.emplace(read(settled));
    } catch (...) {
      failed = std::current_exception();
    }
    Context::ReadKeySource::Settled after;
    std::exception_ptr gave_up;
    try {
      after = settle(&settled);
    } catch (...) {
      gave_up = std::current_exception();
    }
    const bool overtaken = !gave_up && after.Overtakes(settled);
    if (overtaken && run < kSettledKeyReadRuns) {
      // Runs again: this run's outcome goes, and what it reported with it.
      settled = std::move(after);
      continue;
    }
    // No later run overtakes this one: what it did stands, with its
    // outcome or with the failure its caller gets.
    reports.Keep();
    if (gave_up) std::rethrow_exception(gave_up);
    if (overtaken) {
      throw ClientException(1,
                            "ReadWithSettledKey: the device key was rotated during each of " +
                                std::to_string(run) + " reads",
                            EXT_CODE_NONE);
    }
    if (failed) std::rethrow_exception(failed);
    return std::move(*outcome);
  }
}

}  // namespace jexobase
