#include "sigchain/link_write_journal.h"

#include <utility>

namespace jexobase::user_sigchain {
namespace {

// Moves the collections of `from` into `to`, whose own must be empty: a swap
// of each, of constant cost. A part `from` does not have is not made in
// either, so that what is present stays as it was.
void moveCollections(client::UserChainState& from, client::UserChainState& to) {
  to.mutable_devices()->swap(*from.mutable_devices());
  to.mutable_puks()->Swap(from.mutable_puks());
  to.mutable_historical_email_details()->Swap(from.mutable_historical_email_details());
  to.mutable_device_name_versions()->swap(*from.mutable_device_name_versions());
  to.mutable_puk_secrets()->swap(*from.mutable_puk_secrets());
  to.mutable_escrow_device_keys()->swap(*from.mutable_escrow_device_keys());
  if (from.has_other_chains()) to.set_allocated_other_chains(from.release_other_chains());
  if (from.has_chain_state()) {
    client::GenericChainState& chain = *from.mutable_chain_state();
    if (!chain.seen_links().empty() || !chain.link_hashes().empty()) {
      client::GenericChainState& into = *to.mutable_chain_state();
      into.mutable_seen_links()->swap(*chain.mutable_seen_links());
      into.mutable_link_hashes()->swap(*chain.mutable_link_hashes());
    }
  }
}

}  // namespace

LinkWriteJournal::LinkWriteJournal(client::UserChainState& state, UserChainIndex& index)
    : state_(state),
      index_(index),
      had_next_link_hash_(
          state.chain_state().link_hashes().count(state.chain_state().seqno().seqno() + 1) != 0),
      puks_size_(state.puks_size()),
      email_history_size_(state.historical_email_details_size()) {
  client::UserChainState collections;
  moveCollections(state_, collections);
  fixed_ = state_;
  moveCollections(collections, state_);
  index_.BeginLink();
}

LinkWriteJournal::~LinkWriteJournal() { index_.EndLink(); }

client::UserSigchainDeviceEntry& LinkWriteJournal::device(std::uint64_t key) {
  auto& devices = *state_.mutable_devices();
  if (!devices_.contains(key)) {
    const auto found = devices.find(key);
    devices_.emplace(key, found == devices.end()
                              ? std::nullopt
                              : std::optional<client::UserSigchainDeviceEntry>(found->second));
  }
  return devices[key];
}

void LinkWriteJournal::PutDevice(std::uint64_t key, client::UserSigchainDeviceEntry entry) {
  const bool existed = state_.devices().count(key) != 0;
  client::UserSigchainDeviceEntry& slot = device(key);
  index_.DeviceWritten(key, existed ? &slot : nullptr, entry);
  slot = std::move(entry);
}

void LinkWriteJournal::RotateDeviceKeys(std::uint64_t key, const raradiver::v1::KeyBag& keys,
                                        const raradiver::v1::UTCTime& time) {
  client::UserSigchainDeviceEntry& entry = state_.mutable_devices()->at(key);
  // An entry saved whole, or saved by an earlier rotation, is saved already.
  if (!devices_.contains(key) && !rotated_.contains(key)) {
    google::protobuf::RepeatedPtrField<raradiver::v1::KeyBag> expired;
    expired.Swap(entry.mutable_expired_keys());
    rotated_.emplace(key, std::make_pair(entry, expired.size()));
    expired.Swap(entry.mutable_expired_keys());
  }
  index_.KeysRotated(key, entry, keys);
  entry.set_key_generation(entry.key_generation() + 1);
  *entry.add_expired_keys() = entry.keys();
  *entry.mutable_keys() = keys;
  *entry.mutable_rotated_at()->mutable_timestamp() = time;
}

void LinkWriteJournal::LowerApprovalClasses(std::uint64_t approval_class) {
  index_.LowerApprovalClasses(approval_class);
}

void LinkWriteJournal::PutDeviceNameVersion(const std::string& name,
                                            const raradiver::v1::Version& version) {
  auto& versions = *state_.mutable_device_name_versions();
  if (!name_versions_.contains(name)) {
    const auto found = versions.find(name);
    name_versions_.emplace(name, found == versions.end()
                                     ? std::nullopt
                                     : std::optional<raradiver::v1::Version>(found->second));
  }
  versions[name] = version;
}

void LinkWriteJournal::WidenPukAccess(std::uint64_t lowest, std::uint64_t to) {
  index_.WidenPukAccess(lowest, to);
}

void LinkWriteJournal::Undo() {
  auto& devices = *state_.mutable_devices();
  for (auto& [key, entry] : devices_) {
    const auto now = devices.find(key);
    const client::UserSigchainDeviceEntry* written = now == devices.end() ? nullptr : &now->second;
    if (entry) {
      index_.DeviceWritten(key, written, *entry);
      devices[key] = std::move(*entry);
    } else if (written != nullptr) {
      index_.DeviceErased(key, *written);
      devices.erase(now);
    }
  }
  // After the whole entries, which may have been saved after a rotation.
  for (auto& [key, saved] : rotated_) {
    auto& [before, expired_count] = saved;
    client::UserSigchainDeviceEntry& now = devices.at(key);
    index_.DeviceErased(key, now);
    auto& expired = *now.mutable_expired_keys();
    expired.DeleteSubrange(expired_count, expired.size() - expired_count);
    before.mutable_expired_keys()->Swap(&expired);
    now = std::move(before);
    index_.DeviceWritten(key, nullptr, now);
  }
  // After every entry is back: the classes as they were before the link,
  // which the index's entries above were put back under, and the access
  // ranges.
  index_.UndoLink();
  auto& versions = *state_.mutable_device_name_versions();
  for (auto& [name, version] : name_versions_) {
    if (version) {
      versions[name] = std::move(*version);
    } else {
      versions.erase(name);
    }
  }
  auto& puks = *state_.mutable_puks();
  for (int i = puks_size_; i < puks.size(); ++i) index_.PukRemoved(i, puks.Get(i));
  puks.DeleteSubrange(puks_size_, puks.size() - puks_size_);
  auto& history = *state_.mutable_historical_email_details();
  history.DeleteSubrange(email_history_size_, history.size() - email_history_size_);

  // The link's own entries: the hash under the seqno after the old tail, and
  // the tail it recorded, seen at a seqno beyond the old one.
  if (state_.has_chain_state()) {
    client::GenericChainState& chain = *state_.mutable_chain_state();
    const std::uint64_t old_seqno = fixed_.chain_state().seqno().seqno();
    if (!had_next_link_hash_) chain.mutable_link_hashes()->erase(old_seqno + 1);
    auto& seen = *chain.mutable_seen_links();
    const auto tail = seen.find(chain.tail_hash().hash());
    if (tail != seen.end() && tail->second.seqno() > old_seqno) seen.erase(tail);
  }

  client::UserChainState collections;
  moveCollections(state_, collections);
  state_.Swap(&fixed_);
  moveCollections(collections, state_);
}

}  // namespace jexobase::user_sigchain
