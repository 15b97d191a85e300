#include "core/frame_object_check.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/check_report.h"

namespace jexobase {
namespace {

#ifdef JEXOBASE_FRAME_OBJECT_CHECK
constexpr bool kEnabled = true;
#else
constexpr bool kEnabled = false;
#endif

// The object the work on this thread is for; null when none is known.
thread_local const HostGate* t_object = nullptr;

// The object of each live Context that has one, by its address. Never
// destroyed: a Context may be made after static destruction began.
struct Objects {
  std::mutex mutex;
  std::unordered_map<const Context*, const HostGate*> of;
};
Objects& objects() {
  static Objects* const all = new Objects;
  return *all;
}

const HostGate* objectOf(const Context& ctx) {
  Objects& all = objects();
  const std::lock_guard<std::mutex> lock(all.mutex);
  const auto found = all.of.find(&ctx);
  return found == all.of.end() ? nullptr : found->second;
}

}  // namespace

FrameObjectScope::FrameObjectScope(const HostGate& object)
    : previous_(kEnabled ? std::exchange(t_object, &object) : nullptr) {}

FrameObjectScope::~FrameObjectScope() {
  if (kEnabled) t_object = previous_;
}

StartersFrameObject::StartersFrameObject() : object_(t_object) {}

void StartersFrameObject::TakeOver() const {
  if (kEnabled) t_object = object_;
}

void NoteFrameObjectOf(const Context& made, const Context* from) {
  if (!kEnabled) return;
  const HostGate* object = from != nullptr ? objectOf(*from) : t_object;
  Objects& all = objects();
  const std::lock_guard<std::mutex> lock(all.mutex);
  // A Clone of a Context that names no object names none either, whatever
  // the thread it is made on is for.
  if (object != nullptr) {
    all.of[&made] = object;
  } else {
    all.of.erase(&made);
  }
}

void ForgetFrameObjectOf(const Context& gone) {
  if (!kEnabled) return;
  Objects& all = objects();
  const std::lock_guard<std::mutex> lock(all.mutex);
  all.of.erase(&gone);
}

void CheckFramePassesItsObject(const Context& ctx, const char* what) {
  if (!kEnabled) return;
  const HostGate* object = objectOf(ctx);
  if (object == nullptr || HoldsPassOf(*object)) return;
  ReportFailedCheck(std::string(what) +
                    " reached the host without a pass of its own object's gate");
}

}  // namespace jexobase
