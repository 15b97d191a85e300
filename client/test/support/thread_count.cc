#include "support/thread_count.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/patience.h"

namespace jexobase::testing {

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
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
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
