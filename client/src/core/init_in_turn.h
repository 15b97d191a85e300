#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/host_gate.h"
#include "core/library_thread.h"
#include "core/lifecycle.h"
#include "core/log_level.h"
#include "core/public_call.h"

namespace jexobase {

class LabelingLogger;

// An entry object's Init (the facade, the service, the phone), run through
// its lifecycle as a PublicCall step. Behind an Uninit asked from a
// callback the Init is accepted before it runs; when its turn comes and it
// cannot start (a call on another host thread still holds the object), the
// host hears it as a failed Init on the object's logger, as it hears any
// other failed start. An Init refused because another thread starts or
// stops the object, or because it comes from inside this thread's own start
// or take-down of it, comes before the object's logger may exist: its line goes
// at once to `app`, the app this Init was handed (nothing when null).
// `start` is the object's Init steps (true when they brought it up);
// `once_up`, if set, runs when they did, once the object counts as up. True
// when the object is up, or the Init was accepted to run later.
template <typename Object, typename App>
bool InitInTurn(Object* object, Lifecycle& lifecycle, Context::SourceApplication source,
                std::string who, App* app, std::function<bool()> start,
                std::function<void(const std::shared_ptr<Context>&)> once_up = nullptr) {
  const LabelingLogger& logger = *object;
  std::function<void(const std::string&)> tell_app =
      [app, host_calls = lifecycle.HostCalls()](const std::string& line) {
        if (app == nullptr) return;
        CallHost(*host_calls, [&] { app->OnJexobaseLog(line, LogLevel_Error); });
      };
  // Asked on one of the library's threads, it may be left for a host thread:
  // accepted ahead too.
  return lifecycle.InitBehindPendingSteps(
      object, initStepInTurn(lifecycle, logger, source, std::move(who), std::move(tell_app),
                             std::move(start), std::move(once_up),
                             PublicCall::StepPending(object) || LibraryThread::Current()));
}

// The step InitInTurn queues or runs; `accepted_ahead`: it waits behind
// another step, and the host was told it is accepted.
std::function<bool()> initStepInTurn(Lifecycle& lifecycle, const LabelingLogger& logger,
                                     Context::SourceApplication source, std::string who,
                                     std::function<void(const std::string& line)> tell_app,
                                     std::function<bool()> start,
                                     std::function<void(const std::shared_ptr<Context>&)> once_up,
                                     bool accepted_ahead);

}  // namespace jexobase
