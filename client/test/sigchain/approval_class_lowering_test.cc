// The approval classes and access ranges a user chain's readers see,
// against the rules applied eagerly, entry by entry: an approval by a device
// of class q gives every device whose class is above q the class q, and
// every generation its signer could read a new latest reader. Random runs of
// device adds, approvals, adds-and-approvals, with per-user keys or without,
// per-user-key rotations, the server's revocations, refused links and
// copies; the classes, the counts kept of them, the access ranges and the
// stored record must agree with the rules after every link.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/proto_serialize.h"
#include "sigchain/link_write_journal.h"
#include "sigchain/user_builder.h"
#include "sigchain/user_chain_index.h"
#include "sigchain/user_sigchain_state.h"
#include "support/forged_user_chain.h"
#include "support/heap_allocation_count.h"
#include "support/proto_user_id.h"

namespace jexobase::testing {
namespace {

using user_sigchain::State;

// The reference: every device's class and every generation's access range,
// rewritten at each approval.
struct EagerClasses {
  std::map<std::string, uint64_t> classes;
  // The seqno of the link that added each device.
  std::map<std::string, uint64_t> added_at;
  std::string latest;
  std::set<std::string> active;
  std::optional<uint64_t> lockdown;
  // The latest seqno with access of each generation.
  std::vector<uint64_t> access;

  void Add(const std::string& id, uint64_t approval_class, uint64_t seqno) {
    classes[id] = approval_class;
    added_at[id] = seqno;
    latest = id;
    active.insert(id);
  }
  void Lower(uint64_t q) {
    for (auto& [id, approval_class] : classes) approval_class = std::min(approval_class, q);
  }
  // Every generation `approver` could read becomes readable up to `to`.
  void Widen(const std::string& approver, uint64_t to) {
    for (uint64_t& range : access) {
      if (range >= added_at.at(approver)) range = to;
    }
  }
  // The seqno that added the latest active device.
  uint64_t LatestActive() const {
    uint64_t latest_active = 0;
    for (const std::string& id : active) latest_active = std::max(latest_active, added_at.at(id));
    return latest_active;
  }
  // A new generation, readable up to the latest active device.
  void AppendPuk() { access.push_back(LatestActive()); }
  // Whether `signer` may bring a new generation: a device of a class below
  // the latest device's would leave it out.
  bool MayRotate(const std::string& signer) const {
    return classes.at(signer) >= classes.at(latest);
  }
  std::size_t ActiveClassCount() const {
    std::set<uint64_t> seen;
    for (const std::string& id : active) seen.insert(classes.at(id));
    return seen.size();
  }
  std::size_t LatestPukHolders() const {
    return static_cast<std::size_t>(std::count_if(active.begin(), active.end(), [&](auto& id) {
      return !lockdown || classes.at(id) == *lockdown;
    }));
  }
};

class ApprovalClassRun {
 public:
  // `wide`: key rotations, per-user-key rotations, renames, approvals that
  // revoke, and the state replaced by its record parsed again or by a copy
  // assigned over it, between the links.
  explicit ApprovalClassRun(uint32_t seed, bool wide = false) : random_(seed), wide_(wide) {
    devices_.push_back(MakeNumberedForgeDevice(0));
    Expect(Append(forger_.Forge(forger_.Root(devices_[0], NumberedPerUserKey(0)))));
    eager_.Add(devices_[0].id, 1, 1);
    eager_.AppendPuk();
  }

