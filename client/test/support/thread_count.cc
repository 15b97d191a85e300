#include "support/thread_count.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/patience.h"

namespace jexobase::testing {

namespace {

// The kernel's mark on a thread that has begun to end (PF_EXITING). It is set
// before the thread wakes whoever joins it, and the thread stays listed
// under /proc until it is released, a moment later or, on a loaded machine,
// much later.
constexpr std::uint64_t kEnding = 0x4;

// Whether the listed thread `task` is neither ending nor gone: read from its
// flags, the seventh field after its name in `stat`.
bool Running(const std::filesystem::path& task) {
  std::ifstream file(task / "stat");
  std::string stat;
  if (!std::getline(file, stat)) return false;
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return false;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skipped;
  for (int i = 0; i < 6; ++i) fields >> skipped;
  std::uint64_t flags = 0;
  if (!(fields >> flags)) return false;
  return (flags & kEnding) == 0;
}

}  // namespace

std::size_t ThreadCount() {
  // A sanitizer's runtime (ThreadSanitizer's) starts a background thread of
  // its own when the process starts its first other thread, and keeps it.
  // Starting one first puts that thread in every count, so that counts taken
  // before and after the library's first thread agree.
  static const bool runtime_threads_started = [] {
    std::thread([] {}).join();
    return true;
  }();
  static_cast<void>(runtime_threads_started);
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    if (Running(entry.path())) ++count;
  }
  return count;
}

std::size_t ThreadCountOnceAtMost(std::size_t limit) { return CountOnceAtMost(ThreadCount, limit); }

std::size_t CountOnceAtMost(const std::function<std::size_t()>& count, std::size_t limit) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  std::size_t last = count();
  while (last > limit && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
    last = count();
  }
  return last;
}

std::size_t OpenDescriptorCount() {
  std::size_t count = 0;
  // The iterator's own descriptor is among them, in every count alike.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

}  // namespace jexobase::testing
