#include "sigchain/user_chain_index.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "sigchain/map_entry_exchange.h"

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
  for (const auto& [key, entry] : state.devices()) addDevice(key, entry, 0);
  for (int i = 0; i < state.puks_size(); ++i) PukAppended(i, state.puks(i));
}

void UserChainIndex::DeviceWritten(std::uint64_t key, const client::UserSigchainDeviceEntry* before,
                                   const client::UserSigchainDeviceEntry& entry) {
  // An entry written again with the class it recorded keeps the lowerings
  // made since: its writer copied it and changed something else.
  std::size_t mark = lowerings_.size();
  if (before != nullptr && before->approved_by().seqno() == entry.approved_by().seqno()) {
    const auto it = class_marks_.find(key);
    if (it != class_marks_.end()) mark = it->second;
  }
  if (before != nullptr) removeDevice(key, *before);
  addDevice(key, entry, mark);
}

void UserChainIndex::DeviceErased(std::uint64_t key, const client::UserSigchainDeviceEntry& entry) {
  removeDevice(key, entry);
}

void UserChainIndex::addDevice(std::uint64_t key, const client::UserSigchainDeviceEntry& entry,
                               std::size_t mark) {
  ids_[entry.device_id().device_id()].push_back(key);
  forEachKey(entry,
             [&](const std::string& value, KeyUse use) { keys_[value].emplace_back(key, use); });
  if (entry.active()) active_.insert(key);
  added_.emplace(entry.seqno().seqno(), key);
  setMark(key, mark);
  if (entry.active()) countActive(ApprovalClass(key, entry), true);
}

void UserChainIndex::removeDevice(std::uint64_t key, const client::UserSigchainDeviceEntry& entry) {
  eraseOne(ids_, entry.device_id().device_id(), key);
  forEachKey(entry, [&](const std::string& value, KeyUse use) {
    eraseOne(keys_, value, std::make_pair(key, use));
  });
  active_.erase(key);
  added_.erase({entry.seqno().seqno(), key});
  if (entry.active()) countActive(ApprovalClass(key, entry), false);
  setMark(key, std::nullopt);
}

void UserChainIndex::KeysRotated(std::uint64_t key, const client::UserSigchainDeviceEntry& entry,
                                 const raradiver::v1::KeyBag& to) {
  const auto expire = [&](const std::string& value, KeyUse from, KeyUse use) {
    eraseOne(keys_, value, std::make_pair(key, from));
    keys_[value].emplace_back(key, use);
  };
  expire(entry.keys().signing().key_bytes(), KeyUse::kSigning, KeyUse::kExpiredSigning);
  expire(entry.keys().encryption().key_bytes(), KeyUse::kEncryption, KeyUse::kExpiredEncryption);
  keys_[to.signing().key_bytes()].emplace_back(key, KeyUse::kSigning);
  keys_[to.encryption().key_bytes()].emplace_back(key, KeyUse::kEncryption);
}

void UserChainIndex::LowerApprovalClasses(std::uint64_t approval_class) {
  lowerings_.Append(approval_class);
  // The classes above merge into this one: each class is merged once, so
  // a lowering costs, amortized, the same however many devices it lowers.
  std::size_t merged = 0;
  while (true) {
    const auto above = active_classes_.upper_bound(approval_class);
    if (above == active_classes_.end()) break;
    merged += above->second;
    setActiveCount(above->first, 0);
  }
  if (merged != 0) setActiveCount(approval_class, ActiveDevicesOfClass(approval_class) + merged);
}

std::uint64_t UserChainIndex::ApprovalClass(std::uint64_t key,
                                            const client::UserSigchainDeviceEntry& entry) const {
  const std::uint64_t recorded = entry.approved_by().seqno();
  const auto mark = class_marks_.find(key);
  if (mark == class_marks_.end()) return recorded;
  return std::min(recorded, lowerings_.LowestFrom(mark->second));
}

void UserChainIndex::ApprovalClassesWritten() {
  if (undo_) throw std::logic_error("approval classes written during a link");
  lowerings_.Truncate(0);
  for (auto& [key, mark] : class_marks_) mark = 0;
}

void UserChainIndex::BeginLink() {
  if (undo_) throw std::logic_error("a link begun during another");
  undo_ = ClassUndo{};
  undo_->lowerings = lowerings_.size();
  puk_access_.BeginLink();
}

void UserChainIndex::EndLink() {
  undo_.reset();
  puk_access_.EndLink();
}

void UserChainIndex::UndoLink() {
  if (!undo_) return;
  ClassUndo undo = std::move(*undo_);
  undo_.reset();
  for (auto it = undo.counts.rbegin(); it != undo.counts.rend(); ++it) {
    setActiveCount(it->first, it->second);
  }
  for (auto it = undo.marks.rbegin(); it != undo.marks.rend(); ++it) setMark(it->first, it->second);
  lowerings_.Truncate(undo.lowerings);
  puk_access_.UndoLink();
}

void UserChainIndex::countActive(std::uint64_t approval_class, bool more) {
  const std::size_t count = ActiveDevicesOfClass(approval_class);
  if (!more && count == 0) return;
  setActiveCount(approval_class, more ? count + 1 : count - 1);
}

void UserChainIndex::setActiveCount(std::uint64_t approval_class, std::size_t count) {
  if (undo_) undo_->counts.emplace_back(approval_class, ActiveDevicesOfClass(approval_class));
  if (count == 0) {
    active_classes_.erase(approval_class);
  } else {
    active_classes_[approval_class] = count;
  }
}

void UserChainIndex::setMark(std::uint64_t key, std::optional<std::size_t> mark) {
  const std::optional<std::size_t> before = ExchangeMapEntry(class_marks_, key, mark);
  if (undo_) undo_->marks.emplace_back(key, before);
}

void UserChainIndex::PukAppended(int index, const client::PerUserKeyEntry& entry) {
  forEachPukValue(entry, [&](const std::string& value) { puk_values_[value].push_back(index); });
  if (static_cast<std::size_t>(index) != puk_access_.size()) {
    throw std::logic_error("a generation appended out of order");
  }
  puk_access_.Append(entry.latest_seqno_with_access().seqno());
}

void UserChainIndex::PukRemoved(int index, const client::PerUserKeyEntry& entry) {
  forEachPukValue(entry, [&](const std::string& value) { eraseOne(puk_values_, value, index); });
}

void UserChainIndex::WidenPukAccess(std::uint64_t lowest, std::uint64_t to) {
  puk_access_.Widen(lowest, to);
}

void UserChainIndex::PukAccessWritten() {
  if (undo_) throw std::logic_error("access ranges written during a link");
  puk_access_.Written();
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

std::size_t UserChainIndex::ActiveDevicesOfClass(std::uint64_t approval_class) const {
  const auto it = active_classes_.find(approval_class);
  return it == active_classes_.end() ? 0 : it->second;
}

}  // namespace jexobase::user_sigchain