  // One random link; a copy of the state, and its stored record, now and
  // then.
  void Step() {
    const uint64_t seqno = state_.GetSeqno() + 1;
    // A copy: adding a device may move the others.
    const ForgeDevice approver = Pick(true);
    const uint64_t q = eager_.classes.at(approver.id);
    const bool keyed = Below(2) == 0;
    const std::optional<raradiver::v1::PerUserKey> puk =
        keyed ? std::optional(NextPuk()) : std::nullopt;
    switch (Below(wide_ ? 12 : 7)) {
      case 0:
        if (Expect(Append(forger_.Forge(forger_.DeviceAdd(NewDevice(), NextPuk(), Name()))))) {
          eager_.Add(devices_.back().id, seqno, seqno);
          eager_.AppendPuk();
        }
        break;
      case 1:
        if (Expect(Append(forger_.Forge(forger_.Approve(approver, puk))))) {
          eager_.Lower(q);
          eager_.Widen(approver.id, eager_.LatestActive());
          if (keyed) eager_.AppendPuk();
        }
        break;
      case 2:
        if (Expect(Append(
                forger_.Forge(forger_.AddAndApprove(approver, NewDevice(), Name(), 1, puk))))) {
          eager_.Add(devices_.back().id, q, seqno);
          eager_.Lower(q);
          eager_.Widen(approver.id, seqno);
          if (keyed) eager_.AppendPuk();
        }
        break;
      case 3: {
        if (eager_.active.size() < 2) break;
        const ForgeDevice revoked = Pick(true);
        if (Expect(Append(forger_.Forge(forger_.Revoke(nullptr, {&revoked}))))) {
          eager_.active.erase(revoked.id);
        }
        break;
      }
      case 4:
        ExpectRefused(approver);
        break;
      case 5: {
        const bool taken = Append(forger_.Forge(forger_.PukRotate(approver, NextPuk())));
        if (!eager_.MayRotate(approver.id)) {
          EXPECT_FALSE(taken) << "a rotation by a device of a class below the latest's";
        } else if (Expect(taken)) {
          eager_.AppendPuk();
        }
        break;
      }
      case 6: {
        // Lockdown has rules of its own, which may refuse it.
        const bool on = !eager_.lockdown;
        if (Append(forger_.Forge(forger_.SetLockdown(approver, on)))) {
          eager_.lockdown = on ? std::optional<uint64_t>(q) : std::nullopt;
        }
        break;
      }
      case 7: {
        // The rotated keys sign from now on; the class stays.
        const ForgeDevice rotated = RotatedDevice(approver, ++rotations_);
        if (Append(forger_.Forge(forger_.Rotate(approver, rotated, NextPuk())))) {
          Replace(approver.id, rotated);
          eager_.AppendPuk();
        }
        break;
      }
      case 8:
        Append(forger_.Forge(forger_.Rename(approver, "renamed-" + std::to_string(++renames_), 1)));
        break;
      case 9: {
        if (eager_.active.size() < 3) break;
        // The approver itself now and then: refused, perhaps only once
        // the classes are lowered.
        const ForgeDevice revoked = Below(4) == 0 ? approver : Pick(true);
        if (Append(forger_.Forge(forger_.Approve(approver, NextPuk(), {&revoked})))) {
          eager_.active.erase(revoked.id);
          eager_.Lower(q);
          eager_.Widen(approver.id, eager_.LatestActive());
          eager_.AppendPuk();
        }
        break;
      }
      default:
        if (Below(2) == 0) {
          state_ = State(state_.Serialize());
        } else {
          const State copy(state_);
          state_ = copy;
        }
        break;
    }
    // The copy and the record first, while the state may still have
    // classes and access ranges to write.
    if (Below(8) == 0) ExpectCopyAndRecord();
    ExpectClasses(state_);
  }

  void ExpectCopyAndRecord() {
    const State copy(state_);
    ExpectClasses(copy);
    const std::string bytes = state_.Serialize();
    EXPECT_EQ(copy.Serialize(), bytes);
    // The record holds every class in its entry, and parses to the same.
    const State parsed(bytes);
    for (const auto& [key, entry] : parsed.GetState().devices()) {
      EXPECT_EQ(entry.approved_by().seqno(), eager_.classes.at(entry.device_id().device_id()))
          << "device at " << key;
    }
    const auto& puks = parsed.GetState().puks();
    ASSERT_EQ(static_cast<std::size_t>(puks.size()), eager_.access.size());
    for (int i = 0; i < puks.size(); ++i) {
      EXPECT_EQ(puks[i].latest_seqno_with_access().seqno(), eager_.access[i]) << "generation " << i;
    }
    ExpectClasses(parsed);
    EXPECT_EQ(parsed.Serialize(), bytes);
  }

