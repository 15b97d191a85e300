#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace jexobase {

class Context;
class HostGate;

// Every frame the library hands its host (a web request, its cancel) is
// for one entry object, and must pass that object's own host gate: its
// destroy and Uninit wait for the frames under way and cut off the next. A
// frame that passes only some other gate the thread holds (the service's,
// for a mail object's request) may be made after its object let go of the
// host. Test builds check it against a record of their own: the object
// whose public call (or Init) runs on a thread is noted for every Context
// made there, and so for its Clones, which carry its work to other
// threads; each frame is checked against the object of its Context. The
// library's threads go on with the object of the thread that started them,
// so that a Context made on a worker outside every call still names the
// object the worker serves. A frame is reported (core/check_report.h) when
// its thread holds no pass of that object's gate, when that object is
// gone, or, through a gate, when its Context names no object. Other builds
// note and check nothing.

// The object some work is for, held weakly: none when it is not known; a
// gate that expired once the object is gone.
using FrameObject = std::optional<std::weak_ptr<const HostGate>>;

// For as long as it lives, the work on this thread is for the object whose
// host gate is `object`: the Contexts made meanwhile are that object's.
class FrameObjectScope {
 public:
  explicit FrameObjectScope(const HostGate& object);
  // The same for an object its owner knows only weakly: one already gone
  // is still named, so that a frame of what is made for it is reported.
  explicit FrameObjectScope(std::weak_ptr<const HostGate> object);
  ~FrameObjectScope();
  FrameObjectScope(const FrameObjectScope&) = delete;
  FrameObjectScope& operator=(const FrameObjectScope&) = delete;

 private:
  FrameObject previous_;
};

// The object the work on the thread that makes it is for, handed on to a
// thread it starts: every library thread takes over its starter's
// (runtime/thread.h), until a call there names another.
class StartersFrameObject {
 public:
  StartersFrameObject();
  // First thing on the new thread.
  void TakeOver() const;

 private:
  FrameObject object_;
};

// For the Context itself: `made` is for the object the work on this thread
// is for, or, when it is a Clone, for the object of `from`.
void NoteFrameObjectOf(const Context& made, const Context* from);
// For the Context itself, as it goes: its record goes with it.
void ForgetFrameObjectOf(const Context& gone);

// Reports `what`, a frame for `ctx` about to reach the host, when this
// thread holds no pass of the gate of the object `ctx` is for, in the
// builds that check.
void CheckFramePassesItsObject(const Context& ctx, const char* what);

// Whether this thread holds a pass of `gate`: kept beside the gate's own
// record of the passes each thread holds (core/host_gate.cc).
bool HoldsPassOf(const HostGate& gate);
// Whether this thread holds a pass of any gate.
bool HoldsAnyPass();

// How many live Contexts name an object, in the builds that check; none in
// others.
std::size_t FrameObjectRecordCount();

}  // namespace jexobase
