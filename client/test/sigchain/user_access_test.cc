// What a user loses when devices are revoked and which devices an approval
// gains, the keys of active devices, the escrow device and its admin,
// lockdown mode, review and stability, over chain states written field by
// field.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <gsl/narrow>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "sigchain/user.h"
#include "sigchain/user_state_fixture.h"
#include "support/forged_puk.h"
#include "support/forged_user_chain.h"
#include "support/internal_error_matchers.h"
#include "support/test_user_context.h"
#include "zududur/cpp/crypto_exception.h"

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_util::ThrowsInternalError;

constexpr int64_t kNanos = 1'000'000'000;

// Ids long enough for SigningKid's last two bytes to tell them apart.
const std::string kA = "device-aaaaaaa01";
const std::string kB = "device-bbbbbbb02";
const std::string kC = "device-ccccccc03";
const std::string kD = "device-ddddddd04";
const std::string kE = "device-eeeeeee05";
const std::string kF = "device-fffffff06";  // revoked, oldest class
const std::string kG = "device-ggggggg07";  // revoked, newest class
const std::string kUnknown = "device-zzzzzzz99";

// Classes 1 (a, b, f), 3 (c, d) and 5 (e, g); f and g are revoked. Every
// device was added at its seqno times 1000 seconds.
client::UserChainState ThreeClassChain() {
  client::UserChainState state = UserChain({{1, kA, 1},
                                            {2, kB, 1},
                                            {3, kC, 3},
                                            {4, kD, 3},
                                            {5, kE, 5},
                                            {6, kF, 1, false},
                                            {7, kG, 5, false}});
  for (auto& [seqno, entry] : *state.mutable_devices()) {
    entry.mutable_added_at()->mutable_timestamp()->set_time(static_cast<int64_t>(seqno) * 1000 *
                                                            kNanos);
  }
  return state;
}

std::vector<JBDeviceID> Ids(const std::vector<std::string>& ids) {
  std::vector<JBDeviceID> out;
  for (const std::string& id : ids) out.emplace_back(id);
  return out;
}

std::vector<uint64_t> Seqnos(const std::vector<BasicUserDeviceInfo>& infos) {
  std::vector<uint64_t> seqnos;
  for (const BasicUserDeviceInfo& info : infos) seqnos.push_back(info.seqno);
  return seqnos;
}

class UserAccessTest : public ::testing::Test {
 protected:
  std::unique_ptr<User> MakeUser(const client::UserChainState& state) {
    return std::make_unique<User>(&tc_.gctx, std::make_unique<user_sigchain::State>(state));
  }

  TestUserContext tc_{"alice"};
};

TEST_F(UserAccessTest, AccessLossOnRevokeComparesTheOldestSurvivingClasses) {
  const std::unique_ptr<User> user = MakeUser(ThreeClassChain());
  const std::vector<std::string> all_active = {kA, kB, kC, kD, kE};
  struct Case {
    const char* name;
    std::vector<std::string> revoked;
    std::vector<std::string> baseline;
    std::optional<uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"nothing revoked", {}, {}, std::nullopt},
      {"every active device revoked", all_active, {}, 0},
      {"one device of the oldest class left", {kA}, {}, std::nullopt},
      {"the oldest class revoked", {kA, kB}, {}, 3000},
      {"unknown and revoked devices change nothing", {kA, kB, kUnknown, kF, kG}, {}, 3000},
      {"two classes revoked", {kA, kB, kC, kD}, {}, 5000},
      {"same class as the baseline", {kA, kB}, {kA, kB}, std::nullopt},
      {"newer class than the baseline", {kA, kB, kC, kD}, {kA, kB}, 5000},
      {"the baseline leaves nothing", {kA}, all_active, 1000},
      {"nothing survives either", all_active, all_active, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(user->ComputeAccessLossOnRevoke(Ids(c.revoked), Ids(c.baseline), false), c.expected)
        << c.name;
  }
}

