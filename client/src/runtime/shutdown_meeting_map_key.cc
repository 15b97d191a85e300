#include "runtime/shutdown_meeting_map_key.h"

#include <cstdint>

namespace {

// The 64-bit combine step of the murmur-style hash_combine, written out so
// that the value does not change with the Boost release (1.81 changed
// hash_combine).
std::uint64_t combine(std::uint64_t h, std::uint64_t k) {
  constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
  k *= kMul;
  k ^= k >> 47;
  k *= kMul;
  h ^= k;
  h *= kMul;
  h += 0xe6546b64;
  return h;
}

// Bytes enter as unsigned values 0 to 255, whatever the signedness of char.
template <typename Bytes>
std::uint64_t rangeHash(Bytes const& bytes) {
  std::uint64_t h = 0;
  for (auto byte : bytes) {
    h = combine(h, static_cast<unsigned char>(byte));
  }
  return h;
}

}  // namespace

std::size_t std::hash<jexobase::ShutdownMeetingMapKey>::operator()(
    jexobase::ShutdownMeetingMapKey const& key) const noexcept {
  const auto participant = key.participant.ToMapKey();
  const std::uint64_t a = rangeHash(key.meeting_desc.meeting_uuid);
  const std::uint64_t m =
      combine(combine(0, rangeHash(participant.meeting_user_id)), participant.unique_id);
  return static_cast<std::size_t>(combine(combine(0, a), m));
}
