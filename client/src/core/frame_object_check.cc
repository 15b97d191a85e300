#include "core/frame_object_check.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/check_report.h"
#include "core/host_gate.h"

namespace jexobase {
namespace {

#ifdef JEXOBASE_FRAME_OBJECT_CHECK
constexpr bool kEnabled = true;
#else
constexpr bool kEnabled = false;
#endif

// The object the work on this thread is for; none when none is known.
// Held weakly, like every record below: an object's gate may go before the
// Contexts made for it, and a frame of one of those must not be taken for
// a frame of a later object that happens to reuse its address.
thread_local FrameObject t_object;

// The object of each live Context that has one, by its address. Never
// destroyed: a Context may be made after static destruction began.
struct Objects {
  std::mutex mutex;
  std::unordered_map<const Context*, std::weak_ptr<const HostGate>> of;
};
Objects& objects() {
  static Objects* const all = new Objects;
  return *all;
}

// What `ctx` is for: none when it names no object; an expired gate when
// its object is gone.
FrameObject objectOf(const Context& ctx) {
  Objects& all = objects();
  const std::lock_guard<std::mutex> lock(all.mutex);
  const auto found = all.of.find(&ctx);
  if (found == all.of.end()) return std::nullopt;
  return found->second;
}

void report(const char* what, const char* why) {
  ReportFailedCheck(std::string(what) +
                    " reached the host without a pass of its own object's gate: " + why);
}

}  // namespace

FrameObjectScope::FrameObjectScope(const HostGate& object)
    : FrameObjectScope(object.weak_from_this()) {}

FrameObjectScope::FrameObjectScope(std::weak_ptr<const HostGate> object) {
  if (kEnabled) previous_ = std::exchange(t_object, std::move(object));
}

FrameObjectScope::~FrameObjectScope() {
  if (kEnabled) t_object = std::move(previous_);
}

StartersFrameObject::StartersFrameObject() : object_(t_object) {}

void StartersFrameObject::TakeOver() const {
  if (kEnabled) t_object = object_;
}

void NoteFrameObjectOf(const Context& made, const Context* from) {
  if (!kEnabled) return;
  FrameObject object = from != nullptr ? objectOf(*from) : t_object;
  Objects& all = objects();
  const std::lock_guard<std::mutex> lock(all.mutex);
  // A Clone of a Context that names no object names none either, whatever
  // the thread it is made on is for.
  if (object) {
    all.of[&made] = std::move(*object);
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
  const FrameObject object = objectOf(ctx);
  if (!object) {
    // Through a gate, a frame is for some object: a Context that names none
    // was made where no call, Init or thread of any object ran.
    if (HoldsAnyPass()) report(what, "its Context names no object");
    return;
  }
  const std::shared_ptr<const HostGate> gate = object->lock();
  if (gate == nullptr) {
    report(what, "its object is gone");
  } else if (!HoldsPassOf(*gate)) {
    report(what, "it passed another");
  }
}

std::size_t FrameObjectRecordCount() {
  Objects& all = objects();
  const std::lock_guard<std::mutex> lock(all.mutex);
  return all.of.size();
}

}  // namespace jexobase
