#include "support/freed_memory_watch.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <stdexcept>

// The sanitizer runtimes (ASan, TSan) provide these; a build without one
// leaves them null.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*))
    __attribute__((weak));
size_t __sanitizer_get_allocated_size(const volatile void* p) __attribute__((weak));
}

namespace jexobase::testing_util {
namespace {

constexpr std::size_t kMaxPatterns = 4;
constexpr std::size_t kMaxPatternBytes = 128;

// Fixed storage: the hook runs on any thread and must not allocate.
struct Pattern {
  std::array<uint8_t, kMaxPatternBytes> bytes{};
  std::size_t size = 0;
};
std::array<Pattern, kMaxPatterns> g_patterns;
std::size_t g_pattern_count = 0;
std::atomic<bool> g_watching{false};
std::atomic<int> g_hits{0};
thread_local int t_other_party_depth = 0;

bool Holds(const uint8_t* block, std::size_t size, const Pattern& pattern) {
  if (pattern.size == 0 || pattern.size > size) return false;
  for (std::size_t i = 0; i + pattern.size <= size; ++i) {
    if (block[i] == pattern.bytes[0] &&
        std::memcmp(block + i, pattern.bytes.data(), pattern.size) == 0) {
      return true;
    }
  }
  return false;
}

void OnFree(const volatile void* p) {
  if (p == nullptr || t_other_party_depth > 0 || !g_watching.load(std::memory_order_acquire)) {
    return;
  }
  const auto* block = const_cast<const uint8_t*>(static_cast<const volatile uint8_t*>(p));
  const std::size_t size = __sanitizer_get_allocated_size(p);
  for (std::size_t i = 0; i < g_pattern_count; ++i) {
    if (Holds(block, size, g_patterns[i])) {
      g_hits.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

void OnMalloc(const volatile void*, size_t) {}

bool InstallHookOnce() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                __sanitizer_get_allocated_size != nullptr &&
                                __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
  return installed;
}

}  // namespace

bool FreedMemoryWatch::Available() { return InstallHookOnce(); }

FreedMemoryWatch::FreedMemoryWatch(const std::vector<std::vector<uint8_t>>& patterns) {
  if (patterns.size() > kMaxPatterns) throw std::invalid_argument("too many patterns");
  if (g_watching.load()) throw std::logic_error("one FreedMemoryWatch at a time");
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i].empty() || patterns[i].size() > kMaxPatternBytes) {
      throw std::invalid_argument("pattern size");
    }
    std::memcpy(g_patterns[i].bytes.data(), patterns[i].data(), patterns[i].size());
    g_patterns[i].size = patterns[i].size();
  }
  g_pattern_count = patterns.size();
  g_hits.store(0);
  g_watching.store(InstallHookOnce(), std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch() { g_watching.store(false, std::memory_order_release); }

FreedMemoryWatch::OtherParty::OtherParty() { ++t_other_party_depth; }

FreedMemoryWatch::OtherParty::~OtherParty() { --t_other_party_depth; }

FreedMemoryWatch::BackToLibrary::BackToLibrary() : depth_(t_other_party_depth) {
  t_other_party_depth = 0;
}

FreedMemoryWatch::BackToLibrary::~BackToLibrary() { t_other_party_depth = depth_; }

int FreedMemoryWatch::Hits() const { return g_hits.load(); }

}  // namespace jexobase::testing_util
