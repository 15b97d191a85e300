#pragma once

#include <cstdint>

namespace jexobase {

// One holding of an app slot that objects take in turn: the time from one
// change of the slot's holder to the next (its making, a claim, a release).
// It names the slot it is of, so that work bound to it answers only for
// that slot, and a serial that no other holding of any slot of the process
// carries, so that work bound to one reaches no object of another: neither
// one made later where a freed holder was, nor one holding a slot made
// where a freed slot was, nor the same object in its next life.
struct SlotHolding {
  // The slot held, by its address: a slot made later at the same address
  // shares it, never the serial.
  const void* slot = nullptr;
  std::uint64_t serial = 0;

  friend bool operator==(SlotHolding const& a, SlotHolding const& b) {
    return a.slot == b.slot && a.serial == b.serial;
  }
  friend bool operator!=(SlotHolding const& a, SlotHolding const& b) { return !(a == b); }
};

// A holding of `slot` whose serial no holding has carried yet.
SlotHolding NewSlotHolding(const void* slot);

}  // namespace jexobase
