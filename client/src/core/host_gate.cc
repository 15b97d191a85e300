#include "core/host_gate.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "core/client_exception.h"
#include "core/clock.h"
#include "core/frame_object_check.h"
#include "core/host_call_again.h"
#include "core/host_gate_await_hook.h"
#include "core/host_wait_check.h"
#include "core/library_thread.h"

namespace jexobase {
namespace {

// The passes this thread holds, the last taken at the back: their gates,
// and, for the test builds' check, whether each has served a host call.
// Plain thread-local storage with no destructor: a host call made while the
// thread's other thread-locals are being destroyed (a destructor at the
// thread's or the program's end) still finds it. Passes nest only a few
// deep; past the bound they go untracked.
struct HeldPass {
  std::uint64_t id;
  HostGate* gate;
  bool one_call;
  bool served;
};
constexpr std::size_t kMaxHeldPasses = 32;
thread_local HeldPass t_held[kMaxHeldPasses];
thread_local std::size_t t_held_count = 0;
// The gate whose next host call on this thread is of a later life.
thread_local const HostGate* t_next_life = nullptr;
std::atomic<std::uint64_t> g_next_pass{1};

std::uint64_t notePassHeld(HostGate* gate) {
  const std::uint64_t id = g_next_pass.fetch_add(1, std::memory_order_relaxed);
  if (t_held_count < kMaxHeldPasses) t_held[t_held_count++] = {id, gate, false, false};
  return id;
}

void notePassLeft(std::uint64_t id) {
  for (std::size_t i = t_held_count; i-- > 0;) {
    if (t_held[i].id != id) continue;
    std::copy(t_held + i + 1, t_held + t_held_count, t_held + i);
    --t_held_count;
    return;
  }
}

void markOneCall(std::uint64_t id) {
  if (t_held_count > 0 && t_held[t_held_count - 1].id == id) {
    t_held[t_held_count - 1].one_call = true;
  }
}

#ifdef JEXOBASE_HOST_GATE_HOOK
using Hook = std::shared_ptr<const std::function<void()>>;
std::mutex g_hook_mutex;
Hook g_hook;
Hook g_await_hook;

void runHook(const Hook& installed) {
  Hook hook;
  {
    const std::lock_guard<std::mutex> lock(g_hook_mutex);
    hook = installed;
  }
  if (hook && *hook) (*hook)();
}

void installHook(Hook& slot, std::function<void()> hook) {
  Hook installed = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  const std::lock_guard<std::mutex> lock(g_hook_mutex);
  slot = std::move(installed);
}

void runEnterHook() { runHook(g_hook); }
void runAwaitHook() { runHook(g_await_hook); }

HostGate::CallPass claimHeldPass() {
  if (t_held_count == 0) return HostGate::CallPass::kNone;
  HeldPass& last = t_held[t_held_count - 1];
  if (std::exchange(last.served, true) && last.one_call) return HostGate::CallPass::kShared;
  return HostGate::CallPass::kOwn;
}
#else
void runEnterHook() {}
void runAwaitHook() {}
HostGate::CallPass claimHeldPass() { return HostGate::CallPass::kOwn; }
#endif

}  // namespace

void HostGate::SetEnterHookForTests(std::function<void()> hook) {
#ifdef JEXOBASE_HOST_GATE_HOOK
  installHook(g_hook, std::move(hook));
#else
  (void)hook;
#endif
}

void SetHostGateAwaitHookForTests(std::function<void()> hook) {
#ifdef JEXOBASE_HOST_GATE_HOOK
  installHook(g_await_hook, std::move(hook));
#else
  (void)hook;
#endif
}

void ThrowHostCutOff() {
  throw ClientException(1, "the host is cut off: the object is going", EXT_CODE_NONE);
}

HostGate::CallPass HostGate::ClaimPassForHostCall() { return claimHeldPass(); }

bool HoldsPassOf(const HostGate& gate) {
  return std::any_of(t_held, t_held + t_held_count,
                     [&gate](const HeldPass& held) { return held.gate == &gate; });
}

bool HoldsAnyPass() { return t_held_count != 0; }

HostGate::Pass::Pass(HostGate* gate, std::uint64_t life)
    : gate_(gate),
      keep_(gate == nullptr ? nullptr : gate->weak_from_this().lock()),
      life_(life),
      held_(gate == nullptr ? 0 : notePassHeld(gate)) {}

HostGate::Pass::Pass(Pass&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)),
      keep_(std::move(other.keep_)),
      life_(other.life_),
      held_(std::exchange(other.held_, 0)),
      thread_hold_(std::move(other.thread_hold_)) {}

HostGate::Pass::~Pass() {
  if (gate_ == nullptr) return;
  notePassLeft(held_);
  gate_->leave(life_);
}