 private:
  // A link the state takes; a refused one must leave it as it was.
  bool Append(const ForgedLink& link) {
    const std::string before = state_.Serialize();
    try {
      user_builder::Builder::append_link_internal(state_, link.link);
    } catch (const std::exception&) {
      EXPECT_EQ(state_.Serialize(), before);
      return false;
    }
    forger_.forge().Accept(link);
    return true;
  }
  // Links the reference takes are taken: the state refuses none of them
  // but those lockdown forbids.
  bool Expect(bool taken) {
    if (!taken && !eager_.lockdown) ADD_FAILURE() << "a link was refused without lockdown";
    return taken;
  }
  // An approval whose per-user key has no key, refused before it writes.
  void ExpectRefused(const ForgeDevice& approver) {
    raradiver::v1::PerUserKey puk = NextPuk();
    puk.mutable_encryption()->clear_key_bytes();
    EXPECT_FALSE(Append(forger_.Forge(forger_.Approve(approver, puk))));
  }
  void ExpectClasses(const State& state) const {
    for (const ForgeDevice& device : devices_) {
      const auto expected = eager_.classes.find(device.id);
      if (expected == eager_.classes.end()) continue;
      EXPECT_EQ(state.approval_class(device.device_id()), expected->second) << device.id;
    }
    EXPECT_EQ(state.GetApprovalClassCount(), eager_.ActiveClassCount());
    EXPECT_EQ(state.LatestPUKHolderCount(), eager_.LatestPukHolders());
    ASSERT_EQ(static_cast<std::size_t>(state.GetNumPUKs()), eager_.access.size());
    for (uint32_t g = 1; g <= eager_.access.size(); ++g) {
      EXPECT_EQ(state.GetPUKPublicHalf(g)->GetLatestSeqnoWithAccess(), eager_.access[g - 1])
          << "generation " << g;
    }
  }

  uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
  const ForgeDevice& Pick(bool active) {
    std::vector<const ForgeDevice*> candidates;
    for (const ForgeDevice& device : devices_) {
      if (eager_.active.contains(device.id) == active) candidates.push_back(&device);
    }
    return *candidates[Below(static_cast<uint32_t>(candidates.size()))];
  }
  const ForgeDevice& NewDevice() {
    devices_.push_back(MakeNumberedForgeDevice(static_cast<uint32_t>(devices_.size())));
    return devices_.back();
  }
  raradiver::v1::PerUserKey NextPuk() { return NumberedPerUserKey(++puks_); }
  std::string Name() { return "device-" + std::to_string(devices_.size()); }
  void Replace(const std::string& id, const ForgeDevice& rotated) {
    for (ForgeDevice& device : devices_) {
      if (device.id == id) device = rotated;
    }
  }

