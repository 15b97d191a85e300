#pragma once

// Look-ups into a user chain's devices and per-user-key generations by
// value. Each link of a chain asks several of them (is this device id or
// key new, which device signed, the latest device, the highest active one,
// which devices an approval lowers, which generations it widens, how many
// devices hold the latest generation); answered by reading every device or
// generation, a key server's answer of n device links cost work of the
// order of n squared. The approval classes an approval lowers are kept as
// lowerings (approval_class_lowerings.h), and the access ranges it changes
// as groups of generations (puk_access_groups.h); both are written into the
// entries only when the state leaves for a reader of its record. The index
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
#include "sigchain/approval_class_lowerings.h"
#include "sigchain/puk_access_groups.h"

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
  // The generation at `index` of the list appended, or taken off its end
  // by the undo of the link that appended it (`UndoLink` takes its access
  // range off).
  void PukAppended(int index, const client::PerUserKeyEntry& entry);
  void PukRemoved(int index, const client::PerUserKeyEntry& entry);
  // The device under `key`, whose entry is `entry`, now signs with `to`:
  // its current keys become expired ones. Only those and the new keys are
  // entered again, not the keys it expired before.
  void KeysRotated(std::uint64_t key, const client::UserSigchainDeviceEntry& entry,
                   const raradiver::v1::KeyBag& to);
  // Every device whose approval class is above `approval_class` gets it.
  void LowerApprovalClasses(std::uint64_t approval_class);
  // Every generation readable up to `lowest` or beyond becomes readable up
  // to `to`.
  void WidenPukAccess(std::uint64_t lowest, std::uint64_t to);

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
  // The approval class of the device under `key`, whose entry is `entry`:
  // the class its entry records, lowered by every lowering since that class
  // was written. An entry the index does not hold keeps its own.
  std::uint64_t ApprovalClass(std::uint64_t key,
                              const client::UserSigchainDeviceEntry& entry) const;
  // Whether every entry records its approval class: no lowering since the
  // classes were last written into the entries.
  bool EntriesRecordApprovalClasses() const { return lowerings_.size() == 0; }
  // The classes `ApprovalClass` answers have just been written into the
  // entries.
  void ApprovalClassesWritten();
  // How many approval classes the active devices are in, and how many
  // active devices are in `approval_class`.
  std::size_t ActiveClassCount() const { return active_classes_.size(); }
  std::size_t ActiveDevicesOfClass(std::uint64_t approval_class) const;
  // The access range of the generation at `index`: the one its entry
  // records, unless a widening since it was written changed it.
  std::uint64_t PukAccess(int index) const { return puk_access_.Access(index); }
  // Whether every generation's entry records its access range.
  bool EntriesRecordPukAccess() const { return !puk_access_.Pending(); }
  // The ranges `PukAccess` answers have just been written into the entries.
  void PukAccessWritten();

  // A link's writes begin; the approval classes and access ranges, which its
  // journal does not save entry by entry, are put back as they were by `UndoLink`, or kept
  // by `EndLink`. One link at a time.
  void BeginLink();
  void EndLink();
  void UndoLink();

 private:
  // What a link changed of the approval classes, to put them back.
  struct ClassUndo {
    std::size_t lowerings = 0;
    // (class, active devices in it before; 0 for none).
    std::vector<std::pair<std::uint64_t, std::size_t>> counts;
    // (device key, its mark before; none when it had none).
    std::vector<std::pair<std::uint64_t, std::optional<std::size_t>>> marks;
  };

  // `mark`: the number of lowerings when the entry's class was written.
  void addDevice(std::uint64_t key, const client::UserSigchainDeviceEntry& entry, std::size_t mark);
  void removeDevice(std::uint64_t key, const client::UserSigchainDeviceEntry& entry);
  void countActive(std::uint64_t approval_class, bool more);
  void setActiveCount(std::uint64_t approval_class, std::size_t count);
  void setMark(std::uint64_t key, std::optional<std::size_t> mark);

  std::unordered_map<std::string, std::vector<std::uint64_t>> ids_;
  std::unordered_map<std::string, std::vector<std::pair<std::uint64_t, KeyUse>>> keys_;
  std::set<std::uint64_t> active_;
  // (seqno the entry records, device key).
  std::set<std::pair<std::uint64_t, std::uint64_t>> added_;
  std::unordered_map<std::string, std::vector<int>> puk_values_;
  ApprovalClassLowerings lowerings_;
  // The number of lowerings when each device's recorded class was written.
  std::unordered_map<std::uint64_t, std::size_t> class_marks_;
  // The number of active devices in each approval class that has any, by
  // the class `ApprovalClass` answers.
  std::map<std::uint64_t, std::size_t> active_classes_;
  std::optional<ClassUndo> undo_;
  PukAccessGroups puk_access_;
};

}  // namespace jexobase::user_sigchain
