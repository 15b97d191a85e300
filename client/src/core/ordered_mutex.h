#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace jexobase {

// The locks a thread may hold across database statements, in the one order
// it may take them. A write batch owns its connection for the batch's length
// and every other statement on it waits, so a thread that held the
// connection and then waited for a lock another thread holds while that
// thread waits for the connection would hang both. A thread holding one of
// these takes only those after it, or one it holds already: they are
// recursive, for a batch's own statements take the connection again.
//
// Two locks of one rank have no order between them. The stored tails and the
// user records are locked per database file: a thread holds at most one
// lock of each of those ranks, and taking a second file's is reported, but
// for one order: a shadow's check takes the stored tails of its floor
// witness's file (the service's, which it may mend) before its own file's,
// and the service's own loads never take a shadow's. So the witness's lock
// is taken as a rank of its own, before the stored tails. The
// connection and its record index are per connection: a thread may read
// through a second connection while its batch owns one, so a second lock of
// those ranks is not reported here; the write batch reports a batch that
// would span two contexts' connections (ReportUnorderedLock).
//
// Test builds report a lock taken out of this order (core/check_report.h). Other
// builds check nothing.
enum class LockRank {
  // The stored tails of a floor witness's file, taken by a shadow's check.
  kFloorWitnessTails,
  kStoredTails,
  kUserRecords,
  kDBConnection,
  // What is kept in memory of a connection's records: it reads them.
  kStoredRecordIndex,
};

class OrderedMutex {
 public:
  explicit OrderedMutex(LockRank rank) : rank_(rank) {}
  OrderedMutex(const OrderedMutex&) = delete;
  OrderedMutex& operator=(const OrderedMutex&) = delete;

  LockRank rank() const { return rank_; }
  void lock() { lockAs(rank_); }
  void unlock() { unlockAs(rank_); }
  // Taken, and released, as a lock of rank `as`: the stored tails of a file
  // taken as a floor witness's.
  void lockAs(LockRank as);
  void unlockAs(LockRank as);

 private:
  const LockRank rank_;
  std::recursive_mutex mutex_;
};

// A lock held of a mutex shared with others (one a database file's
// connections share), which it keeps alive until it is released.
class OrderedLock {
 public:
  explicit OrderedLock(std::shared_ptr<OrderedMutex> mutex);
  // The mutex taken as a lock of rank `as` (OrderedMutex::lockAs).
  OrderedLock(std::shared_ptr<OrderedMutex> mutex, LockRank as);
  ~OrderedLock();
  OrderedLock(const OrderedLock&) = delete;
  OrderedLock& operator=(const OrderedLock&) = delete;

  void unlock();
  // Takes it again after unlock().
  void lock();

 private:
  std::shared_ptr<OrderedMutex> mutex_;
  const LockRank rank_;
  bool held_ = true;
};

// In the builds that check, reports a lock of `rank` about to be taken
// while the thread holds another lock of that rank that has no order with
// it (two contexts' connections); other builds check nothing.
void ReportUnorderedLock(LockRank rank);

// In the builds that check, called on a thread about to wait for an
// OrderedMutex another thread holds, with its rank; empty removes it.
void SetOrderedMutexWaitHookForTests(std::function<void(LockRank)> hook);

}  // namespace jexobase
