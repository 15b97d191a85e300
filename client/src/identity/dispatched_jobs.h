#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "api/meeting_participant.h"

namespace jexobase {

class Context;
class IClock;

namespace identity {

// The participants whose verification jobs one dispatch handed out and that
// have not ended yet, and those of them that were verified. The dispatch
// waits for them through the user's clock, so a test clock decides when the
// job wait runs out.
class DispatchedJobs {
 public:
  using Key = MeetingParticipant::MapKey;

  // Ends the job of `key` when the job leaves its scope, however it leaves.
  class Ending {
   public:
    Ending(DispatchedJobs& jobs, const Key& key) : jobs_(jobs), key_(key) {}
    ~Ending() { jobs_.Ended(key_); }
    Ending(const Ending&) = delete;
    Ending& operator=(const Ending&) = delete;

   private:
    DispatchedJobs& jobs_;
    Key key_;
  };

  // Cancelling `ctx` ends a wait early.
  DispatchedJobs(IClock& clock, std::shared_ptr<Context> ctx);
  ~DispatchedJobs();
  DispatchedJobs(const DispatchedJobs&) = delete;
  DispatchedJobs& operator=(const DispatchedJobs&) = delete;

  void Added(const Key& key);
  void Ended(const Key& key);
  // The job of `key` verified its participant.
  void Verified(const Key& key);
  // The participants handed out whose jobs did not verify them: refused,
  // failed, cut off, cancelled or never run.
  std::vector<Key> Unverified();
  // Waits until every job has ended or the context is cancelled, at most
  // `timeout`; the participants whose jobs were still running when it ran
  // out (none when it did not).
  std::vector<Key> WaitFor(std::chrono::milliseconds timeout);

 private:
  IClock& clock_;
  std::shared_ptr<Context> ctx_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t cancel_waiter_;
  std::unordered_set<Key> running_;
  std::unordered_set<Key> added_;
  std::unordered_set<Key> verified_;
};

}  // namespace identity
}  // namespace jexobase
