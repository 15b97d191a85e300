#pragma once

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace jexobase::db {

// What the busy time-out is measured on: it bounds the elapsed time of a
// wait, not a count of its sleeps.
using BusyClock = std::chrono::steady_clock;

namespace internal {

// The start of a busy time-out, set at its first wait for another
// connection's lock of the file; shared by every wait that draws on it.
using BusySince = std::shared_ptr<std::optional<BusyClock::time_point>>;

// The busy time-out a connection's waits draw on: those of its handles'
// busy handler and of the fresh reads it makes for a statement. Kept with
// the handle (internal::ConnLink), so that the rows of a read that outlive
// their connection still wait on live memory. Used under the connection's
// owner lock.
class BusyTimeOut {
 public:
  // A statement starts, or a later step of a read's rows (which may come
  // after other statements waited): its waits draw on a time-out begun at
  // its own first wait, or on the caller's, should its thread be inside a
  // BusyWait.
  void Start();
  std::optional<BusyClock::time_point>& Since() const { return *current_; }

 private:
  const BusySince own_ = std::make_shared<std::optional<BusyClock::time_point>>();
  BusySince current_ = own_;
};

// Every wait of a statement on `db` for another connection's lock of the
// file draws on `time_out`.
void WaitWhenBusy(sqlite3* db, BusyTimeOut* time_out);

}  // namespace internal

// The busy time-out of a caller that waits for another connection's lock of
// the file holding none of its own locks, not even the connection's, and
// tries again between steps: each Step waits one step of it (the hook below
// sees it) and is false, waiting no more, once the time-out has passed
// since the first. While it lives, every statement its thread runs (the
// reads that settle a connection's key and the steps of a read's rows too)
// waits within this same time-out instead of one of its own: however the
// caller's waits fall between its steps and its statements, together they
// last no longer than the one time-out.
class BusyWait {
 public:
  BusyWait();
  ~BusyWait();
  BusyWait(const BusyWait&) = delete;
  BusyWait& operator=(const BusyWait&) = delete;

  bool Step();

 private:
  const internal::BusySince since_;
  // The time-out this thread's statements drew on before this one.
  internal::BusySince outer_;
};

// Called on a thread whose statement is about to wait for another
// connection's lock of its file, before each wait; empty removes it.
void SetBusyWaitHookForTests(std::function<void()> hook);
// From now on the busy time-out reads the time from `now`; empty restores
// BusyClock.
void SetBusyWaitClockForTests(std::function<BusyClock::time_point()> now);

}  // namespace jexobase::db
