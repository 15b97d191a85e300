#include "support/thread_states.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "support/manual_clock.h"

namespace jexobase::testing {
namespace {

// The state letter of /proc/self/task/<tid>/stat: it follows the command
// name, which is in parentheses and may hold any character, ')' included.
// A thread gone since the directory was read counts as asleep.
char stateOf(const std::filesystem::path& task) {
  std::string line;
  try {
    std::ifstream stat(task / "stat");
    line.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    // The read of an ended thread's file fails (no such process).
    return 'X';
  }
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return 'X';
  return line[name_end + 2];
}

bool otherThreadsAsleep() {
  const std::string self = std::to_string(::syscall(SYS_gettid));
  std::error_code error;
  // Stepped with the error code too: a thread may end as its entry is read.
  for (std::filesystem::directory_iterator task("/proc/self/task", error), end;
       !error && task != end; task.increment(error)) {
    if (task->path().filename() == self) continue;
    const char state = stateOf(task->path());
    // S sleeps; Z and X have ended. R runs or is ready, D is inside a
    // system call that will return by itself.
    if (state != 'S' && state != 'Z' && state != 'X') return false;
  }
  return !error;
}

}  // namespace

bool WaitUntilOtherThreadsAsleep(std::chrono::steady_clock::time_point give_up) {
  while (!(otherThreadsAsleep() && otherThreadsAsleep())) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

bool WaitUntilClocksSettled(std::vector<ManualClock*> const& clocks,
                            std::chrono::steady_clock::time_point give_up) {
  while (std::any_of(clocks.begin(), clocks.end(),
                     [](ManualClock const* clock) { return clock->owes_wakes(); })) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return WaitUntilOtherThreadsAsleep(give_up);
}

bool MoveOnOnceSettled(ManualClock& clock, std::chrono::nanoseconds by,
                       std::chrono::steady_clock::time_point give_up) {
  if (!WaitUntilClocksSettled({&clock}, give_up)) return false;
  clock.Advance(by);
  return WaitUntilClocksSettled({&clock}, give_up);
}

}  // namespace jexobase::testing