TEST_F(UserAccessTest, AccessLossKeepsThisDeviceWhenAsked) {
  tc_.gctx.setJBDeviceID(JBDeviceID(kA));
  const std::unique_ptr<User> user = MakeUser(ThreeClassChain());
  const std::vector<JBDeviceID> oldest = Ids({kA, kB});
  EXPECT_EQ(user->ComputeAccessLossOnRevoke(oldest, {}, false), 3000u);
  EXPECT_EQ(user->ComputeAccessLossOnRevoke(oldest, {}, true), std::nullopt);
  EXPECT_EQ(user->ComputeAccessLossOnRevoke(Ids({kA, kB, kC, kD, kE}), {}, true), std::nullopt);

  // A device of a newer class that keeps itself still loses the older class.
  tc_.gctx.setJBDeviceID(JBDeviceID(kC));
  EXPECT_EQ(user->ComputeAccessLossOnRevoke(Ids({kA, kB, kC}), {}, true), 3000u);
}

TEST_F(UserAccessTest, AccessLossFailures) {
  // Keeping this device needs its id.
  EXPECT_THROW(MakeUser(ThreeClassChain())->ComputeAccessLossOnRevoke(Ids({kA}), {}, true),
               ClientException);

  // A surviving class whose anchor is not on the chain.
  client::UserChainState orphan = ThreeClassChain();
  orphan.mutable_devices()->erase(3);
  EXPECT_THAT(
      [&] {
        MakeUser(orphan)->ComputeAccessLossOnRevoke(Ids({kA, kB}), {}, false);
      },
      ::testing::ThrowsMessage<ClientException>(HasSubstr("ComputeAccessLossOnRevoke")));

  // An anchor time one nanosecond before 1970 reads as 0, one second before
  // it throws.
  client::UserChainState early = ThreeClassChain();
  (*early.mutable_devices())[3].mutable_added_at()->mutable_timestamp()->set_time(-1);
  EXPECT_EQ(MakeUser(early)->ComputeAccessLossOnRevoke(Ids({kA, kB}), {}, false), 0u);
  (*early.mutable_devices())[3].mutable_added_at()->mutable_timestamp()->set_time(-kNanos);
  EXPECT_THROW(MakeUser(early)->ComputeAccessLossOnRevoke(Ids({kA, kB}), {}, false),
               gsl::narrowing_error);
}

TEST_F(UserAccessTest, AccessGainOnApproveListsTheActiveDevicesOfNewerClasses) {
  const std::unique_ptr<User> user = MakeUser(ThreeClassChain());
  const auto gain = [&](const std::string& approver) {
    return Seqnos(user->ComputeAccessGainOnApprove(tc_.ctx, Kid(SigningKid(approver))));
  };
  EXPECT_THAT(gain(kB), ElementsAre(3u, 4u, 5u));
  EXPECT_THAT(gain(kD), ElementsAre(5u));
  EXPECT_THAT(gain(kE), ElementsAre());

  const std::vector<BasicUserDeviceInfo> infos =
      user->ComputeAccessGainOnApprove(tc_.ctx, Kid(SigningKid(kA)));
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0].device_id, JBDeviceID(kC));
  EXPECT_EQ(infos[0].approver_added_at, 3000);
  EXPECT_EQ(infos[2].device_id, JBDeviceID(kE));

  // Only an active device can approve.
  for (const std::string& approver : {kF, kUnknown}) {
    EXPECT_THAT([&] { gain(approver); }, ThrowsInternalError<ClientException>(
                                             20011, 0, HasSubstr("device not found with kid")))
        << approver;
  }
}

TEST_F(UserAccessTest, ActiveDeviceKeysAreTheCurrentKeysOfActiveDevices) {
  client::UserChainState state = UserChain({{1, kA, 1, true, {}, 1}, {2, kF, 1, false}});
  const std::unique_ptr<User> user = MakeUser(state);
  EXPECT_TRUE(user->IsActiveDeviceKey(SigningKid(kA, 1)));
  EXPECT_FALSE(user->IsActiveDeviceKey(SigningKid(kA, 0))) << "expired by a rotation";
  EXPECT_FALSE(user->IsActiveDeviceKey(SigningKid(kF))) << "revoked";
  EXPECT_FALSE(user->IsActiveDeviceKey(SigningKid(kUnknown)));
  EXPECT_FALSE(MakeUser(UserChain({}))->IsActiveDeviceKey(SigningKid(kA)));

  const std::optional<jexobox::signing::PublicKey> key = user->GetDeviceSigningKey(JBDeviceID(kA));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(std::string(key->begin(), key->end()), SigningKid(kA, 1));
  EXPECT_EQ(user->GetDeviceSigningKey(JBDeviceID(kF)), std::nullopt);
  EXPECT_EQ(user->GetDeviceSigningKey(JBDeviceID(kUnknown)), std::nullopt);

  (*state.mutable_devices())[1].mutable_keys()->mutable_signing()->set_key_bytes(
      SigningKid(kA).substr(1));
  EXPECT_THAT([&] { MakeUser(state)->GetDeviceSigningKey(JBDeviceID(kA)); },
              ::testing::ThrowsMessage<jexobox::CryptoException>(
                  HasSubstr("from_string: PublicKey k size is 33, should be equal to 34")));
}

