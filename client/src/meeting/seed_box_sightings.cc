#include "meeting/seed_box_sightings.h"

#include <algorithm>
#include <utility>

#include "util/crypto_utils.h"

namespace jexobase {

SeedBoxSightings::SeedBoxSightings(std::size_t bound, std::int64_t window)
    : bound_(bound), window_(window) {}

SeedBoxSightings::Sighting& SeedBoxSightings::sighting(std::vector<std::uint8_t> const& box,
                                                       std::int64_t now) {
  std::string digest = crypto_utils::SHA256Str(std::string(box.begin(), box.end()));
  auto const found = std::find_if(sightings_.begin(), sightings_.end(),
                                  [&](Sighting const& seen) { return seen.digest == digest; });
  if (found != sightings_.end()) return *found;
  if (sightings_.size() >= bound_) sightings_.pop_front();
  return sightings_.emplace_back(Sighting{std::move(digest), now});
}

void SeedBoxSightings::Saw(std::vector<std::uint8_t> const& box, std::int64_t now) {
  sighting(box, now);
}

SeedBoxSightings::Refusal SeedBoxSightings::Refused(std::vector<std::uint8_t> const& box,
                                                    std::int64_t now) {
  Sighting& seen = sighting(box, now);
  bool const refused_before = std::exchange(seen.refused, true);
  if (!refused_before) return Refusal::kFirstFailure;
  if (now - seen.first_at > window_) return Refusal::kNothing;
  return Refusal::kFreshChallenge;
}

}  // namespace jexobase
