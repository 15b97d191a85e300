#include "facade/jexo_app_event.h"

#include <stdexcept>
#include <utility>

#include "core/host_gate.h"

namespace jexobase {

JexoAppEvent::~JexoAppEvent() = default;

void JexoAppEvent::Pump() { throw std::runtime_error("JexoAppEvent::Pump not implemented"); }

bool JexoAppEvent::ShutdownMeeting(const ShutdownMeetingMapKey& /*key*/, bool /*all*/) {
  return false;
}

bool JexoAppEvent::ReleaseMeetingApp(const IJexoMeetingApp* /*app*/) { return false; }

std::string JexoAppEvent::GetType() const {
  throw std::runtime_error("JexoAppEvent::GetType not implemented");
}

std::string JexoAppEvent::Printf() const { return GetType(); }

const ShutdownMeetingMapKey* JexoAppEvent::Instance() const { return nullptr; }

const IJexoMeetingApp* JexoAppEvent::MeetingApp() const { return nullptr; }

void JexoAppEvent::SetLife(std::shared_ptr<HostGate> life) { life_ = std::move(life); }

}  // namespace jexobase
