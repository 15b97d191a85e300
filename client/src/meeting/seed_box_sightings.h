#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace jexobase {

// When this device first saw each of the latest seed boxes it opened, and
// whether a refusal of one asked for a fresh challenge already. The leader
// boxes again on a changed challenge only within a window of its latest box
// to the recipient, and it sealed a box before the recipient first saw it:
// a box first seen longer ago than the window, or refused and asked for
// once, is worth no fresh challenge however often it is read again. Keeps
// the latest `bound` boxes by first sighting. Times are monotonic
// nanoseconds. Not locked: its owner guards it.
class SeedBoxSightings {
 public:
  SeedBoxSightings(std::size_t bound, std::int64_t window);

  // Notes `box` as seen at `now` unless it was seen before.
  void Saw(std::vector<std::uint8_t> const& box, std::int64_t now);
  // Whether a refusal of `box` at `now` asks for a fresh challenge: the
  // first time only, and within the window of its first sighting.
  bool AsksOnce(std::vector<std::uint8_t> const& box, std::int64_t now);

 private:
  struct Sighting {
    // The box's SHA-256 digest.
    std::string digest;
    std::int64_t first_at;
    bool asked = false;
  };
  Sighting& sighting(std::vector<std::uint8_t> const& box, std::int64_t now);

  std::size_t bound_;
  std::int64_t window_;
  // Oldest first sighting first.
  std::deque<Sighting> sightings_;
};

}  // namespace jexobase
