#include "core/slot_holding.h"

#include <atomic>

namespace jexobase {

namespace {
std::atomic<SlotHolding> g_next_holding{1};
}  // namespace

SlotHolding NewSlotHolding() { return g_next_holding.fetch_add(1, std::memory_order_relaxed); }

}  // namespace jexobase
