#include "runtime/mail_app_slots.h"

#include <utility>

namespace jexobase {

namespace {

template <typename App>
std::optional<HostGate::Pass> enterHolder(AppSlot<App> const& slot) {
  HeldApp<App> held = slot.Hold();
  if (held.app == nullptr) ThrowHostCutOff();
  return std::move(held.pass);
}

}  // namespace

std::optional<HostGate::Pass> MailAppSlots::EnterHolderOf(
    Context::SourceApplication src_app) const {
  switch (src_app) {
    case Context::JB_JXMAIL:
      return enterHolder(jxmail);
    case Context::JB_VOICEMAIL:
      return enterHolder(voicemail);
    case Context::NONE:
    case Context::JB_SERVICE:
    case Context::JB_MEETING:
    case Context::JB_WEBINAR:
    case Context::JB_PHONE:
      break;
  }
  return std::nullopt;
}

}  // namespace jexobase
