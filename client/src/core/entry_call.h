#pragma once

#include "core/frame_object_check.h"
#include "core/lifecycle.h"
#include "core/public_call.h"

namespace jexobase {

// One public call of an entry object (the facade, the service, the phone,
// the e-mail and voicemail objects) on the calling thread: the call on the
// thread's stack, and a hold on the object's life from the moment it
// enters. A destroy from another host thread, or from a callback nested in
// the call, frees the object only once the call has returned, and the host
// hears nothing more once the destroy has returned. Every public call of
// those objects makes one first; only their Init and Uninit, which change
// the life itself, make a bare PublicCall.
class EntryCall {
 public:
  explicit EntryCall(Lifecycle& lifecycle) : use_(lifecycle), object_(*lifecycle.HostCalls()) {}
  EntryCall(const EntryCall&) = delete;
  EntryCall& operator=(const EntryCall&) = delete;

  // The object was up when the call began: what Init made stays until the
  // call returns.
  bool Up() const { return use_.Up(); }

 private:
  // Declared first, so that it ends last: the hold ends inside the call,
  // and a destroy the hold's end carries out waits for the outermost call.
  PublicCall call_;
  Lifecycle::Use use_;
  // The work of the call is the object's: its frames pass the object's gate.
  FrameObjectScope object_;
};

// The same for a call that hands the object an answer, from any host
// thread: it keeps the object from being freed, but does not hold off a
// take-down (the answer is then dropped), so that a thread handing answers
// never keeps the object from going down.
class AnswerCall {
 public:
  explicit AnswerCall(Lifecycle& lifecycle) : keep_(lifecycle), object_(*lifecycle.HostCalls()) {}
  AnswerCall(const AnswerCall&) = delete;
  AnswerCall& operator=(const AnswerCall&) = delete;

 private:
  PublicCall call_;
  Lifecycle::Keep keep_;
  FrameObjectScope object_;
};

}  // namespace jexobase
