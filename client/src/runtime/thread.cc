#include "runtime/thread.h"

#include <iostream>

#include "core/host_wait_check.h"

namespace jexobase {

void Thread::join() {
  if (thread_.get_id() == std::this_thread::get_id()) {
    ReportHostWaitHazard("a library thread joined from itself (its pool stopped from inside it)");
  }
  thread_.join();
}

void Thread::emergencyLog(const std::string& text) { std::cerr << text << std::endl; }

}  // namespace jexobase