HostGate::Pass HostGate::Enter() {
  runEnterHook();
  // Taken by the first call through this gate, whether or not it is open.
  const bool next_life = t_next_life == this;
  if (next_life) t_next_life = nullptr;
  const bool library = LibraryThread::JoinedByATakeDown();
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!open_ && (ended_ || !next_life)) return {nullptr, 0};
  if (library && library_turned_away_) return {nullptr, 0};
  calls_.push_back({std::this_thread::get_id(), life_, library});
  Pass pass{this, life_};
  if (library) pass.thread_hold_ = Reaper::Hold(this);
  return pass;
}

std::optional<HostGate::Pass> EnterForTheCallUnderWay() {
  if (t_held_count == 0) return std::nullopt;
  return t_held[t_held_count - 1].gate->Enter();
}

HostGate::Pass HostGate::EnterForOneCall() {
  Pass pass = Enter();
  if (pass) markOneCall(pass.held_);
  return pass;
}

void HostGate::leave(std::uint64_t life) {
  Owner* owner = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (owner_ == nullptr || !LibraryThread::JoinedByATakeDown()) {
      forget(life);
      return;
    }
    owner = owner_;
    telling_owner_.push_back(std::this_thread::get_id());
  }
  // Outside the lock: the owner takes its own, under which it calls the
  // gate. The pass still counts as held, and clearing the owner waits for
  // this call, so the owner is still there.
  owner->PassLeftOnALibraryThread(life);
  const std::lock_guard<std::mutex> lock(mutex_);
  telling_owner_.erase(
      std::find(telling_owner_.begin(), telling_owner_.end(), std::this_thread::get_id()));
  left_.notify_all();
}

void HostGate::Leave(std::uint64_t life) {
  const std::lock_guard<std::mutex> lock(mutex_);
  forget(life);
}

void HostGate::forget(std::uint64_t life) {
  const auto it = std::find_if(calls_.begin(), calls_.end(), [life](const Call& call) {
    return call.thread == std::this_thread::get_id() && call.life == life;
  });
  if (it != calls_.end()) calls_.erase(it);
  // Under the lock: the closing thread may free the gate's owner once it
  // sees no call left.
  left_.notify_all();
}

void HostGate::SetOwner(Owner* owner) {
  const std::thread::id self = std::this_thread::get_id();
  const auto told_elsewhere = [&] {
    return std::any_of(telling_owner_.begin(), telling_owner_.end(),
                       [&](std::thread::id thread) { return thread != self; });
  };
  bool wait = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    owner_ = owner;
    wait = owner == nullptr && told_elsewhere();
  }
  if (!wait) return;
  runAwaitHook();
  // Not bounded: the owner's call never waits for the host, nor for this
  // thread.
  std::unique_lock<std::mutex> lock(mutex_);
  left_.wait(lock, [&] { return !told_elsewhere(); });
}

bool HostGate::LibraryThreadsIn() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(calls_.begin(), calls_.end(), [](const Call& call) { return call.library; });
}

bool HostGate::TurnAwayLibraryThreads() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (std::any_of(calls_.begin(), calls_.end(), [](const Call& call) { return call.library; })) {
    return false;
  }
  library_turned_away_ = true;
  return true;
}

bool HostGate::AwaitLibraryThreads(IClock& clock, std::chrono::nanoseconds limit) {
  CheckNoMutexHeldForHostWait("host calls on the library's threads");
  std::unique_lock<std::mutex> lock(mutex_);
  return clock.cond_wait_for(&left_, lock, limit, [&] {
    return std::none_of(calls_.begin(), calls_.end(),
                        [](const Call& call) { return call.library; });
  });
}

void HostGate::Open() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  library_turned_away_ = false;
  if (open_) return;
  open_ = true;
  ++life_;
}

std::uint64_t HostGate::Close() {
  const std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
  return life_;
}

std::uint64_t HostGate::End() {
  const std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
  ended_ = true;
  return life_;
}

bool HostGate::Ended() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

HostGate::ForTheNextLife::ForTheNextLife(const HostGate& gate)
    : previous_(std::exchange(t_next_life, &gate)) {}

HostGate::ForTheNextLife::~ForTheNextLife() { t_next_life = previous_; }

bool HostGate::AwaitCallsElsewhere(std::uint64_t life, IClock& clock,
                                   std::chrono::nanoseconds limit) {
  CheckNoMutexHeldForHostWait("host calls of a closed gate");
  runAwaitHook();
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex_);
  return clock.cond_wait_for(&left_, lock, limit, [&] {
    return std::none_of(calls_.begin(), calls_.end(),
                        [&](const Call& call) { return call.thread != self && call.life <= life; });
  });
}

}  // namespace jexobase
