#pragma once

#include <functional>
#include <type_traits>
#include <utility>

namespace jexobase {

// One public call of the library on the calling thread, for as long as the
// guard lives; every public entry point of every entry object makes one
// first. Callbacks the library raises while it serves a host call run
// nested inside that call, and the host may make any public call from
// there. A step that frees or replaces what the calls on the stack still
// use (a destroy, a last release, Uninit, the Init that follows it) goes
// through AtOutermost: it waits until the outermost public call on the
// thread has returned, so that no call ever returns into a freed object.
class PublicCall {
 public:
  PublicCall();
  // The outermost guard carries out the steps that waited for it, in the
  // order they were asked for.
  ~PublicCall();
  PublicCall(const PublicCall&) = delete;
  PublicCall& operator=(const PublicCall&) = delete;

  // Runs `step`, a lifecycle step of `object`, at once when no public call
  // is on the thread's stack, else when the outermost one returns. Either
  // way it runs as an outermost call of its own. A step never throws out of
  // here.
  template <typename Object>
  static void AtOutermost(Object* object, std::function<void()> step) {
    atOutermost(whole(object), std::move(step));
  }
  // True while a step of `object` waits or runs.
  template <typename Object>
  static bool StepPending(Object* object) {
    return stepPending(whole(object));
  }
  // Runs `step` of `object` (an Init) at once and returns its answer, unless
  // a step of the object waits or runs (the Init after an Uninit): then the
  // step queues behind it, as AtOutermost, and counts as accepted (true).
  template <typename Object>
  static bool BehindPendingSteps(Object* object, std::function<bool()> step) {
    return behindPendingSteps(whole(object), std::move(step));
  }
  // True while a public call runs on this thread: a callback that reaches
  // the host outside one would miss the deferral (test builds check it).
  static bool Inside();

 private:
  // The whole object, whichever of its bases names it.
  template <typename Object>
  static const void* whole(Object* object) {
    if constexpr (std::is_polymorphic_v<Object>) {
      return dynamic_cast<const void*>(object);
    } else {
      return object;
    }
  }
  // `object` is the whole object, whichever of its bases named it.
  static void atOutermost(const void* object, std::function<void()> step);
  static bool stepPending(const void* object);
  static bool behindPendingSteps(const void* object, std::function<bool()> step);
};

}  // namespace jexobase
