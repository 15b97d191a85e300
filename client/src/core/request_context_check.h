#pragma once

#include <memory>
#include <string>

namespace jexobase {

class Context;

// A peer's request is cancelled by its caller's deadline and by the pool
// that serves it, through the context its work runs with. A wait its work
// makes on any other context (a fresh one, or a Clone, which has a canceler
// of its own) is one that nothing the pool does ends. The pool opens a
// RequestContextScope on its thread for the whole of a request; a context
// that follows the request's cancels joins the request while a
// RequestContextFollower lasts; work the request hands to another thread
// and waits for joins it there through a CallersWorkHandoff; and every
// wait a worker may make for what it does not make itself checks the
// context it is given. Test builds report a wait on a context that does
// not derive from the running request's, a wait on a request's context
// made on a thread that was not handed the request's work, and work queued
// with a request's context (core/check_report.h). Other builds check
// nothing.
class RequestContextScope {
 public:
  explicit RequestContextScope(const Context& request);
  ~RequestContextScope();
  RequestContextScope(const RequestContextScope&) = delete;
  RequestContextScope& operator=(const RequestContextScope&) = delete;

  // The contexts of one request: its own and those that follow it.
  class Members;

 private:
  std::shared_ptr<Members> previous_;
};

// Records, for the object's life, that `follower` is cancelled whenever
// `leader` is: within a request that `leader` derives from, `follower`
// derives from it too, on whichever thread does the request's work.
// Made on a thread that does the request's work.
class RequestContextFollower {
 public:
  RequestContextFollower(const Context& leader, const Context& follower);
  ~RequestContextFollower();
  RequestContextFollower(const RequestContextFollower&) = delete;
  RequestContextFollower& operator=(const RequestContextFollower&) = delete;

 private:
  // The request the follower joined, if any, and the follower's canceler.
  const std::shared_ptr<RequestContextScope::Members> request_;
  const void* const joined_;
};

class CallersWorkHandoff;

// The request a thread does the work of: the one it runs, or the one it
// carries for a caller (core/callers_work_handoff.h, which alone moves it).
class CarriedRequest {
 private:
  friend class CallersWorkHandoff;
  using Request = std::shared_ptr<RequestContextScope::Members>;
  // The request the calling thread does the work of; none outside one, and
  // none in the builds that do not check.
  static Request Running();
  // Makes `request` the one the calling thread carries and returns the one
  // before.
  static Request Exchange(Request request);
};

// Reports `what`, a wait on `ctx`, when the calling thread runs a request
// that `ctx` does not derive from, in the builds that check.
void CheckWaitOnRequestContext(const Context& ctx, const char* what);

// Reports `what`, work queued to run later with a clone of `ctx`, when `ctx`
// is a context of a request under way or of one that follows it, in the
// builds that check. Nobody waits for queued work, so it is no part of the
// request: the clone has a canceler of its own, which neither the request's
// deadline nor its pool reaches, and the request's share of the pool never
// sees its waits. Work that outlives its request starts from a context of
// its own.
void CheckQueuedOffRequestContext(const Context& ctx, const char* what);

}  // namespace jexobase
