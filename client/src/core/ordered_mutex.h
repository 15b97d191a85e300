#pragma once

#include <functional>
#include <mutex>

namespace jexobase {

// The locks a thread may hold across database statements, in the one order
// it may take them. A write batch owns its connection for the batch's length
// and every other statement on it waits, so a thread that held the
// connection and then waited for a lock another thread holds while that
// thread waits for the connection would hang both. A thread holding one of
// these takes only those after it, or one it holds already: they are
// recursive, for a batch's own statements take the connection again. Test
// builds report a lock taken out of this order (core/check_report.h). Other
// builds check nothing.
enum class LockRank {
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

  void lock();
  void unlock();

 private:
  const LockRank rank_;
  std::recursive_mutex mutex_;
};

// In the builds that check, reports a lock of `rank` about to be taken
// while the thread holds another lock of that rank that has no order with
// it (two contexts' connections); other builds check nothing.
void ReportUnorderedLock(LockRank rank);

// In the builds that check, called on a thread about to wait for an
// OrderedMutex another thread holds, with its rank; empty removes it.
void SetOrderedMutexWaitHookForTests(std::function<void(LockRank)> hook);

}  // namespace jexobase
