#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace jexobase {

// When this device first saw each of the latest seed boxes it opened, and
// whether one was refused already. A box's first refusal always asks for a
// fresh challenge: a box taken in but not yet used may be refused long
// after it came, once this device has renewed the challenge it carried, and
// the leader boxes its key again under the fresh one however late. Later
// refusals ask only within a window of the box's first sighting: a fresh
// challenge asked for before may never have reached the leader, but a box
// read again and again past it is worth no more. Keeps the latest `bound`
// boxes by first sighting. Times are monotonic nanoseconds. Not locked: its owner
// guards it.
class SeedBoxSightings {
 public:
  // What a refusal of a box asks for.
  enum class Refusal {
    // Nothing: the leader boxes it again no more.
    kNothing,
    // A fresh challenge.
    kFreshChallenge,
    // A fresh challenge, and the failure reported: the box's first refusal.
    kFirstFailure,
  };

  SeedBoxSightings(std::size_t bound, std::int64_t window);

  // Notes `box` as seen at `now` unless it was seen before.
  void Saw(std::vector<std::uint8_t> const& box, std::int64_t now);
  // Notes `box` as refused at `now`: what that refusal asks for.
  Refusal Refused(std::vector<std::uint8_t> const& box, std::int64_t now);

 private:
  struct Sighting {
    // The box's SHA-256 digest.
    std::string digest;
    std::int64_t first_at;
    bool refused = false;
  };
  Sighting& sighting(std::vector<std::uint8_t> const& box, std::int64_t now);

  std::size_t bound_;
  std::int64_t window_;
  // Oldest first sighting first.
  std::deque<Sighting> sightings_;
};

}  // namespace jexobase
