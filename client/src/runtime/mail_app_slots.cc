/*
 * Routes host calls made outside the mail apps themselves to the e-mail or voicemail slot of their
 * source application, and binds threads to a slot holding. A caller takes the holding from
 * HolderOfCallFor first and later hands it to EnterHolderOf, which admits the call only while that
 * holding stands.
 */
#include "runtime/mail_app_slots.h"

#include <utility>

#include "core/library_thread.h"

namespace jexobase {

namespace {

template <typename App>
std::optional<HostGate::Pass> enterHolder(AppSlot<App> const& slot, SlotHolding holder) {
  HeldApp<App> held = slot.HoldFor(holder);
  if (held.app == nullptr) ThrowHostCutOff();
  // Only the pass leaves here; the app pointer served just as the test that the holding still
  // stands.
  return std::move(held.pass);
}

// `fn` of the slot that `src_app` takes; empty for an application that
// takes none.
template <typename Result, typename Fn>
Result onSlotOf(MailAppSlots const& slots, Context::SourceApplication src_app, Fn const& fn) {
  switch (src_app) {
    case Context::JB_JXMAIL:
      return fn(slots.jxmail);
    case Context::JB_VOICEMAIL:
      return fn(slots.voicemail);
    case Context::NONE:
    case Context::JB_SERVICE:
    case Context::JB_MEETING:
    case Context::JB_WEBINAR:
    case Context::JB_PHONE:
      break;
  }
  // For both callers this is an empty optional, so a JB_PHONE call gets no holder and then no
  // pass.
  return Result{};
}

}  // namespace

// The initialiser reads the previous binding before the body replaces it; nested bindings must
// therefore end in reverse order, on the thread that made them.
MailAppSlots::ThreadBinding::ThreadBinding(std::optional<SlotHolding> holder)
    : outer_(LibraryThread::BoundWork()) {
  LibraryThread::BindWork(holder);
}

MailAppSlots::ThreadBinding::~ThreadBinding() { LibraryThread::BindWork(outer_); }

MailAppSlots::ThreadBinding MailAppSlots::BindThisThread(std::optional<SlotHolding> holder) const {
  return ThreadBinding(holder);
}

std::optional<SlotHolding> MailAppSlots::HolderOfCallFor(Context::SourceApplication src_app) const {
  return onSlotOf<std::optional<SlotHolding>>(
      *this, src_app, [](auto const& slot) { return HolderOfCallOn(slot); });
}

std::optional<HostGate::Pass> MailAppSlots::EnterHolderOf(Context::SourceApplication src_app,
                                                          std::optional<SlotHolding> holder) const {
  if (!holder) return std::nullopt;
  return onSlotOf<std::optional<HostGate::Pass>>(
      *this, src_app, [holder](auto const& slot) { return enterHolder(slot, *holder); });
}

}  // namespace jexobase
