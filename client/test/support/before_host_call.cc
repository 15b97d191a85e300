#include "support/before_host_call.h"

#include <utility>

#include "core/host_gate.h"
#include "core/library_thread.h"

namespace jexobase::testing {

BeforeHostCall::BeforeHostCall(Thread thread, std::function<bool()> when, std::function<void()> act)
    : landing_(std::make_shared<Landing>()) {
  landing_->thread = thread;
  landing_->arming_thread = std::this_thread::get_id();
  landing_->when = std::move(when);
  landing_->act = std::move(act);
  HostGate::SetEnterHookForTests([landing = landing_] { landing->Enter(); });
}

BeforeHostCall::~BeforeHostCall() { HostGate::SetEnterHookForTests(nullptr); }

void BeforeHostCall::Landing::Enter() {
  const bool here = std::this_thread::get_id() == arming_thread;
  if (here != (thread == Thread::kThisOne)) return;
  if (!armed.load() || (when && !when())) return;
  if (armed.exchange(false)) {
    act();
    landed = true;
  }
}

void OnAnotherThread(const std::function<void()>& act) { std::thread(act).join(); }

void OnALibraryThread(const std::function<void()>& act) {
  std::thread([&act] {
    LibraryThread::MarkCurrent();
    act();
  }).join();
}

}  // namespace jexobase::testing