// Device 8 is the escrow device, sealed to `admin` at generation 5.
client::UserChainState EscrowChain(const std::string& admin, int64_t member_type) {
  client::UserChainState state = UserChain({{1, kA, 1}, {8, kB, 8}});
  client::UserSigchainDeviceEntry& escrow = (*state.mutable_devices())[8];
  escrow.mutable_device_type()->set_enum_value(kEscrowDevice);
  escrow.mutable_escrow_admin()->set_id(admin);
  escrow.mutable_escrow_admin()->mutable_type()->set_enum_value(member_type);
  escrow.mutable_escrow_admin_puk_generation()->set_generation(5);
  state.mutable_escrow_device_seqno()->set_seqno(8);
  return state;
}

TEST_F(UserAccessTest, EscrowDeviceItsKeyAndItsAdmin) {
  const std::unique_ptr<User> none = MakeUser(ThreeClassChain());
  EXPECT_EQ(none->GetActiveEscrowDevice(), std::nullopt);
  EXPECT_FALSE(none->GetActiveEscrowDeviceKey().has_value());
  EXPECT_EQ(none->GetActiveEscrowAdminUserID(), std::nullopt);
  EXPECT_FALSE(none->MatchesDesignatedEscrowAdmin({"carol", GroupMemberType::USER, 5, "", 0}));

  client::UserChainState state = EscrowChain("carol", 1);
  const DeviceKey escrow_key = ForgeBoxDeviceKey(0x31);
  const std::vector<uint8_t> stored = escrow_key.Serialize();
  (*state.mutable_escrow_device_keys())[8] = std::string(stored.begin(), stored.end());
  const std::unique_ptr<User> user = MakeUser(state);
  ASSERT_TRUE(user->GetActiveEscrowDevice().has_value());
  EXPECT_EQ(user->GetActiveEscrowDevice()->device_id().device_id(), kB);
  const std::optional<DeviceKey> key = user->GetActiveEscrowDeviceKey();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->PublicSigningKey(), escrow_key.PublicSigningKey());
  EXPECT_EQ(user->GetActiveEscrowAdminUserID(), UserID("carol"));

  EXPECT_THAT([&] { MakeUser(EscrowChain("carol", 1))->GetActiveEscrowDeviceKey(); },
              ThrowsInternalError<ClientException>(
                  1, 123, HasSubstr("Escrow device key is not available")));
  EXPECT_EQ(MakeUser(EscrowChain("team", 2))->GetActiveEscrowAdminUserID(), std::nullopt);
}

TEST_F(UserAccessTest, EscrowDeviceMatchesTheDesignatedAdminFromItsLockdownGeneration) {
  const std::unique_ptr<User> user = MakeUser(EscrowChain("carol", 1));
  struct Case {
    const char* name;
    BasicEscrowAdminInfo info;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"equal generation", {"carol", GroupMemberType::USER, 9, "fp", 5}, true},
      {"older earliest generation", {"carol", GroupMemberType::USER, 9, "fp", 4}, true},
      {"newer earliest generation", {"carol", GroupMemberType::USER, 9, "fp", 6}, false},
      {"another admin", {"carole", GroupMemberType::USER, 9, "fp", 5}, false},
      {"a prefix of the admin", {"caro", GroupMemberType::USER, 9, "fp", 5}, false},
      {"another member type", {"carol", GroupMemberType::GROUP, 9, "fp", 5}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(user->MatchesDesignatedEscrowAdmin(c.info), c.matches) << c.name;
  }
}

