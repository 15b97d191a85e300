#pragma once

#include <future>
#include <thread>

#include "core/host_gate.h"
#include "core/library_thread.h"

namespace jexobase::testing {

// A host call under way on a thread of its own, from construction until
// Leave: a host thread's, or one of the library's (a web request whose
// handler waits).
class CallElsewhere {
 public:
  enum class On { kAHostThread, kALibraryThread };

  explicit CallElsewhere(HostGate& gate, On on = On::kAHostThread)
      : thread_([this, &gate, on] {
          if (on == On::kALibraryThread) LibraryThread::MarkCurrent();
          const HostGate::Pass pass = gate.Enter();
          inside_.set_value();
          leave_.get_future().wait();
        }) {
    inside_.get_future().wait();
  }
  ~CallElsewhere() { Leave(); }
  CallElsewhere(const CallElsewhere&) = delete;
  CallElsewhere& operator=(const CallElsewhere&) = delete;

  void Leave() {
    if (!thread_.joinable()) return;
    leave_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> inside_;
  std::promise<void> leave_;
  // Last: it starts once the promises are there.
  std::thread thread_;
};

}  // namespace jexobase::testing
