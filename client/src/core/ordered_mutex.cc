#include "core/ordered_mutex.h"

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "core/check_report.h"

namespace jexobase {
namespace {

#ifdef JEXOBASE_LOCK_ORDER_CHECK
constexpr bool kEnabled = true;
#else
constexpr bool kEnabled = false;
#endif

constexpr std::size_t kRanks = static_cast<std::size_t>(LockRank::kStoredRecordIndex) + 1;

// How many times the thread holds a lock of each rank, and which lock of it.
thread_local std::array<int, kRanks> t_held{};
thread_local std::array<const OrderedMutex*, kRanks> t_holding{};

std::size_t index(LockRank rank) { return static_cast<std::size_t>(rank); }

// The ranks locked per database file, of which a thread holds one lock at
// most; the others are per connection (core/ordered_mutex.h).
bool isPerFile(LockRank rank) {
  return rank == LockRank::kFloorWitnessTails || rank == LockRank::kStoredTails ||
         rank == LockRank::kUserRecords;
}

using WaitHook = std::shared_ptr<const std::function<void(LockRank)>>;
std::mutex g_hook_mutex;
WaitHook g_wait_hook;

// `held` is a later rank the thread holds, or `taken` itself for a lock of
// it with no order.
void report(LockRank taken, LockRank held) {
  ReportFailedCheck("lock of rank " + std::to_string(index(taken)) + " taken while holding rank " +
                    std::to_string(index(held)) + ", which it may not be taken under");
}

void checkOrder(const OrderedMutex* taken, LockRank rank) {
  if (t_held[index(rank)] != 0) {
    if (t_holding[index(rank)] != taken && isPerFile(rank)) report(rank, rank);
    return;
  }
  for (std::size_t later = index(rank) + 1; later < kRanks; ++later) {
    if (t_held[later] == 0) continue;
    report(rank, static_cast<LockRank>(later));
    return;
  }
}

void runWaitHook(LockRank rank) {
  WaitHook hook;
  {
    const std::lock_guard<std::mutex> lock(g_hook_mutex);
    hook = g_wait_hook;
  }
  if (hook) (*hook)(rank);
}

}  // namespace

void OrderedMutex::lockAs(LockRank as) {
  if (kEnabled) {
    checkOrder(this, as);
    if (!mutex_.try_lock()) {
      runWaitHook(as);
      mutex_.lock();
    }
  } else {
    mutex_.lock();
  }
  if (t_held[index(as)]++ == 0) t_holding[index(as)] = this;
}

void OrderedMutex::unlockAs(LockRank as) {
  if (--t_held[index(as)] == 0) t_holding[index(as)] = nullptr;
  mutex_.unlock();
}

OrderedLock::OrderedLock(std::shared_ptr<OrderedMutex> mutex) : OrderedLock(mutex, mutex->rank()) {}

OrderedLock::OrderedLock(std::shared_ptr<OrderedMutex> mutex, LockRank as)
    : mutex_(std::move(mutex)), rank_(as) {
  mutex_->lockAs(rank_);
}

OrderedLock::~OrderedLock() {
  if (held_) unlock();
}

void OrderedLock::unlock() {
  held_ = false;
  mutex_->unlockAs(rank_);
}

void OrderedLock::lock() {
  mutex_->lockAs(rank_);
  held_ = true;
}

void ReportUnorderedLock(LockRank rank) {
  if (kEnabled) report(rank, rank);
}

void SetOrderedMutexWaitHookForTests(std::function<void(LockRank)> hook) {
  WaitHook installed =
      hook ? std::make_shared<const std::function<void(LockRank)>>(std::move(hook)) : nullptr;
  const std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_wait_hook = std::move(installed);
}

}  // namespace jexobase
