#pragma once

// The tasks that write and delete entries of the host's secret store on the
// host's main thread, through the Manager's wrapper (which adds the
// development prefix and logs the access). A producer that must know when a
// write is done waits on SetupOnTaskHandled.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/task.h"

namespace jexobase {

class SecretStoreSetTask : public Task {
 public:
  SecretStoreSetTask(std::string const& key, std::vector<uint8_t> const& value);
  ~SecretStoreSetTask() override;
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "SecretStoreSetTask"; }
  bool CallsHostApp() const override { return false; }

 private:
  std::string key_;
  std::vector<uint8_t> value_;
};

class AwaitedDeletions;

// A task that takes a secret out of the host's store. It still reaches the
// host while the queue is flushed at shutdown: a sign-out queues its
// records' deletions without waiting for them, so a deletion dropped then
// would leave the secret stored. A write is not flushed: one that lands
// after a sign-out would be worse than one lost.
class SecretStoreDeletion : public Task {
 public:
  ~SecretStoreDeletion() override;
  // Deletes, then runs the notice that waited behind this deletion when it
  // was the last one left (AwaitedDeletions).
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) final;
  bool IsFlushable() const final { return true; }
  bool CallsHostApp() const override { return false; }
  std::shared_ptr<AwaitedDeletions> AwaitedBy() const final { return awaited_; }

 protected:
  // Takes the secret out of the store: whether it is gone (a failure the
  // task logged rather than threw leaves it stored).
  virtual bool deleteSecret(TaskInput const& input) = 0;

 private:
  friend class AwaitedDeletions;
  // The deletions this one is counted among, until it settles.
  std::shared_ptr<AwaitedDeletions> awaited_;
};

// The deletions that a notice to the host, which tells it a secret is gone,
// waits behind: the host never hears so while one of them is pending, or
// once one failed or was dropped. The notice is handed back to run when
// every deletion ran, or once one failed, and otherwise kept: the last
// deletion to run runs it, and one that fails runs it failing. A notice
// kept behind a deletion that goes unrun goes with it, unless it is dropped
// where UnrunDeletionNotices keeps it. Thread-safe.
class AwaitedDeletions : public std::enable_shared_from_this<AwaitedDeletions> {
 public:
  // Counts `deletion` among them; before it is queued.
  void Add(SecretStoreDeletion& deletion);
  // `notice` is to run behind them: handed back when it may run now (none
  // is pending, or one failed), else kept.
  std::unique_ptr<Task> Behind(std::unique_ptr<Task> notice);
  // What the notice `notice` checks as it runs: throws when one of them
  // failed or was dropped, so that the host is told the failure rather than
  // the secret's end; and, told apart from that, when one was still
  // running as the host was cut off, whose secret may or may not be gone.
  void CheckGone(const std::string& notice) const;
  // One of them still runs where the host is about to be cut off: unless
  // a run has the notice already, they did not finish, and the notice is
  // kept now by this thread's UnrunDeletionNotices, so that the run,
  // whenever it ends, hands it to no one. Whether a run has it (and tells
  // the host now).
  bool FailStillRunning();

 private:
  friend class SecretStoreDeletion;
  // One of them ran (`gone`: the secret went) or failed; the notice kept
  // when it is to run now.
  std::unique_ptr<Task> settle(bool gone);

  // What the host is told of them: one known stored outweighs one unknown.
  enum class Outcome {
    kGone,
    // One failed or was dropped: its secret is still stored.
    kStored,
    // One was still running at the cut-off: its secret may be stored.
    kUnknown,
  };

  mutable std::mutex mutex_;
  std::size_t pending_ = 0;
  Outcome outcome_ = Outcome::kGone;
  std::unique_ptr<Task> notice_;
  // A settled one handed the notice to its run.
  bool handed_ = false;
};

// While one lives on a thread, a notice that a deletion dropped unrun on
// that thread would take with it is kept here instead, now failing: what
// drops deletions while the host is still reached (Manager::DropSetAside)
// runs them, so that the host hears of the failure.
class UnrunDeletionNotices {
 public:
  UnrunDeletionNotices();
  ~UnrunDeletionNotices();
  UnrunDeletionNotices(const UnrunDeletionNotices&) = delete;
  UnrunDeletionNotices& operator=(const UnrunDeletionNotices&) = delete;

  // The notices kept so far.
  std::vector<std::unique_ptr<Task>> Take() { return std::move(kept_); }
  // Drops `task` unrun; one that fails unrun (a notice handed to the queue
  // on its own) is kept as the notice behind a dropped deletion is.
  static void Drop(std::unique_ptr<Task>& task);

 private:
  friend class SecretStoreDeletion;
  friend class AwaitedDeletions;
  // Kept by the innermost one of this thread; dropped when none lives,
  // which test builds report as a failed check: every drop of a queue's
  // tasks goes through one.
  static void keep(std::unique_ptr<Task> notice);

  UnrunDeletionNotices* const outer_;
  std::vector<std::unique_ptr<Task>> kept_;
};

class SecretStoreDeleteTask : public SecretStoreDeletion {
 public:
  explicit SecretStoreDeleteTask(std::string const& key);
  std::string GetType() const override { return "SecretStoreDeleteTask"; }

 private:
  bool deleteSecret(TaskInput const& input) override;

  std::string key_;
};

}  // namespace jexobase
