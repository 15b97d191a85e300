#include "meeting/admission_check_hook.h"

#ifdef JEXOBASE_ADMISSION_CHECK_HOOK
#include <mutex>
#include <optional>
#include <utility>
#endif

namespace jexobase {

#ifdef JEXOBASE_ADMISSION_CHECK_HOOK

namespace {
std::mutex g_mutex;
std::optional<MeetingParticipant> g_who;
std::function<void()> g_armed;
}  // namespace

void AdmissionCheckHook::Arm(const MeetingParticipant& who, std::function<void()> act) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  g_who = who;
  g_armed = std::move(act);
}

void AdmissionCheckHook::Disarm() {
  const std::lock_guard<std::mutex> lock(g_mutex);
  g_who.reset();
  g_armed = nullptr;
}

void AdmissionCheckHook::Reached(const MeetingParticipant& who) {
  std::function<void()> act;
  {
    const std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_who || !(*g_who == who)) return;
    g_who.reset();
    act = std::exchange(g_armed, nullptr);
  }
  if (act) act();
}

#else

void AdmissionCheckHook::Arm(const MeetingParticipant& /*who*/, std::function<void()> /*act*/) {}

void AdmissionCheckHook::Disarm() {}

void AdmissionCheckHook::Reached(const MeetingParticipant& /*who*/) {}

#endif

}  // namespace jexobase
