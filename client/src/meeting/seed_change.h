#pragma once

namespace jexobase {

// What storing a received seed did to a store of a meeting's seeds.
enum class SeedChange {
  // Exactly this seed was held at its generation already.
  kKept,
  // Its generation was not held.
  kStored,
  // Another seed was held at its generation and gave way to it.
  kReplaced,
};

}  // namespace jexobase
