// The approval classes of a user loaded from a key server's answer in which
// the server added devices and had them approve in the reverse order, with a
// key rotation and a revocation between: the loaded user, the record stored
// and a load on top of it show the classes that the rule gives entry by
// entry (an approval by a device of class q gives every device above q the
// class q), an answer refused after a lowering keeps none, and the first
// readers of the loaded user, several threads at once, read them without
// writing.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/proto_serialize.h"
#include "sigchain/fetched_user_fixture.h"
#include "sigchain/user.h"

namespace jexobase::testing {
namespace {

using C = ForgedSideChains;

// The links below carry the time of their seqno, in whole seconds, so that
// each device's info names the device of its class by the time it was
// added; the member's first links carry the forger's times, 1700000001 to
// 1700000003 nanoseconds.
int64_t SecondsOf(uint64_t seqno) {
  return seqno < 4 ? 1 : 1700000000 + static_cast<int64_t>(seqno);
}

class ApprovalClassLoadTest : public FetchedUserTest {
 protected:
  ApprovalClassLoadTest() {
    // Seqnos 4 to 11: the server adds eight devices, each in class of its
    // own link.
    for (uint32_t i = 0; i < 8; ++i) {
      devices_.push_back(MakeNumberedForgeDevice(100 + i));
      Append(member_.forger.DeviceAdd(devices_[i], NumberedPerUserKey(100 + i),
                                      "srv-" + std::to_string(i)));
    }
    // 12: the last approves, lowering nothing; 13: the seventh lowers the
    // last to 10; 14: the seventh rotates its keys; 15: the sixth lowers
    // both to 9; 16: the server revokes the fifth (class 8); 17: the fourth
    // lowers the fifth to the eighth to 7, the revoked fifth included.
    Append(member_.forger.Approve(devices_[7]));
    Append(member_.forger.Approve(devices_[6]));
    const ForgeDevice rotated = RotatedDevice(devices_[6], 0x77);
    Append(member_.forger.Rotate(devices_[6], rotated, NumberedPerUserKey(200)));
    devices_[6] = rotated;
    Append(member_.forger.Approve(devices_[5]));
    Append(member_.forger.Revoke(nullptr, {&devices_[4]}));
    Append(member_.forger.Approve(devices_[3]));
  }

  template <typename Inner>
  void Append(const UserLinkDraft<Inner>& draft) {
    ForgedLink link = member_.forger.Forge(draft);
    link.link.mutable_untrusted_ctime()->set_time(SecondsOf(link.link.outer().seqno().seqno()) *
                                                  1'000'000'000);
    member_.forger.forge().Accept(link);
    member_.user.push_back(link);
  }

  // Device id -> the class the rule gives after the links above; the
  // devices of the approvers at `lowest` and above fall to `lowest`.
  std::map<std::string, uint64_t> Expected(uint64_t lowest) const {
    std::map<std::string, uint64_t> classes = {{member_.first.id, 1}};
    for (uint32_t i = 0; i < devices_.size(); ++i) {
      classes[devices_[i].id] = std::min<uint64_t>(4 + i, lowest);
    }
    return classes;
  }

  // What a reader of `user` sees of each device's class: the class its
  // handed-out entry records and the time the device of that class was
  // added, as the device info shows it.
  static std::map<std::string, std::pair<uint64_t, int64_t>> Seen(
      const std::shared_ptr<Context>& ctx, const User& user) {
    std::map<std::string, std::pair<uint64_t, int64_t>> seen;
    const std::vector<client::UserSigchainDeviceEntry> entries = user.GetAllDevices();
    const std::vector<BasicUserDeviceInfo> infos = user.ToBasicUserDeviceInfos(ctx, entries);
    for (size_t i = 0; i < entries.size(); ++i) {
      seen[entries[i].device_id().device_id()] = {entries[i].approved_by().seqno(),
                                                  infos[i].approver_added_at};
    }
    return seen;
  }

  static std::map<std::string, std::pair<uint64_t, int64_t>> AsSeen(
      const std::map<std::string, uint64_t>& classes) {
    std::map<std::string, std::pair<uint64_t, int64_t>> seen;
    for (const auto& [id, approval_class] : classes) {
      seen[id] = {approval_class, SecondsOf(approval_class)};
    }
    return seen;
  }

  // The class each entry of the stored record holds.
  std::map<std::string, uint64_t> StoredClasses() {
    std::map<std::string, uint64_t> classes;
    const std::optional<client::UserChainState> stored = StoredUser(C::kUid);
    if (!stored) return classes;
    for (const auto& [key, entry] : stored->devices()) {
      classes[entry.device_id().device_id()] = entry.approved_by().seqno();
    }
    return classes;
  }

  AccountMember member_{C::kUid};
  std::vector<ForgeDevice> devices_;
};

TEST_F(ApprovalClassLoadTest, TheLoadedUserItsRecordAndALoadOnTopShowTheClassesOfTheRule) {
  const Verified loaded = Verify(AllChains(C::kUid), member_.Answer());
  ASSERT_NO_THROW(loaded.Rethrow());
  ASSERT_EQ(loaded.user->GetSeqno(), 17u);
  const std::map<std::string, uint64_t> expected = Expected(7);

  // The first readers: several threads at once, each its own context.
  constexpr int kReaders = 4;
  std::vector<std::map<std::string, std::pair<uint64_t, int64_t>>> seen(kReaders);
  std::vector<std::string> records(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      const auto on = Context::NewWorkerThreadContext(Context::JB_SERVICE);
      seen[static_cast<size_t>(r)] = Seen(on, *loaded.user);
      records[static_cast<size_t>(r)] = protoSerializeDeterministic(loaded.user->StateMessage());
      loaded.user->ToDebugString(on);
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(seen[static_cast<size_t>(r)], AsSeen(expected)) << "reader " << r;
    EXPECT_EQ(records[static_cast<size_t>(r)], records[0]) << "reader " << r;
  }
  EXPECT_EQ(StoredClasses(), expected);

  // 18: the second device approves: every device above 5 falls to 5. An
  // answer that goes on with a badly signed link is refused whole: its
  // lowering is kept nowhere.
  Append(member_.forger.Approve(devices_[1]));
  ForgeSwitches spoilt;
  spoilt.wrong_label = "Jexobase-2-SharedClient-Sig-Other";
  raradiver::v1::GetSigchainResponse refused = member_.Answer();
  AddLinks(refused.mutable_user_chain(),
           {member_.forger.Forge(member_.forger.Rename(devices_[0], "spoilt", 1), spoilt)});
  EXPECT_ANY_THROW(Verify(AllChains(C::kUid), refused, loaded.user).Rethrow());
  EXPECT_EQ(Seen(ctx(), *loaded.user), AsSeen(expected));
  EXPECT_EQ(StoredClasses(), expected);

  const Verified on_top = Verify(AllChains(C::kUid), member_.Answer(), loaded.user);
  ASSERT_NO_THROW(on_top.Rethrow());
  EXPECT_EQ(Seen(ctx(), *on_top.user), AsSeen(Expected(5)));
  EXPECT_EQ(StoredClasses(), Expected(5));
  // The user loaded first is untouched by the load on top of it.
  EXPECT_EQ(Seen(ctx(), *loaded.user), AsSeen(expected));
}

}  // namespace
}  // namespace jexobase::testing
