#pragma once

#include <cstdint>

namespace jexobase {

// One holding of an app slot that objects take in turn: the time from one
// change of the slot's holder to the next (its making, a claim, a release).
// Each is named by a serial that no other holding of any slot of the
// process carries, so that work bound to one reaches no object of another:
// neither one made later where a freed holder was, nor one holding slots
// made where freed slots were, nor the same object in its next life.
using SlotHolding = std::uint64_t;

// A serial that no holding has carried yet.
SlotHolding NewSlotHolding();

}  // namespace jexobase
