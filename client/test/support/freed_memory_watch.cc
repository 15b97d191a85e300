/*
 * Ties the pattern watch to an object's lifetime: construction sets the patterns, destruction ends
 * the counting, and all state lives in freed_watch_detail, not in the object.
 */
#include "support/freed_memory_watch.h"

#include "support/freed_secret_watch.h"

namespace jexobase::testing_util {

bool FreedMemoryWatch::Available() { return freed_watch_detail::InstallHook(); }

FreedMemoryWatch::FreedMemoryWatch(const std::vector<std::vector<uint8_t>>& patterns) {
  freed_watch_detail::SetPatterns(patterns);
}

FreedMemoryWatch::~FreedMemoryWatch() { freed_watch_detail::ClearPatterns(); }

int FreedMemoryWatch::Hits() const { return freed_watch_detail::PatternHits(); }

}  // namespace jexobase::testing_util
