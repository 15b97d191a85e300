#include "sigchain/user_chain_index.h"

#include <algorithm>
#include <iterator>

namespace jexobase::user_sigchain {
namespace {

// Takes one `value` off `values`, and the list with it once empty.
template <typename Map, typename Value>
void eraseOne(Map& map, const std::string& name, const Value& value) {
  const auto it = map.find(name);
  if (it == map.end()) return;
  auto& values = it->second;
  const auto found = std::find(values.begin(), values.end(), value);
  if (found != values.end()) values.erase(found);
  if (values.empty()) map.erase(it);
}

// Calls `visit(value, use)` for every key of `entry`.
template <typename Visit>
void forEachKey(const client::UserSigchainDeviceEntry& entry, Visit visit) {
  using KeyUse = UserChainIndex::KeyUse;
  visit(entry.keys().signing().key_bytes(), KeyUse::kSigning);
  visit(entry.keys().encryption().key_bytes(), KeyUse::kEncryption);
  for (const raradiver::v1::KeyBag& expired : entry.expired_keys()) {
    visit(expired.signing().key_bytes(), KeyUse::kExpiredSigning);
    visit(expired.encryption().key_bytes(), KeyUse::kExpiredEncryption);
  }
}

// Calls `visit(value)` for every key and commitment of a generation.
template <typename Visit>
void forEachPukValue(const client::PerUserKeyEntry& entry, Visit visit) {
  visit(entry.encryption().key_bytes());
  visit(entry.email_encryption().key_bytes());
  visit(entry.email_randomization_commitment().commitment_bytes());
  if (entry.has_randomization_commitment()) {
    visit(entry.randomization_commitment().commitment_bytes());
  }
  for (const raradiver::v1::KID& kid : entry.application_encryption()) visit(kid.key_bytes());
}

// The lowest device key using `key` in a way `accepts(device key, use)`
// takes.
template <typename Keys, typename Accepts>
std::optional<std::uint64_t> lowestUsing(const Keys& keys, const std::string& key,
                                         Accepts accepts) {
  std::optional<std::uint64_t> lowest;
  const auto it = keys.find(key);
  if (it == keys.end()) return lowest;
  for (const auto& [device, use] : it->second) {
    if ((!lowest || device < *lowest) && accepts(device, use)) lowest = device;
  }
  return lowest;
}

}  // namespace

UserChainIndex::UserChainIndex(const client::UserChainState& state) {
  for (const auto& [key, entry] : state.devices()) addDevice(key, entry);
  for (int i = 0; i < state.puks_size(); ++i) PukAppended(i, state.puks(i));
}

void UserChainIndex::DeviceWritten(std::uint64_t key, const client::UserSigchainDeviceEntry* before,
                                   const client::UserSigchainDeviceEntry& entry) {
  if (before != nullptr) removeDevice(key, *before);
  addDevice(key, entry);
}

void UserChainIndex::DeviceErased(std::uint64_t key, const client::UserSigchainDeviceEntry& entry) {
  removeDevice(key, entry);
}

void UserChainIndex::addDevice(std::uint64_t key, const client::UserSigchainDeviceEntry& entry) {
  ids_[entry.device_id().device_id()].push_back(key);
  forEachKey(entry,
             [&](const std::string& value, KeyUse use) { keys_[value].emplace_back(key, use); });
  if (entry.active()) active_.insert(key);
  added_.emplace(entry.seqno().seqno(), key);
}

void UserChainIndex::removeDevice(std::uint64_t key, const client::UserSigchainDeviceEntry& entry) {
  eraseOne(ids_, entry.device_id().device_id(), key);
  forEachKey(entry, [&](const std::string& value, KeyUse use) {
    eraseOne(keys_, value, std::make_pair(key, use));
  });
  active_.erase(key);
  added_.erase({entry.seqno().seqno(), key});
}

void UserChainIndex::PukAppended(int index, const client::PerUserKeyEntry& entry) {
  forEachPukValue(entry, [&](const std::string& value) { puk_values_[value].push_back(index); });
}

void UserChainIndex::PukRemoved(int index, const client::PerUserKeyEntry& entry) {
  forEachPukValue(entry, [&](const std::string& value) { eraseOne(puk_values_, value, index); });
}

std::optional<std::uint64_t> UserChainIndex::DeviceWithId(const std::string& id) const {
  const auto it = ids_.find(id);
  if (it == ids_.end()) return std::nullopt;
  return *std::min_element(it->second.begin(), it->second.end());
}

std::optional<std::uint64_t> UserChainIndex::DeviceUsing(const std::string& key) const {
  return lowestUsing(keys_, key, [](std::uint64_t, KeyUse) { return true; });
}

std::optional<std::uint64_t> UserChainIndex::SignerOf(const std::string& kid,
                                                      bool with_revoked) const {
  return lowestUsing(keys_, kid, [&](std::uint64_t device, KeyUse use) {
    if (with_revoked) return use == KeyUse::kSigning || use == KeyUse::kExpiredSigning;
    return use == KeyUse::kSigning && active_.contains(device);
  });
}

std::optional<std::uint64_t> UserChainIndex::LatestDevice(std::uint64_t at) const {
  auto it = added_.upper_bound({at, UINT64_MAX});
  if (it == added_.begin()) return std::nullopt;
  return std::prev(it)->second;
}

std::optional<int> UserChainIndex::PukUsing(const std::string& value) const {
  const auto it = puk_values_.find(value);
  if (it == puk_values_.end()) return std::nullopt;
  return *std::min_element(it->second.begin(), it->second.end());
}

}  // namespace jexobase::user_sigchain
