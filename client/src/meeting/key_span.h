#pragma once

#include <cstdint>

namespace jexobase {

// How many generations one key of a meeting's scheme spans: a ratcheting
// meeting's full key with its steps, or a legacy meeting's single key. A
// power of two, so that a key's generations share every bit above it. The
// last key is the one no other can follow: one more would wrap to 0, which
// stands for no generation at all.
class KeySpan {
 public:
  explicit constexpr KeySpan(std::uint32_t generations) : generations_(generations) {}

  constexpr std::uint32_t Generations() const { return generations_; }
  // The first and the last generation of `g`'s key.
  constexpr std::uint32_t First(std::uint32_t g) const { return g & ~(generations_ - 1); }
  constexpr std::uint32_t Last(std::uint32_t g) const { return g | (generations_ - 1); }
  constexpr bool IsLastKey(std::uint32_t g) const { return First(g) == First(UINT32_MAX); }

 private:
  std::uint32_t generations_;
};

// A ratcheting meeting's full key spans its 256 steps; a legacy meeting's
// key is a single generation.
inline constexpr KeySpan full_key_span{256};
inline constexpr KeySpan legacy_key_span{1};
constexpr KeySpan keySpanOf(bool ratchet) { return ratchet ? full_key_span : legacy_key_span; }

}  // namespace jexobase
