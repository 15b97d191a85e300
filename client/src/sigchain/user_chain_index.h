#pragma once

// Look-ups into a user chain's devices and per-user-key generations by
// value. Each link of a chain asks several of them (is this device id or
// key new, which device signed, the latest device, the highest active one,
// which devices an approval lowers, which generations it widens, how many
// devices hold the latest generation); answered by reading every device or
// generation, a key server's answer of n device links cost work of the
// order of n squared. An approval still writes each entry whose class or
// access range it changes: the record holds them entry by entry. The index
// is kept beside the state it describes, derived from it alone: it is
// never stored, it is built again from a parsed record, and the one place
// that writes a device entry or appends a generation updates it, a refused
// link's undo included.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/sigchains.pb.h"

namespace jexobase::user_sigchain {

class UserChainIndex {
 public:
  // The use of a key by a device: which of its keys it is.
  enum class KeyUse { kSigning, kEncryption, kExpiredSigning, kExpiredEncryption };

  UserChainIndex() = default;
  explicit UserChainIndex(const client::UserChainState& state);

  // `entry` written under `key`, with `before` the entry it replaced.
  void DeviceWritten(std::uint64_t key, const client::UserSigchainDeviceEntry* before,
                     const client::UserSigchainDeviceEntry& entry);
  void DeviceErased(std::uint64_t key, const client::UserSigchainDeviceEntry& entry);
  // The generation at `index` of the list appended, or taken off its end.
  void PukAppended(int index, const client::PerUserKeyEntry& entry);
  void PukRemoved(int index, const client::PerUserKeyEntry& entry);
  // The device under `key`, whose entry is `entry`, now signs with `to`:
  // its current keys become expired ones. Only those and the new keys are
  // entered again, not the keys it expired before.
  void KeysRotated(std::uint64_t key, const client::UserSigchainDeviceEntry& entry,
                   const raradiver::v1::KeyBag& to);
  // The approval class of the device under `key` changed in place.
  void ApprovalClassChanged(std::uint64_t key, const client::UserSigchainDeviceEntry& entry,
                            std::uint64_t to);
  // The access range of the generation at `index` changed in place.
  void PukAccessChanged(int index, const client::PerUserKeyEntry& entry, std::uint64_t to);

  // The lowest device key holding `id`.
  std::optional<std::uint64_t> DeviceWithId(const std::string& id) const;
  // The lowest device key using `key` as any of its keys.
  std::optional<std::uint64_t> DeviceUsing(const std::string& key) const;
  // The lowest device key signing with `kid`: an active device with its
  // current key, or with `with_revoked` any device, with a key it signed
  // with before a rotation too.
  std::optional<std::uint64_t> SignerOf(const std::string& kid, bool with_revoked) const;
  // The device keys of the active devices, in order.
  const std::set<std::uint64_t>& ActiveDevices() const { return active_; }
  // The device added last, by the seqno its entry records, among those
  // added at or before `at`.
  std::optional<std::uint64_t> LatestDevice(std::uint64_t at = UINT64_MAX) const;
  // The first generation on the list using `value` as a key or commitment.
  std::optional<int> PukUsing(const std::string& value) const;
  // The device keys, revoked devices included, of approval class above
  // `approval_class`.
  std::vector<std::uint64_t> DevicesOfClassAbove(std::uint64_t approval_class) const;
  // How many approval classes the active devices are in, and how many
  // active devices are in `approval_class`.
  std::size_t ActiveClassCount() const { return active_classes_.size(); }
  std::size_t ActiveDevicesOfClass(std::uint64_t approval_class) const;
  // The generations readable up to `lowest` or beyond, but not exactly up
  // to `except`.
  std::vector<int> PuksReadableFrom(std::uint64_t lowest, std::uint64_t except) const;

 private:
  void addDevice(std::uint64_t key, const client::UserSigchainDeviceEntry& entry);
  void removeDevice(std::uint64_t key, const client::UserSigchainDeviceEntry& entry);

  std::unordered_map<std::string, std::vector<std::uint64_t>> ids_;
  std::unordered_map<std::string, std::vector<std::pair<std::uint64_t, KeyUse>>> keys_;
  std::set<std::uint64_t> active_;
  // (seqno the entry records, device key).
  std::set<std::pair<std::uint64_t, std::uint64_t>> added_;
  std::unordered_map<std::string, std::vector<int>> puk_values_;
  // (approval class, device key) of every device.
  std::set<std::pair<std::uint64_t, std::uint64_t>> classes_;
  // The number of active devices in each approval class that has any.
  std::map<std::uint64_t, std::size_t> active_classes_;
  // (latest seqno with access, index) of every generation.
  std::set<std::pair<std::uint64_t, int>> puk_access_;
};

}  // namespace jexobase::user_sigchain