  std::mt19937 random_;
  UserChainForger forger_{"bob"};
  State state_{Uid("bob"), false};
  std::vector<ForgeDevice> devices_;
  EagerClasses eager_;
  uint32_t puks_ = 0;
  bool wide_ = false;
  uint8_t rotations_ = 0;
  uint32_t renames_ = 0;
};

// Fixed seeds, so that a failure replays.
TEST(ApprovalClassLoweringTest, ClassesCountsAndRecordAgreeWithTheEagerRule) {
  for (const uint32_t seed : {1u, 2u, 3u, 17u, 73u, 2024u, 65537u, 424242u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ApprovalClassRun run(seed);
    for (int i = 0; i < 60 && !::testing::Test::HasFailure(); ++i) run.Step();
    run.ExpectCopyAndRecord();
  }
}

// The same, with the links and the replacements that change no class
// between them.
TEST(ApprovalClassLoweringTest, ClassesAgreeWithTheEagerRuleAcrossRotationsAndReloads) {
  for (const uint32_t seed : {5u, 8u, 13u, 21u, 34u, 55u, 89u, 144u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ApprovalClassRun run(seed, true);
    for (int i = 0; i < 80 && !::testing::Test::HasFailure(); ++i) run.Step();
    run.ExpectCopyAndRecord();
  }
}

// The heap allocations of `n` approvals in the reverse order of the `n`
// devices a key server added: each lowers every device added after its
// signer.
int DescendingApprovalAllocations(uint32_t n) {
  UserChainForger forger("bob");
  std::vector<ForgedLink> adds;
  std::vector<ForgedLink> approvals;
  const auto forge = [&](std::vector<ForgedLink>& into, const ForgedLink& link) {
    forger.forge().Accept(link);
    into.push_back(link);
  };
  forge(adds, forger.Forge(forger.Root(MakeNumberedForgeDevice(0), NumberedPerUserKey(0))));
  for (uint32_t i = 1; i <= n; ++i) {
    forge(adds, forger.Forge(forger.DeviceAdd(MakeNumberedForgeDevice(i), NumberedPerUserKey(i),
                                              "srv-" + std::to_string(i))));
  }
  for (uint32_t i = n; i >= 1; --i) {
    forge(approvals, forger.Forge(forger.Approve(MakeNumberedForgeDevice(i))));
  }
  State state(Uid("bob"), false);
  for (const ForgedLink& link : adds) user_builder::Builder::append_link_internal(state, link.link);
  const testing_util::HeapAllocationCount count;
  for (const ForgedLink& link : approvals) {
    user_builder::Builder::append_link_internal(state, link.link);
  }
  return count.Count();
}

TEST(ApprovalClassLoweringTest, DescendingApprovalsCostLinearlyInTheirNumber) {
  if (!testing_util::HeapAllocationCount::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  const int once = DescendingApprovalAllocations(100);
  const int twice = DescendingApprovalAllocations(200);
  ASSERT_GT(once, 0);
  // Linear: twice the approvals cost twice as much. Quadratic: 4x.
  EXPECT_LT(static_cast<double>(twice), 2.5 * static_cast<double>(once))
      << "100 approvals took " << once << " allocations, 200 took " << twice;
}

// How a key server interleaves device adds, each bringing a new per-user
// key, with approvals by the device of the root.
enum class KeyedAdds {
  // An approval after each add.
  kApprovalAfterEach,
  // One add-and-approval for each.
  kAddAndApprove,
  // One add-and-approval for each, signed by the device added before it
  // instead of the root's.
  kAddAndApproveByTheLatest,
  // All the adds, then, from the latest down to the middle, the server's
  // revocation of each device followed by an approval.
  kRevocationsThenApprovals,
};

// The heap allocations of the links after a root that bring `n` devices, in
// `shape`. Each approval widens or narrows every generation its signer
// reads, to the latest active device.
int KeyedAddAllocations(uint32_t n, KeyedAdds shape) {
  UserChainForger forger("bob");
  std::vector<ForgedLink> links;
  const auto forge = [&](const ForgedLink& link) {
    forger.forge().Accept(link);
    links.push_back(link);
  };
  const ForgeDevice root = MakeNumberedForgeDevice(0);
  forge(forger.Forge(forger.Root(root, NumberedPerUserKey(0))));
  for (uint32_t i = 1; i <= n; ++i) {
    const ForgeDevice device = MakeNumberedForgeDevice(i);
    const std::string name = "srv-" + std::to_string(i);
    if (shape == KeyedAdds::kAddAndApprove || shape == KeyedAdds::kAddAndApproveByTheLatest) {
      const ForgeDevice approver =
          shape == KeyedAdds::kAddAndApprove ? root : MakeNumberedForgeDevice(i - 1);
      forge(forger.Forge(forger.AddAndApprove(approver, device, name, 1, NumberedPerUserKey(i))));
      continue;
    }
    forge(forger.Forge(forger.DeviceAdd(device, NumberedPerUserKey(i), name)));
    if (shape == KeyedAdds::kApprovalAfterEach) forge(forger.Forge(forger.Approve(root)));
  }
  if (shape == KeyedAdds::kRevocationsThenApprovals) {
    for (uint32_t i = n; i > n / 2; --i) {
      const ForgeDevice device = MakeNumberedForgeDevice(i);
      forge(forger.Forge(forger.Revoke(nullptr, {&device})));
      forge(forger.Forge(forger.Approve(root)));
    }
  }
  State state(Uid("bob"), false);
  user_builder::Builder::append_link_internal(state, links.front().link);
  const testing_util::HeapAllocationCount count;
  for (std::size_t i = 1; i < links.size(); ++i) {
    user_builder::Builder::append_link_internal(state, links[i].link);
  }
  return count.Count();
}

TEST(ApprovalClassLoweringTest, ApprovalsBetweenKeyedAddsCostLinearlyInTheirNumber) {
  if (!testing_util::HeapAllocationCount::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  const std::vector<std::pair<const char*, KeyedAdds>> shapes = {
      {"an approval after each add", KeyedAdds::kApprovalAfterEach},
      {"add-and-approvals", KeyedAdds::kAddAndApprove},
      {"add-and-approvals each by the device before", KeyedAdds::kAddAndApproveByTheLatest},
      {"revocations each followed by an approval", KeyedAdds::kRevocationsThenApprovals},
  };
  for (const auto& [name, shape] : shapes) {
    SCOPED_TRACE(name);
    const int once = KeyedAddAllocations(100, shape);
    const int four_times = KeyedAddAllocations(400, shape);
    ASSERT_GT(once, 0);
    // Linear: four times the links cost four times as much. Quadratic: 16x.
    EXPECT_LT(static_cast<double>(four_times), 5.0 * static_cast<double>(once))
        << "100 devices took " << once << " allocations, 400 took " << four_times;
  }
}

// A device entry under `key` of class `approval_class`, active.
client::UserSigchainDeviceEntry ClassEntry(uint64_t key, uint64_t approval_class) {
  client::UserSigchainDeviceEntry entry;
  entry.mutable_seqno()->set_seqno(key);
  entry.mutable_approved_by()->set_seqno(approval_class);
  entry.mutable_device_id()->set_device_id("device-" + std::to_string(key));
  entry.set_active(true);
  return entry;
}

// A generation readable up to `access`, appended to `state` and `index`.
void AppendPuk(client::UserChainState& state, user_sigchain::UserChainIndex& index,
               uint64_t access) {
  client::PerUserKeyEntry& entry = *state.add_puks();
  entry.mutable_encryption()->set_key_bytes("puk-" + std::to_string(state.puks_size()));
  entry.mutable_latest_seqno_with_access()->set_seqno(access);
  index.PukAppended(state.puks_size() - 1, entry);
}

// What the index answers of the classes of the devices under 1 to 6, and of
// the access range of each generation.
std::vector<uint64_t> IndexAnswers(const client::UserChainState& state,
                                   const user_sigchain::UserChainIndex& index) {
  std::vector<uint64_t> answers = {index.ActiveClassCount()};
  for (uint64_t key = 1; key <= 6; ++key) {
    const auto entry = state.devices().find(key);
    answers.push_back(entry == state.devices().end() ? 0 : index.ApprovalClass(key, entry->second));
    answers.push_back(index.ActiveDevicesOfClass(key));
  }
  answers.push_back(static_cast<uint64_t>(state.puks_size()));
  for (int i = 0; i < state.puks_size(); ++i) answers.push_back(index.PukAccess(i));
  return answers;
}

// Nothing a link may still do after an approval's lowering or widening
// throws today; should it ever, the link's lowerings and widenings, and
// what they did to the classes of the devices it writes and adds and to
// the ranges of the generations it appends, are put back with its entries.
TEST(ApprovalClassLoweringTest, AnUndoneLinkPutsItsLoweringsBack) {
  using user_sigchain::LinkWriteJournal;
  client::UserChainState state;
  for (uint64_t key = 1; key <= 5; ++key) (*state.mutable_devices())[key] = ClassEntry(key, key);
  user_sigchain::UserChainIndex index(state);
  for (uint64_t access = 1; access <= 5; ++access) AppendPuk(state, index, access);
  // Lowerings and a widening kept from an earlier link: 5 and 4 become 4,
  // the generations readable up to 4 and 5 become readable up to 5.
  {
    LinkWriteJournal earlier(state, index);
    earlier.LowerApprovalClasses(4);
    earlier.WidenPukAccess(4, 5);
  }
  const std::string bytes = protoSerializeDeterministic(state);
  const std::vector<uint64_t> before = IndexAnswers(state, index);
  ASSERT_EQ(before[1 + 2 * 4], 4u);  // the device under 5
  ASSERT_EQ(index.PukAccess(3), 5u);

  LinkWriteJournal writes(state, index);
  writes.LowerApprovalClasses(3);
  client::UserSigchainDeviceEntry revoked = state.devices().at(5);
  revoked.set_active(false);
  writes.PutDevice(5, revoked);
  writes.PutDevice(6, ClassEntry(6, 6));
  writes.LowerApprovalClasses(2);
  writes.PutDevice(4, ClassEntry(4, 1));
  AppendPuk(state, index, 6);
  writes.WidenPukAccess(2, 6);
  AppendPuk(state, index, 2);
  writes.WidenPukAccess(1, 3);
  ASSERT_NE(IndexAnswers(state, index), before);
  writes.Undo();

  EXPECT_EQ(protoSerializeDeterministic(state), bytes);
  EXPECT_EQ(IndexAnswers(state, index), before);
}

}  // namespace
}  // namespace jexobase::testing
