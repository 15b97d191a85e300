#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/reaper.h"

namespace jexobase {

class IClock;

// What every call of an entry object into its host goes through. Once the
// host is cut off (the object is destroyed, or an Uninit ends its life
// while a take-down runs or waits on another thread) no host call begins: a
// test of a flag before the call would leave a window in which the cut-off
// returns and the call is made all the same, through an app the host may
// already have freed.
//
// What the gate promises: a host call is made only while it holds a Pass,
// taken while the gate was open, and the thread that closes the gate waits
// for the Passes held on other threads before it returns, up to a bound. It
// never waits for the Passes of its own thread (a destroy asked from inside
// a host call) and never without one: a host call may itself wait for the
// thread that closes the gate, and the bound turns that deadlock into a
// delay. A host call still running when the bound runs out began before the
// cut-off and is left to finish; no other begins. A Pass serves one host
// call: work that makes several takes one for each (a log line, then an
// answer), so that its later calls are not made once the gate has closed.
class HostGate : public std::enable_shared_from_this<HostGate> {
 public:
  // How long closing the gate waits for the host calls on other threads.
  static constexpr std::chrono::milliseconds kCloseWait{500};

  // Held by one host call for as long as it runs; false when the gate was
  // closed and the call must not be made.
  class Pass {
   public:
    Pass(Pass&& other) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class HostGate;
    Pass(HostGate* gate, std::uint64_t life);
    HostGate* gate_;
    // A shared gate outlives its passes: the host call may free its owner.
    std::shared_ptr<HostGate> keep_;
    std::uint64_t life_;
    // Names the pass among those its thread holds.
    std::uint64_t held_ = 0;
    // On a library thread, whose pass the object's take-down waits for: the
    // program's end asked from inside the host call does not wait for it.
    Reaper::Hold thread_hold_;
  };

  // Test builds: what a host callback reports on entry, to make sure it is
  // the one call of the pass its thread took last, when that pass is one of
  // EnterForOneCall. A second call under it (work that kept one pass for
  // several calls) could begin after the gate was closed. Other builds
  // answer kOwn.
  enum class CallPass {
    kOwn,     // the pass taken last on this thread: unused, or not checked
    kNone,    // this thread holds no pass
    kShared,  // that pass has already served a host call
  };
  static CallPass ClaimPassForHostCall();

  // The object whose host calls pass the gate, told of each pass given back
  // on one of the library's threads: its take-down joins that thread, and
  // so waits for the pass (see LibraryThreadsIn).
  class Owner {
   public:
    // Runs outside the gate's lock, while the pass still counts as held:
    // the owner gives it back with Leave, under its own lock, and may then
    // carry out what waited for it.
    virtual void PassLeftOnALibraryThread(std::uint64_t life) = 0;

   protected:
    ~Owner() = default;
  };

  HostGate() = default;
  HostGate(const HostGate&) = delete;
  HostGate& operator=(const HostGate&) = delete;

  Pass Enter();
  // The same for a pass that serves exactly one host call: test builds
  // check that no second call is made under it.
  Pass EnterForOneCall();
  // A new life of the object: host calls may be made again. A gate closed
  // for good stays closed.
  void Open();
  // Turns away every host call from now on; returns the life it closed, for
  // AwaitCallsElsewhere.
  std::uint64_t Close();
  // The same, for good (the object is destroyed): not even a call of a
  // later life (ForTheNextLife) passes, and Open opens it no more.
  std::uint64_t End();
  // Whether End was called: no host call passes it again.
  bool Ended();

  // While it lives, the first host call this thread makes through `gate`
  // passes it even though it is closed on the object's last life: a call
  // that answers what the host asked after that life ended (the refusal of
  // an Init asked behind an Uninit that cut the host off). It serves that
  // one call only, so that nothing of the last life rides on it, and it
  // passes no gate closed for good.
  class ForTheNextLife {
   public:
    explicit ForTheNextLife(const HostGate& gate);
    ~ForTheNextLife();
    ForTheNextLife(const ForTheNextLife&) = delete;
    ForTheNextLife& operator=(const ForTheNextLife&) = delete;

   private:
    const HostGate* previous_;
  };
  // Tells `owner` (null: no one) of the passes given back on library
  // threads. Clearing it waits until no other thread is still telling the
  // last owner, which may go once this returns: an owner freed without the
  // take-down that waits for its passes (its destructor run by a plain
  // delete) is never called after that.
  void SetOwner(Owner* owner);
  // For the owner: gives back this thread's pass of `life`.
  void Leave(std::uint64_t life);
  // Whether one of the library's threads holds a pass: a host call it makes
  // may wait for the host thread that would take the object down, and the
  // take-down joins it.
  bool LibraryThreadsIn();
  // For a take-down that joins the library's threads: when none of them
  // holds a pass, turns them away from now on, until the next life opens
  // the gate, and answers true; else changes nothing and answers false. In
  // one step, so that no library thread enters a host call between the
  // test and the take-down, to wait there for a join of itself.
  bool TurnAwayLibraryThreads();
  // Waits on `clock`, up to `limit`, until none of the library's threads
  // holds a pass; true when none does.
  bool AwaitLibraryThreads(IClock& clock, std::chrono::nanoseconds limit);

  // Waits on `clock`, up to `limit`, until no host call that entered during
  // `life` or before is under way on another thread; true when none is.
  bool AwaitCallsElsewhere(std::uint64_t life, IClock& clock, std::chrono::nanoseconds limit);

  // Test builds: `hook` runs at the start of every Enter, before the gate
  // is tested (where a destroy from another thread may land). Other builds
  // ignore it. Null removes it.
  static void SetEnterHookForTests(std::function<void()> hook);

 private:
  struct Call {
    std::thread::id thread;
    std::uint64_t life;
    bool library;
  };
  void leave(std::uint64_t life);
  // Under mutex_.
  void forget(std::uint64_t life);

  std::mutex mutex_;
  std::condition_variable left_;
  bool open_ = true;
  bool ended_ = false;
  bool library_turned_away_ = false;
  Owner* owner_ = nullptr;
  // The threads telling owner_ of a pass they gave back, one entry a call.
  std::vector<std::thread::id> telling_owner_;
  std::uint64_t life_ = 0;
  std::vector<Call> calls_;
};

// Thrown for a host call turned away by a closed gate.
[[noreturn]] void ThrowHostCutOff();

// Makes `call` (a host call) through `gate`; once the gate is closed, `call`
// is not made and ThrowHostCutOff throws instead.
template <typename Call>
auto CallHost(HostGate& gate, Call&& call) -> decltype(call()) {
  const HostGate::Pass pass = gate.Enter();
  if (!pass) ThrowHostCutOff();
  return call();
}

}  // namespace jexobase
