#include "runtime/mail_app_slots.h"

#include <utility>

#include "core/library_thread.h"

namespace jexobase {

namespace {

template <typename App>
std::optional<HostGate::Pass> enterHolder(AppSlot<App> const& slot, const void* holder) {
  HeldApp<App> held = slot.HoldFor(holder);
  if (held.app == nullptr) ThrowHostCutOff();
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
  return Result{};
}

}  // namespace

MailAppSlots::ThreadBinding::ThreadBinding(const MailAppSlots* slots, const void* holder)
    : outer_(LibraryThread::BoundWork()) {
  LibraryThread::BindWork({slots, holder});
}

MailAppSlots::ThreadBinding::~ThreadBinding() { LibraryThread::BindWork(outer_); }

MailAppSlots::ThreadBinding MailAppSlots::BindThisThread(std::optional<const void*> holder) const {
  return holder ? ThreadBinding(this, *holder) : ThreadBinding(nullptr, nullptr);
}

std::optional<const void*> MailAppSlots::BoundHolderOfThisThread() const {
  // A library thread this work started is bound as its starter was
  // (LibraryThread::Start).
  const LibraryThread::WorkBinding bound = LibraryThread::BoundWork();
  if (bound.slots != this) return std::nullopt;
  return bound.holder;
}

std::optional<const void*> MailAppSlots::HolderOfCallFor(Context::SourceApplication src_app) const {
  const std::optional<const void*> bound = BoundHolderOfThisThread();
  return onSlotOf<std::optional<const void*>>(
      *this, src_app, [&bound](auto const& slot) { return bound ? bound : slot.Holder(); });
}

std::optional<HostGate::Pass> MailAppSlots::EnterHolderOf(Context::SourceApplication src_app,
                                                          std::optional<const void*> holder) const {
  if (!holder) return std::nullopt;
  return onSlotOf<std::optional<HostGate::Pass>>(
      *this, src_app, [holder](auto const& slot) { return enterHolder(slot, *holder); });
}

}  // namespace jexobase