TEST_F(UserAccessTest, LockdownModeAndItsEarliestGeneration) {
  client::UserChainState state = ThreeClassChain();
  for (const uint64_t latest_with_access : std::initializer_list<uint64_t>{2, 2, 7, 9}) {
    client::PerUserKeyEntry& entry = *state.add_puks();
    entry = ForgePukEntry(ForgePuk(static_cast<uint8_t>(state.puks_size())).advert, 1,
                          latest_with_access);
  }
  const std::unique_ptr<User> off = MakeUser(state);
  EXPECT_FALSE(off->IsLockdownEnabled());
  EXPECT_FALSE(off->GetEarliestAccessiblePUKInLockdownMode().has_value());

  state.mutable_lockdown_mode_approval_class()->set_seqno(3);
  const std::unique_ptr<User> on = MakeUser(state);
  EXPECT_TRUE(on->IsLockdownEnabled());
  EXPECT_TRUE(on->IsLockdownApproved(on->DeviceEntry(JBDeviceID(kD))));
  EXPECT_FALSE(on->IsLockdownApproved(on->DeviceEntry(JBDeviceID(kA))));
  EXPECT_FALSE(on->IsLockdownApproved(on->DeviceEntry(JBDeviceID(kE))));
  const std::optional<PUKPublicHalf> earliest = on->GetEarliestAccessiblePUKInLockdownMode();
  ASSERT_TRUE(earliest.has_value());
  EXPECT_EQ(earliest->Generation(), 3u);

  state.mutable_lockdown_mode_approval_class()->set_seqno(10);
  EXPECT_FALSE(MakeUser(state)->GetEarliestAccessiblePUKInLockdownMode().has_value());
}

TEST_F(UserAccessTest, ReviewAndStability) {
  const std::unique_ptr<User> user = MakeUser(ThreeClassChain());
  EXPECT_FALSE(user->HasReviewed(DevId(kA), DevId(kC)));
  EXPECT_TRUE(user->HasReviewed(DevId(kC), DevId(kA)));
  EXPECT_TRUE(user->HasReviewed(DevId(kC), DevId(kD)));
  EXPECT_TRUE(user->HasReviewed(DevId(kG), DevId(kE))) << "revoked devices keep their class";

  EXPECT_FALSE(user->IsReviewedByAnyOf(DevId(kC), {}));
  EXPECT_FALSE(user->IsReviewedByAnyOf(DevId(kE), {DevId(kA), DevId(kC)}));
  EXPECT_TRUE(user->IsReviewedByAnyOf(DevId(kC), {DevId(kA), DevId(kD)}));
  // The walk stops at the first reviewer that has reviewed the device.
  EXPECT_TRUE(user->IsReviewedByAnyOf(DevId(kC), {DevId(kE), DevId(kUnknown)}));
  EXPECT_THROW(user->IsReviewedByAnyOf(DevId(kC), {DevId(kUnknown), DevId(kE)}), ClientException);
  EXPECT_THROW(user->HasReviewed(DevId(kUnknown), DevId(kA)), ClientException);

  // Stable means in the class of the latest device, revoked ones included.
  EXPECT_TRUE(user->IsStable(DevId(kE)));
  EXPECT_TRUE(user->IsStable(JBDeviceID(kE)));
  EXPECT_FALSE(user->IsStable(DevId(kD)));
  EXPECT_FALSE(user->IsStable(JBDeviceID(kA)));
  EXPECT_THROW(user->IsStable(JBDeviceID(kUnknown)), ClientException);
}

TEST_F(UserAccessTest, ContactSyncTrustsADeviceNoNewerThanTheLatestAtTheTail) {
  client::UserChainState state = ThreeClassChain();
  AddLinkHashes(state, 7);
  const std::unique_ptr<User> user = MakeUser(state);
  EXPECT_TRUE(user->ContactSyncTrusts(HashOf(4), DevId(kA)));
  EXPECT_TRUE(user->ContactSyncTrusts(HashOf(4), DevId(kC)));
  EXPECT_FALSE(user->ContactSyncTrusts(HashOf(4), DevId(kE))) << "newer than device 4";
  EXPECT_TRUE(user->ContactSyncTrusts(HashOf(7), DevId(kE)));
  EXPECT_FALSE(user->ContactSyncTrusts(HashOf(7), DevId(kG))) << "revoked";
  EXPECT_FALSE(user->ContactSyncTrusts(HashOf(8), DevId(kE))) << "tail not on the chain";
}

}  // namespace
}  // namespace jexobase::testing
