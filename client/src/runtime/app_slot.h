#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/host_gate.h"
#include "core/slot_holding.h"

namespace jexobase {

// One app slot of a queue that objects share, as one host call reaches it:
// read under a pass of its holder's gate, kept for that call, so that the
// holder's Uninit or destroy, which closes that gate before it frees the
// slot, waits for the call.
template <typename App>
struct HeldApp {
  App* app = nullptr;
  std::optional<HostGate::Pass> pass;
};

// The one app of its kind (the e-mail or voicemail app) of a queue that the
// objects over the service's user share: taken by an object for as long as
// it is initialised, with that object's host gate, and read by calls on any
// thread while the holder changes on another.
template <typename App>
class AppSlot {
 public:
  // A slot set for good, by a queue of its own: no holder, no gate.
  explicit AppSlot(App* app = nullptr) : app_(app) {}
  AppSlot(const AppSlot&) = delete;
  AppSlot& operator=(const AppSlot&) = delete;

  void Set(App* app) { app_ = app; }
  // A look-up only: a call into the app goes through Hold.
  App* Get() const { return app_; }

  // Gives the slot to `owner`, behind its `gate`, unless another owner
  // holds it: false, and nothing changes, then. Only the holder frees it,
  // so one object's Uninit never silences another's answers. An owner
  // names itself by its address, which is its own while it lives: it lets
  // the slot go before it goes.
  bool Claim(const void* owner, App* app, std::shared_ptr<HostGate> gate) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (holder_ != nullptr && holder_ != owner) return false;
    if (holder_ != owner) holding_ = NewSlotHolding(this);
    holder_ = owner;
    app_ = app;
    gate_ = std::move(gate);
    return true;
  }
  // Returns the holding that the release ended; none when `owner` did not
  // hold the slot.
  std::optional<SlotHolding> Release(const void* owner) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (holder_ != owner) return std::nullopt;
    holder_ = nullptr;
    app_ = nullptr;
    gate_.reset();
    return std::exchange(holding_, NewSlotHolding(this));
  }

  // The slot's holding now: that of the object holding it, or of no object
  // (the slot is set for good, or let go).
  SlotHolding Holding() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return holding_;
  }

  // The app, for one host call made for it; empty when its holder's gate is
  // closed, or no object holds a slot that has no app for good.
  HeldApp<App> Hold() const { return hold(std::nullopt); }
  // The same for a call that only `holding`'s object may hear (a Holding
  // answer of earlier): empty once that holding ended.
  HeldApp<App> HoldFor(SlotHolding holding) const { return hold(holding); }
  // Whether `holding` is of this slot (of any of its holders, now or
  // earlier), or of a slot made where this one was; never of another slot.
  bool Takes(SlotHolding holding) const { return holding.slot == this; }

 private:
  HeldApp<App> hold(std::optional<SlotHolding> only) const {
    for (;;) {
      std::shared_ptr<HostGate> gate;
      SlotHolding entered;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (only && holding_ != *only) return {};
        if (!gate_) return {app_.load(), std::nullopt};
        gate = gate_;
        entered = holding_;
      }
      // Entered outside the lock: the holder closes its gate, and waits for
      // the passes, before it takes the lock to free the slot.
      HeldApp<App> held;
      held.pass.emplace(gate->Enter());
      if (!*held.pass) return {};
      const std::lock_guard<std::mutex> lock(mutex_);
      if (gate_ == gate && holding_ == entered) {
        held.app = app_.load();
        return held;
      }
      // Another holding began meanwhile (the same object's next life may
      // open the same gate again): its own gate guards it now.
    }
  }

  mutable std::mutex mutex_;
  // Read without the lock by a look-up; changed with the holder under it.
  std::atomic<App*> app_;
  const void* holder_ = nullptr;
  SlotHolding holding_ = NewSlotHolding(this);
  std::shared_ptr<HostGate> gate_;
};

}  // namespace jexobase
