#include "core/slot_holding.h"

#include <atomic>

namespace jexobase {

namespace {
std::atomic<std::uint64_t> g_next_serial{1};
}  // namespace

SlotHolding NewSlotHolding(const void* slot) {
  return {slot, g_next_serial.fetch_add(1, std::memory_order_relaxed)};
}

}  // namespace jexobase
