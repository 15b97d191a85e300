#include "core/public_call.h"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

namespace jexobase {

namespace {

struct Step {
  const void* object;
  std::function<void()> run;
};

// The calling thread's public calls: how deep they are nested, the steps
// waiting for the outermost one to return, and whose steps are running.
struct ThreadCalls {
  int depth = 0;
  bool draining = false;
  std::deque<Step> waiting;
  std::vector<const void*> running;
};

// Held behind a pointer with no destructor of its own: a host may make a
// public call from a static or thread-local destructor, after the thread's
// destructed objects are gone. The record lasts as long as the thread, so a
// call allocates nothing; one made once the thread is ending gets a record
// that lasts while its call does.
thread_local ThreadCalls* t_calls = nullptr;
thread_local bool t_thread_ending = false;

void releaseIfIdle() {
  if (!t_thread_ending || t_calls == nullptr || t_calls->depth != 0 || t_calls->draining ||
      !t_calls->waiting.empty() || !t_calls->running.empty()) {
    return;
  }
  delete t_calls;
  t_calls = nullptr;
}

// Gives the record back with the thread's other thread-local objects.
struct ThreadEnd {
  ~ThreadEnd() {
    t_thread_ending = true;
    releaseIfIdle();
  }
};

ThreadCalls& threadCalls() {
  if (t_calls == nullptr) {
    t_calls = new ThreadCalls;
    if (!t_thread_ending) {
      thread_local const ThreadEnd end;
    }
  }
  return *t_calls;
}

void runStep(Step step) {
  ThreadCalls& calls = threadCalls();
  calls.running.push_back(step.object);
  {
    const PublicCall call;
    try {
      step.run();
    } catch (...) {
      // Each step reports its own failures; the steps after it still run.
    }
  }
  calls.running.pop_back();
}

// Runs the waiting steps, and those they ask for in turn, one at a time.
void drain() {
  ThreadCalls& calls = threadCalls();
  if (calls.draining) return;
  calls.draining = true;
  while (!calls.waiting.empty()) {
    Step step = std::move(calls.waiting.front());
    calls.waiting.pop_front();
    runStep(std::move(step));
  }
  calls.draining = false;
}

}  // namespace

PublicCall::PublicCall() { ++threadCalls().depth; }

PublicCall::~PublicCall() {
  if (--threadCalls().depth == 0) drain();
  releaseIfIdle();
}

void PublicCall::atOutermost(const void* object, std::function<void()> step) {
  ThreadCalls& calls = threadCalls();
  if (calls.depth == 0) {
    runStep({object, std::move(step)});
    releaseIfIdle();
    return;
  }
  calls.waiting.push_back({object, std::move(step)});
}

bool PublicCall::behindPendingSteps(const void* object, std::function<bool()> step) {
  if (!stepPending(object)) return step();
  atOutermost(object, [step = std::move(step)] { step(); });
  return true;
}

bool PublicCall::Inside() { return t_calls != nullptr && t_calls->depth > 0; }

bool PublicCall::stepPending(const void* object) {
  if (t_calls == nullptr) return false;
  const ThreadCalls& calls = *t_calls;
  return std::any_of(calls.waiting.begin(), calls.waiting.end(),
                     [object](const Step& step) { return step.object == object; }) ||
         std::find(calls.running.begin(), calls.running.end(), object) != calls.running.end();
}

}  // namespace jexobase
