#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/participant_info_user.h"
#include "api/participant_profile.h"
#include "client/meeting.pb.h"
#include "meeting/pkp.h"
#include "util/seeded_hash.h"

namespace jexobase::lpl {

// The profile of a keyed member as a list message carries it.
ParticipantProfile fromLPLMemberProfile(const client::LPLMemberProfile& profile);
// Whether an entry's profile is the one a list message carries, without
// making a copy of it.
bool sameProfile(const ParticipantProfile& profile, const client::LPLMemberProfile& carried);

// The key packs a chain update resolved before it plays its links back, so
// that a member repeated over many links is neither asked of the cache nor
// built again each time: the list entry last made from each pack is kept
// and reused while the member's profile stays the same. Records never
// change once the cache stored them, so a reused entry is the one the
// cache would give. A key pack that could not be had is remembered with its
// failure, so that the playback reports it without asking the cache again.
// Everything is added before the first lookup.
class ResolvedKeyPacks {
 public:
  ResolvedKeyPacks() = default;
  explicit ResolvedKeyPacks(const std::vector<PKP>& records);

  void add(const PKP& record);
  // `key_pack_hash` (raw, 32 bytes) could not be resolved: entryFor throws
  // `failure` for it.
  void fail(const std::string& key_pack_hash, std::exception_ptr failure);
  // Whether the hash was resolved or failed.
  bool holds(const std::string& key_pack_hash) const;
  // The records resolved, in no particular order.
  std::vector<PKP> records() const;

  // The list entry of the member at `position` of a list whose key pack (by
  // its raw 32-byte hash) is among the resolved ones, with the member's
  // profile; null for any other member, and the failure of one that failed.
  // The entry lasts until the next call for the same hash.
  const ParticipantInfoUser* entryFor(std::size_t position, const std::string& key_pack_hash,
                                      const client::LPLMemberProfile& profile);

 private:
  struct Resolved {
    PKP pkp;
    std::optional<ParticipantInfoUser> entry;
    // The profile `entry` was made with.
    ParticipantProfile profile;
  };

  // Seeded: a follower leaves the packs' signatures unchecked, so a leader
  // could make up packs whose hashes crowd one bucket of a table with a
  // hash anyone can compute.
  using ByHash = std::unordered_map<std::string, Resolved, SeededHash, std::equal_to<>>;
  ByHash by_hash_;
  std::unordered_map<std::string, std::exception_ptr, SeededHash, std::equal_to<>> failed_;
  // The record found for each position of the list asked last: consecutive
  // links mostly hold the same member at the same place, and comparing
  // its hash is cheaper than hashing it. Records stay where they are, as
  // nothing is added after the first lookup.
  std::vector<ByHash::value_type*> at_position_;
};

}  // namespace jexobase::lpl
