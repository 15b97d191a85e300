#pragma once

#include <optional>

#include "core/context.h"
#include "core/host_gate.h"
#include "core/library_thread.h"
#include "core/slot_holding.h"
#include "runtime/app_slot.h"

namespace jexobase {

namespace jxmail {
class IJxmailApp;
}  // namespace jxmail
namespace voicemail {
class IVoicemailApp;
}  // namespace voicemail

// The e-mail and voicemail app slots of a queue, shared with what else
// carries their holders' host calls (the web layer), which may outlive the
// queue.
struct MailAppSlots {
  explicit MailAppSlots(jxmail::IJxmailApp* jxmail_app = nullptr) : jxmail(jxmail_app) {}

  // The holding of the object that a host call made now on this thread for
  // `src_app`, other than into its app (a web request, or its cancel
  // later), is of (HolderOfCallOn its slot): the one this thread's work on
  // that slot is bound to, else the slot's holding now (of no object when none holds it, or for a
  // slot set for good); none for an application that holds no slot.
  std::optional<SlotHolding> HolderOfCallFor(Context::SourceApplication src_app) const;
  // For such a call of `holder`'s (HolderOfCallFor): the pass of its
  // object's gate, for as long as the call runs, so that the object's
  // Uninit and destroy wait for it; none for no holder, or a slot set for
  // good. Once that gate is closed, or that holding ended (another object,
  // or the same in its next life, may hold the slot), the object has let go
  // of the host: ThrowHostCutOff throws.
  std::optional<HostGate::Pass> EnterHolderOf(Context::SourceApplication src_app,
                                              std::optional<SlotHolding> holder) const;

  // Binds this thread's host calls through mail slots to `holder`, the
  // holding of the object the work it runs is of, until the binding goes:
  // they reach that object in that holding or none, never the next holder
  // of its slot, through that slot or one made where it was; calls
  // through any other slot are as on an unbound thread. None (work of an app
  // set for good) leaves the thread unbound; a binding inside another hands
  // the outer one back when it goes. A library thread started meanwhile to
  // do part of the work is bound alike for its life (LibraryThread::Start).
  class ThreadBinding;
  [[nodiscard]] ThreadBinding BindThisThread(std::optional<SlotHolding> holder) const;
  // The holding this thread's work is bound to, for a call through `slot`,
  // one of these: the binding answers only for the slot it binds, so a
  // call through another (the host calls the other slot's object from
  // inside this work) is that slot's holder's, as on an unbound thread.
  // None when the thread is not bound, or bound to another slot's work.
  template <typename App>
  static std::optional<SlotHolding> BoundHolderOn(AppSlot<App> const& slot) {
    const std::optional<SlotHolding> bound = LibraryThread::BoundWork();
    if (bound && slot.Takes(*bound)) return bound;
    return std::nullopt;
  }
  // The holding that a call through `slot` on this thread is of: the
  // bound one (BoundHolderOn), else the slot's holding now.
  template <typename App>
  static SlotHolding HolderOfCallOn(AppSlot<App> const& slot) {
    const std::optional<SlotHolding> bound = BoundHolderOn(slot);
    return bound ? *bound : slot.Holding();
  }
  // The hold of `slot`, one of these, for a host call on this thread.
  template <typename App>
  HeldApp<App> HoldOnThisThread(AppSlot<App> const& slot) const {
    const std::optional<SlotHolding> bound = BoundHolderOn(slot);
    return bound ? slot.HoldFor(*bound) : slot.Hold();
  }

  AppSlot<jxmail::IJxmailApp> jxmail;
  AppSlot<voicemail::IVoicemailApp> voicemail;
};

class MailAppSlots::ThreadBinding {
 public:
  ThreadBinding(const ThreadBinding&) = delete;
  ThreadBinding& operator=(const ThreadBinding&) = delete;
  ~ThreadBinding();

 private:
  friend struct MailAppSlots;
  explicit ThreadBinding(std::optional<SlotHolding> holder);

  const LibraryThread::WorkBinding outer_;
};

}  // namespace jexobase
