/*
 * Turns the key pack hashes of a member list into ready entries while links are played back. The
 * add and fail calls fill two maps beforehand; entryFor then reads them, trying the record
 * remembered for the position before the lookup by hash. A built entry stays in its record until
 * the same pack is asked for with a different profile.
 */
#include "meeting/lpl_resolved_key_packs.h"

#include <utility>

#include "core/proto_bytes.h"

namespace jexobase::lpl {

ParticipantProfile fromLPLMemberProfile(const client::LPLMemberProfile& profile) {
  return ParticipantProfile{profile.user_name(), profile.flags()};
}

bool sameProfile(const ParticipantProfile& profile, const client::LPLMemberProfile& carried) {
  return profile.user_name == carried.user_name() && profile.flags == carried.flags();
}

ResolvedKeyPacks::ResolvedKeyPacks(const std::vector<PKP>& records) {
  by_hash_.reserve(records.size());
  for (const PKP& record : records) add(record);
}

void ResolvedKeyPacks::add(const PKP& record) {
  // The first record added for a hash stays, and its entry is built only when entryFor needs it.
  by_hash_.try_emplace(hashToProtoBytes(record.hash), Resolved{record, std::nullopt, {}});
}

void ResolvedKeyPacks::fail(const std::string& key_pack_hash, std::exception_ptr failure) {
  failed_.try_emplace(key_pack_hash, std::move(failure));
}

bool ResolvedKeyPacks::holds(const std::string& key_pack_hash) const {
  return by_hash_.find(key_pack_hash) != by_hash_.end() ||
         failed_.find(key_pack_hash) != failed_.end();
}

std::vector<PKP> ResolvedKeyPacks::records() const {
  std::vector<PKP> records;
  records.reserve(by_hash_.size());
  for (const auto& [hash, resolved] : by_hash_) records.push_back(resolved.pkp);
  return records;
}

const ParticipantInfoUser* ResolvedKeyPacks::entryFor(std::size_t position,
                                                      const std::string& key_pack_hash,
                                                      const client::LPLMemberProfile& profile) {
  if (position >= at_position_.size()) at_position_.resize(position + 1, nullptr);
  ByHash::value_type*& record = at_position_[position];
  // When a departure moves a member from position 5 to 4, the hash remembered at 4 no longer
  // matches and the map is searched again.
  if (record == nullptr || record->first != key_pack_hash) {
    const auto found = by_hash_.find(key_pack_hash);
    if (found == by_hash_.end()) {
      const auto failed = failed_.find(key_pack_hash);
      // Reached only when by_hash_ has no record, so a hash both added and failed still yields its
      // entry.
      if (failed != failed_.end()) std::rethrow_exception(failed->second);
      return nullptr;
    }
    record = &*found;
  }
  Resolved& resolved = record->second;
  // A new name or new flags rebuild the entry in place, changing what an earlier returned pointer
  // shows.
  if (!resolved.entry || !sameProfile(resolved.profile, profile)) {
    resolved.profile = fromLPLMemberProfile(profile);
    resolved.entry = resolved.pkp.ToParticipantInfoUser(resolved.profile);
  }
  return &*resolved.entry;
}

}  // namespace jexobase::lpl
