// The loaded user over chains verified from forged links: its side chains,
// tails and fingerprint, device lists and review, per-user-key lookups and
// device records.

#include "sigchain/user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <gsl/narrow>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/hex.h"
#include "core/protocol_constants.h"
#include "core/time_format.h"
#include "keymaterial/fingerprint_encode.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user_builder.h"
#include "sigchain/user_chain_fixture.h"
#include "support/forged_puk.h"
#include "support/forged_side_chains.h"
#include "support/forged_user_chain.h"
#include "support/internal_error_matchers.h"
#include "support/proto_user_id.h"
#include "support/test_user_context.h"

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;
using ::testing::ElementsAre;
using testing_util::ThrowsInternalError;
using user_sigchain::ShouldAllowRevoked;

// Keeps the order and any duplicates of the input, so comparing the result checks the order of a
// device list as well as its members.
std::vector<uint64_t> Seqnos(const std::vector<client::UserSigchainDeviceEntry>& entries) {
  std::vector<uint64_t> seqnos;
  for (const auto& entry : entries) seqnos.push_back(entry.seqno().seqno());
  return seqnos;
}

// Fixes both numbers, so the not-loaded checks below differ only in their message. The approver
// lookup in the device record test fails with 0 in place of 123 and therefore spells out its own
// matcher.
auto ThrowsNotLoaded(const std::string& message) {
  return ThrowsInternalError<ClientException>(1, 123, message);
}

class UserTest : public ::testing::Test, protected UserChainFixture {};

// No link is appended here. What needs a tail hash throws, while counts read 0 and lists come back
// empty. `GetFPTails` and `Fingerprint` carry the text of `TailLinkHash`, so the user's own tail
// is the error that surfaces, not the account's.
TEST_F(UserTest, EmptyChainHasNoTailAndNoDevices) {
  const std::unique_ptr<User> user = MakeUser();
  const std::string empty = "TailLinkHash: Cannot get TailLinkHash, empty chain";
  EXPECT_THAT([&] { user->TailLinkHash(); }, ThrowsNotLoaded(empty));
  EXPECT_THAT([&] { user->GetFPTails(); }, ThrowsNotLoaded(empty));
  EXPECT_THAT([&] { user->Fingerprint(); }, ThrowsNotLoaded(empty));
  EXPECT_THAT([&] { user->IsAncestorAccountChain(v1::LinkHash()); },
              ThrowsNotLoaded("IsAncestorAccountChain: Empty account chain"));
  EXPECT_EQ(user->GetSeqno(), 0u);
  EXPECT_EQ(user->AccountSeqno(), 0u);
  EXPECT_EQ(user->GetUserID(), UserID("alice"));
  EXPECT_TRUE(user->Self());
  // Having no device at all counts as stranded, just as having only inactive ones does in the
  // per-user-key test below.
  EXPECT_TRUE(user->isStranded());
  EXPECT_TRUE(user->GetAllDevices().empty());
  EXPECT_TRUE(user->GetDevicesToReview().empty());
  // `true` lifts the demand for an active device, so the empty result here means that there is no
  // key generation to return.
  EXPECT_FALSE(user->GetLatestPUKPublicHalf(true));
  // The side chain objects exist even when nothing was loaded into them, so callers may ask them
  // for a seqno, which is then 0.
  ASSERT_NE(user->AccountChain(), nullptr);
  ASSERT_NE(user->ADNChain(), nullptr);
  ASSERT_NE(user->EmailChain(), nullptr);
}

// Tells apart two states that look alike: an account id that is recorded but empty, and member
// details that are absent. The first is known and gives a fingerprint, the second makes it throw.
TEST_F(UserTest, EmptyAccountIdStillGivesATwoEntryFingerprint) {
  Append(forger_.Root(first_, puk1_.advert));
  Append(forger_.AccountChange(""));
  const std::unique_ptr<User> user = MakeUser();
  EXPECT_TRUE(user->KnownAccountID());
  EXPECT_EQ(user->AccountTailLinkHash().hash(), "");
  const std::string fingerprint = user->Fingerprint();
  // The account keeps its place in the fingerprint with an unset hash. Dropping the entry would
  // encode a one-entry list instead of the expected two.
  EXPECT_EQ(fingerprint, fingerprint_encode(CtxStrSigchainUserFingerprint,
                                            {{ChainType::USER, user->TailLinkHash()},
                                             {ChainType::ACCOUNT, v1::LinkHash()}}));
  EXPECT_EQ(fingerprint.size(), 44u);
  EXPECT_EQ(user->TailLinkHash().hash(), forger_.forge().tail());

  // Clearing the details leaves the links themselves alone, so the failure below comes from the
  // account id and not from a missing user tail.
  const std::unique_ptr<User> unknown = MakeEditedUser(
      [](client::UserChainState& message) { message.clear_local_account_member_details(); });
  EXPECT_FALSE(unknown->KnownAccountID());
  EXPECT_THAT([&] { unknown->Fingerprint(); },
              ThrowsNotLoaded("AccountTailLinkHash: Account ID is not known"));
}

TEST_F(UserTest, AccountChainIsKeptInTheStoredStateAndEntersTheFingerprint) {
  Append(forger_.Root(first_, puk1_.advert));
  Append(forger_.AccountChange(ForgedSideChains::kAccountId));
  const std::unique_ptr<User> user = MakeUser();
  EXPECT_EQ(user->GetAccountID(), ForgedSideChains::kAccountId);
  // A third state beside the known empty id and the unknown id: the link names an account, but its
  // chain has not been supplied. An empty hash here would make the fingerprint look as if the user
  // had no account.
  EXPECT_THAT([&] { user->AccountTailLinkHash(); },
              ThrowsNotLoaded("AccountTailLinkHash: Account chain not loaded."));

  const ForgedSideChains side = MakeForgedSideChains();
  client::AccountChainState account;
  *account.mutable_chain_state() = side.account_forge.State();
  // The user takes ownership of the chain state. From here on the tail is available, and the
  // fingerprint can be computed without another step.
  user->SetAccountChain(std::make_unique<account_sigchain::State>(account));
  EXPECT_EQ(user->AccountSeqno(), side.account.size());
  EXPECT_EQ(user->AccountTailLinkHash().hash(), side.account_forge.tail());
  // The tail counts as its own ancestor, and its seqno equals the number of links because seqnos
  // start at 1 without gaps.
  EXPECT_TRUE(user->IsAncestorAccountChain(user->AccountTailLinkHash()));
  EXPECT_EQ(user->GetSeqnoForAccountChain(user->AccountTailLinkHash()), side.account.size());
  const std::string fingerprint = user->Fingerprint();
  EXPECT_EQ(fingerprint, fingerprint_encode(CtxStrSigchainUserFingerprint,
                                            {{ChainType::USER, user->TailLinkHash()},
                                             {ChainType::ACCOUNT, user->AccountTailLinkHash()}}));

  // A user made again from the stored state has its account chain back.
  const std::unique_ptr<User> reloaded = MakeUser(*user->CloneState());
  EXPECT_EQ(reloaded->AccountSeqno(), side.account.size());
  EXPECT_EQ(reloaded->Fingerprint(), fingerprint);
  // Only the account chain was set, so the reload must leave the ADN chain empty rather than
  // invent a state for it.
  EXPECT_EQ(reloaded->ADNChain()->GetSeqno(), 0u);
}

// Entries are known by the seqno of the link that added them. The revoke is link 4 and adds no
// device, so the full list stays 1, 2, 3 and the third entry merely moves from the active list to
// the revoked one.
TEST_F(UserTest, DeviceListsAreInSeqnoOrder) {
  ThreeClasses();
  Append(forger_.Revoke(nullptr, {&third_}));
  const std::unique_ptr<User> user = MakeUser();
  EXPECT_THAT(Seqnos(user->GetAllDevices()), ElementsAre(1, 2, 3));
  EXPECT_THAT(Seqnos(user->GetActiveDevices()), ElementsAre(1, 2));
  EXPECT_THAT(Seqnos(user->GetRevokedDevices()), ElementsAre(3));
  EXPECT_FALSE(user->isStranded());
  EXPECT_EQ(user->DeviceEntry(JBDeviceID(second_.id)).seqno().seqno(), 2u);
  // The two lookups treat a revoked device differently: `FindDeviceEntryByID` returns nothing
  // unless told to allow it, while `DeviceEntry` throws.
  EXPECT_FALSE(user->FindDeviceEntryByID(JBDeviceID(third_.id), ShouldAllowRevoked::kRefuse));
  EXPECT_TRUE(user->FindDeviceEntryByID(JBDeviceID(third_.id), ShouldAllowRevoked::kAllow));
  EXPECT_THROW(user->DeviceEntry(JBDeviceID(third_.id)), ClientException);
}

TEST_F(UserTest, DevicesToReviewAreThoseOfANewerClassOrAllForARevokedDevice) {
  ThreeClasses();
  Append(forger_.Revoke(nullptr, {&third_}));
  const std::unique_ptr<User> user = MakeUser();
  // A device reviews the entries of classes newer than its own: class 1 gets 2 and 3, class 2 gets
  // only 3. The revoked third device stays in these lists. A device that is revoked or not on the
  // chain has no class to compare with, so it gets the whole list, which for the revoked one
  // includes itself.
  const struct {
    std::string self;
    std::vector<uint64_t> to_review;
  } kCases[] = {
      {first_.id, {2, 3}},                   // class 1
      {second_.id, {3}},                     // class 2
      {third_.id, {1, 2, 3}},                // revoked
      {std::string(16, '\x7f'), {1, 2, 3}},  // not on the chain
  };
  for (const auto& c : kCases) {
    // The reviewing device is read from the context at each call, so one user object can serve the
    // four cases in turn.
    tc_.gctx.setJBDeviceID(JBDeviceID(c.self));
    EXPECT_EQ(Seqnos(user->GetDevicesToReview()), c.to_review) << c.self[0];
  }
}

// A revoked device keeps its entry on the chain, so finding a backup key among the entries is not
// enough; it must also be active. The user is made again after the revoke to see the new state.
TEST_F(UserTest, BackupKeyCountsOnlyWhileActive) {
  Append(forger_.Root(first_, puk1_.advert));
  const ForgeDevice backup = MakeForgeDevice(0x31, kBackupKey);
  Append(forger_.AddAndApprove(first_, backup, "backup"));
  EXPECT_TRUE(MakeUser()->HasBackupKey());
  Append(forger_.Revoke(&first_, {&backup}, puk2_.advert));
  EXPECT_FALSE(MakeUser()->HasBackupKey());
}

TEST_F(UserTest, LatestPukNeedsItsSeedAndAnActiveDeviceUnlessAsked) {
  Append(forger_.Root(first_, puk1_.advert));
  Append(forger_.DeviceAdd(second_, puk2_.advert, "phone"));
  // Only generation 1 gets its seed although 2 is the latest. The lookup of the latest key with a
  // seed must then return nothing, not fall back to 1, since a caller would otherwise use a
  // superseded key as the current one.
  AddSeed(puk1_, 1);
  std::unique_ptr<User> user = MakeUser();
  EXPECT_EQ(user->GetLatestPUKPublicHalf(false)->Generation(), 2u);
  EXPECT_FALSE(user->GetLatestPUKWithSeed(false));
  EXPECT_TRUE(user->GetPUKWithSeed(1));
  // A generation past the last one, here 3 of 2, gives an empty result rather than an exception.
  EXPECT_FALSE(user->GetPUKPublicHalf(3));

  AddSeed(puk2_, 2);
  EXPECT_TRUE(MakeUser()->GetLatestPUKWithSeed(false));

  // Both seeds are held by now, so what the stranded user is refused below is refused for want of
  // an active device alone, and passing `true` brings it back.
  const std::unique_ptr<User> stranded = MakeEditedUser([](client::UserChainState& message) {
    for (auto& [seqno, entry] : *message.mutable_devices()) entry.set_active(false);
  });
  EXPECT_TRUE(stranded->isStranded());
  EXPECT_FALSE(stranded->GetLatestPUKPublicHalf(false));
  EXPECT_EQ(stranded->GetLatestPUKPublicHalf(true)->Generation(), 2u);
  EXPECT_FALSE(stranded->GetLatestPUKWithSeed(false));
  EXPECT_TRUE(stranded->GetLatestPUKWithSeed(true));
}

TEST_F(UserTest, DeviceRecordConvertsTimesToSecondsAndRefusesNegativeSeconds) {
  ThreeClasses();
  const std::unique_ptr<User> user = MakeUser();
  const client::UserSigchainDeviceEntry second = user->DeviceEntry(JBDeviceID(second_.id));
  const BasicUserDeviceInfo info = user->ToBasicUserDeviceInfo(tc_.ctx, second);
  EXPECT_EQ(info.device_id, JBDeviceID(second_.id));
  EXPECT_EQ(info.seqno, 2u);
  EXPECT_EQ(info.name, "phone");
  EXPECT_EQ(info.type, DeviceType::DESKTOP);
  EXPECT_EQ(info.name_version, 1);
  EXPECT_TRUE(info.chain_flag);

  // Division truncates toward zero: -999'999'999 ns becomes 0 s and is accepted, and 1'999'999'999
  // ns becomes 1 s, not 2.
  const struct {
    int64_t nanoseconds;
    int64_t seconds;
  } kTimes[] = {{0, 0},
                {-1, 0},
                {-999'999'999, 0},
                {1'999'999'999, 1},
                {1'700'000'000'123'456'789, 1'700'000'000}};
  for (const auto& t : kTimes) {
    client::UserSigchainDeviceEntry entry = second;
    entry.mutable_added_at()->mutable_timestamp()->set_time(t.nanoseconds);
    entry.mutable_rotated_at()->mutable_timestamp()->set_time(t.nanoseconds);
    entry.mutable_revoked_at()->mutable_timestamp()->set_time(t.nanoseconds);
    // The conversion looks up the approver's entry by this seqno, so it has to name a device on
    // the chain. Seqno 1 is the root device.
    entry.mutable_approved_by()->set_seqno(1);
    const BasicUserDeviceInfo converted = user->ToBasicUserDeviceInfo(tc_.ctx, entry);
    EXPECT_EQ(converted.added_at, t.seconds) << t.nanoseconds;
    EXPECT_EQ(converted.rotated_at, t.seconds) << t.nanoseconds;
    EXPECT_EQ(converted.revoked_at, t.seconds) << t.nanoseconds;
  }
  // The approval time is the anchor device's, and an absent time reads 0.
  client::UserSigchainDeviceEntry absent = second;
  absent.clear_added_at();
  absent.mutable_approved_by()->set_seqno(1);
  EXPECT_EQ(user->ToBasicUserDeviceInfo(tc_.ctx, absent).added_at, 0);
  // The approver is found in the user's own device map and not in the entry passed in, which is
  // why an edited copy of an entry can be converted at all.
  EXPECT_EQ(
      user->ToBasicUserDeviceInfo(tc_.ctx, absent).approver_added_at,
      user->ToBasicUserDeviceInfo(tc_.ctx, user->DeviceEntry(JBDeviceID(first_.id))).added_at);

  // Each time field is made negative on its own, so a field that lacks the check cannot hide
  // behind another. -1'000'000'000 ns is the first value to give a whole negative second, -1,
  // which the narrowing refuses; one nanosecond more would give 0.
  for (auto time : {&client::UserSigchainDeviceEntry::mutable_added_at,
                    &client::UserSigchainDeviceEntry::mutable_rotated_at,
                    &client::UserSigchainDeviceEntry::mutable_revoked_at}) {
    client::UserSigchainDeviceEntry entry = second;
    (entry.*time)()->mutable_timestamp()->set_time(-1'000'000'000);
    EXPECT_THROW(user->ToBasicUserDeviceInfo(tc_.ctx, entry), gsl::narrowing_error);
  }
  // The chain has devices at 1, 2 and 3 only, so the lookup of approver 99 fails. The conversion
  // reports that instead of leaving the approval time at 0.
  client::UserSigchainDeviceEntry orphan = second;
  orphan.mutable_approved_by()->set_seqno(99);
  EXPECT_THAT([&] { user->ToBasicUserDeviceInfo(tc_.ctx, orphan); },
              ThrowsInternalError<ClientException>(
                  1, 0, "ProtoAt: given key is not found in ProtoMap ToBasicUserDeviceInfo"));

  // The list conversion keeps the order of its input, so index 2 is the device of seqno 3.
  const std::vector<BasicUserDeviceInfo> all =
      user->ToBasicUserDeviceInfos(tc_.ctx, user->GetAllDevices());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].name, "tablet");
}

constexpr int64_t kCachedAt = 1'700'000'000'000'000'000;
constexpr int64_t kFreshnessMs = 60'000;
// Cache times are in nanoseconds and freshness is in milliseconds, hence the factor: 60'000 ms is
// 60'000'000'000 ns, and the limit is 1'700'000'060'000'000'000.
constexpr int64_t kLimit = kCachedAt + kFreshnessMs * 1'000'000;

TEST_F(UserTest, ChainCachedExactlyFreshnessAgoIsStaleButNotMarkedSo) {
  Append(forger_.Root(first_, puk1_.advert));
  const std::unique_ptr<User> user = MakeEditedUser([](client::UserChainState& message) {
    message.mutable_chain_state()->mutable_cached_at()->set_time(kCachedAt);
  });
  EXPECT_EQ(user->CachedAt(), kCachedAt);
  const LoadUserArg arg = LoadUserArg(UserID("alice")).SetFreshness(kFreshnessMs);
  const std::string rest =
      ", account chain: <no cache>, adn chain: <no cache>, email chain: <no cache>";
  // The two answers differ at the limit itself. `AnySigchainStale` includes it, while the debug
  // text marks a chain only once the limit has passed. Changing either comparison breaks the
  // middle row.
  const struct {
    int64_t now;
    bool stale;
    std::string mark;
  } kCases[] = {{kLimit - 1, false, ""}, {kLimit, true, ""}, {kLimit + 1, true, " (stale)"}};
  for (const auto& c : kCases) {
    EXPECT_EQ(user->AnySigchainStale(arg, c.now), c.stale) << c.now - kLimit;
    EXPECT_EQ(user->SigchainsCachedAtDebug(arg, c.now),
              "user chain: " + fmtTime(kCachedAt) + c.mark + rest);
  }
  // Freshness 0: stale from the moment it was cached.
  EXPECT_TRUE(user->AnySigchainStale(LoadUserArg(UserID("alice")).SetForceLatest(), kCachedAt));
}

// One side chain at a time gets a cache time, and the request decides whether its age matters. The
// account chain counts for three kinds of request, the ADN chain and the email chain for one each.
TEST_F(UserTest, SideChainsCountOnlyWhenTheRequestNeedsThem) {
  Append(forger_.Root(first_, puk1_.advert));
  const LoadUserArg base = LoadUserArg(UserID("alice")).SetFreshness(kFreshnessMs);
  using Setter = LoadUserArg (LoadUserArg::*)(bool);
  const struct {
    std::string chain;
    std::vector<Setter> needing;
  } kChains[] = {
      {"account",
       {&LoadUserArg::SetNeedAccount, &LoadUserArg::SetNeedADN, &LoadUserArg::SetNeedIDP}},
      {"adn", {&LoadUserArg::SetNeedADN}},
      {"email", {&LoadUserArg::SetNeedEmail}},
  };
  const std::vector<Setter> all = {&LoadUserArg::SetNeedAccount, &LoadUserArg::SetNeedADN,
                                   &LoadUserArg::SetNeedIDP, &LoadUserArg::SetNeedEmail};
  for (const auto& c : kChains) {
    const std::unique_ptr<User> user = MakeEditedUser([&](client::UserChainState& message) {
      client::OtherChains& other = *message.mutable_other_chains();
      client::GenericChainState* chain =
          c.chain == "account" ? other.mutable_account_chain()->mutable_chain_state()
          : c.chain == "adn"   ? other.mutable_adn_chain()->mutable_chain_state()
                               : other.mutable_email_chain()->mutable_chain_state();
      chain->mutable_cached_at()->set_time(kCachedAt);
    });
    EXPECT_FALSE(user->AnySigchainStale(base, kLimit)) << c.chain;
    for (const Setter setter : all) {
      // Each setter works on a new copy of the base request, so a need set in one round does not
      // carry over into the next.
      LoadUserArg arg = base;
      const bool needed = std::find(c.needing.begin(), c.needing.end(), setter) != c.needing.end();
      EXPECT_EQ(user->AnySigchainStale((arg.*setter)(true), kLimit), needed) << c.chain;
    }
    // The debug text ignores what the request needs: the base request asks for no side chain, yet
    // an old one is still marked as stale.
    EXPECT_NE(user->SigchainsCachedAtDebug(base, kLimit + 1)
                  .find(c.chain + " chain: " + fmtTime(kCachedAt) + " (stale)"),
              std::string::npos);
  }
}

// The cache time lies 5 ns below the largest value and the freshness adds 1'000'000 ns, so the
// plain sum would overflow. A sum wrapped to a negative limit would make the chain look stale at
// once; the expected answer is that it is not stale even at the last possible time.
TEST_F(UserTest, FreshnessLimitBeyondTheTimeRangeIsNeverReached) {
  Append(forger_.Root(first_, puk1_.advert));
  const int64_t max = std::numeric_limits<int64_t>::max();
  const std::unique_ptr<User> user = MakeEditedUser([&](client::UserChainState& message) {
    message.mutable_chain_state()->mutable_cached_at()->set_time(max - 5);
  });
  const LoadUserArg arg = LoadUserArg(UserID("alice")).SetFreshness(1);
  EXPECT_FALSE(user->AnySigchainStale(arg, max));
  // Here the conversion from milliseconds to nanoseconds already exceeds the range, before
  // anything is added to the cache time.
  EXPECT_FALSE(user->AnySigchainStale(LoadUserArg(UserID("alice")).SetFreshness(max), max));
  EXPECT_EQ(user->SigchainsCachedAtDebug(arg, max).find("(stale)"), std::string::npos);
}

TEST_F(UserTest, UnreviewedMarksOwnOtherDevicesPastTheDismissedSeqno) {
  ThreeClasses();
  // The dismissed seqno is itself covered: with 2 dismissed, device 2 is not flagged and device 3
  // is.
  inbox_->inbox.mutable_max_seqno_dismissed()->set_seqno(2);
  const auto unreviewed = [&](User& user) {
    std::vector<bool> flags;
    for (const auto& info : user.ToBasicUserDeviceInfos(tc_.ctx, user.GetAllDevices())) {
      flags.push_back(info.unreviewed);
    }
    return flags;
  };
  EXPECT_EQ(unreviewed(*MakeUser()), (std::vector<bool>{false, false, true}));
  // This device itself is never unreviewed.
  tc_.gctx.setJBDeviceID(JBDeviceID(third_.id));
  EXPECT_EQ(unreviewed(*MakeUser()), (std::vector<bool>{false, false, false}));
  // Goes back to the first device, under which device 3 was flagged above. Otherwise the next
  // result would be false merely because device 3 is this device.
  tc_.gctx.setJBDeviceID(JBDeviceID(first_.id));
  // Nothing is unreviewed on another user's chain or without an inbox.
  tc_.gctx.setUID(UserID("bob"));
  EXPECT_EQ(unreviewed(*MakeUser()), (std::vector<bool>{false, false, false}));
  // Declared before the user that receives a pointer to its context, so that it is destroyed after
  // that user.
  TestUserContext bare("alice");
  User without_inbox(&bare.gctx, state_.Clone());
  EXPECT_EQ(unreviewed(without_inbox), (std::vector<bool>{false, false, false}));
}

TEST_F(UserTest, DebugStringLayout) {
  ThreeClasses();
  Append(forger_.Revoke(nullptr, {&third_}));
  // A user that is not self gets no inbox text, so the report ends with the lockdown line and can
  // serve as the common part of the two own-user reports below.
  const std::unique_ptr<User> other =
      MakeEditedUser([](client::UserChainState& message) { message.set_is_self(false); });
  const std::string text = other->ToDebugString(tc_.ctx);

  // Seqno 4 is the three device links plus the revoke. The tail is cut to 5 bytes, which print as
  // 10 hex digits.
  const std::string head = "Sigchain with seqno 4, tail [" +
                           hexEncodeUnchecked(forger_.forge().tail().substr(0, 5)) +
                           "]\nuid: alice email: [user@example.com] adn: []\n3 device(s):";
  const auto device = [](const std::string& prefix, const ForgeDevice& d, const std::string& name,
                         int64_t added, uint64_t approval_class, bool stable) {
    return prefix + "Device[" + hexEncodeUnchecked(d.id.substr(0, 12)) + "], name: [" + name +
           "], type: [DESKTOP], added: [" + fmtTime(added) + "], rotated: [" + fmtTime(0) +
           "], approval_class: [" + std::to_string(approval_class) + "], stable? " +
           (stable ? "true" : "false");
  };
  // The revoked tablet is the latest device: only it is stable.
  std::vector<std::string> devices = {device("", first_, "laptop", 1700000001, 1, false),
                                      device("", second_, "phone", 1700000002, 2, false),
                                      device("INACTIVE ", third_, "tablet", 1700000003, 3, true)};
  std::string puks = "\n3 PUK(s):";
  // Each of the three device links introduced one key generation, so generation and seqno agree.
  // The revoke, given no new key, adds none.
  for (int g = 1; g <= 3; ++g) {
    puks += "\nPUK seqno: [" + std::to_string(g) + "], pub enc: [" +
            hexEncodeUnchecked(ForgePuk(g).advert.encryption().key_bytes()).substr(0, 10) + "]";
  }
  const std::string tail = puks + "\nHas backup key: false\nLockdown mode enabled: false";

  ASSERT_EQ(text.substr(0, head.size()), head);
  // Must stop the test before the subtractions below: the sizes are unsigned, and a text shorter
  // than head and tail together would wrap to a huge length.
  ASSERT_GE(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // The device lines come in the device map's order, which is not fixed.
  std::vector<std::string> lines;
  std::string middle = text.substr(head.size(), text.size() - head.size() - tail.size());
  // `start` stands on the line break that opens a line. For "\nab\ncd" the first round finds the
  // next break at 3 and takes "ab"; the second finds none, takes the rest, "cd", and moves `start`
  // to the end, which stops the loop.
  for (size_t start = 0; start < middle.size();) {
    ASSERT_EQ(middle[start], '\n');
    const size_t end = middle.find('\n', start + 1);
    lines.push_back(middle.substr(start + 1, end == std::string::npos ? end : end - start - 1));
    start = end == std::string::npos ? middle.size() : end;
  }
  // Both sides are sorted, so the comparison ignores order but still notices a missing, extra or
  // repeated line.
  std::sort(lines.begin(), lines.end());
  std::sort(devices.begin(), devices.end());
  EXPECT_EQ(lines, devices);

  // The own user adds the inbox's text, or says that there is none.
  const auto ends_with = [&text](const std::string& report, const std::string& suffix) {
    return report.size() == text.size() + suffix.size() && report.substr(text.size()) == suffix;
  };
  EXPECT_TRUE(ends_with(MakeUser()->ToDebugString(tc_.ctx),
                        tc_.gctx.GetSigchainInbox()->ToDebugString(tc_.ctx)));
  TestUserContext bare("alice");
  EXPECT_TRUE(
      ends_with(User(&bare.gctx, state_.Clone()).ToDebugString(bare.ctx), "\nSelf, but no inbox"));
}

TEST_F(UserTest, AccessLossAndGainOnAVerifiedChain) {
  ThreeClasses();
  const std::unique_ptr<User> user = MakeUser();
  // Revoking the root device leaves the class that the second device began
  // at its own link.
  const int64_t second_added =
      user->ToBasicUserDeviceInfo(tc_.ctx, user->DeviceEntry(JBDeviceID(second_.id))).added_at;
  ASSERT_GT(second_added, 0) << "else it could not be told from losing everything";
  // With the first device gone, the oldest class left is the one begun by the second device, so
  // the result is that device's added time in seconds, 1700000002 on this chain.
  EXPECT_EQ(user->ComputeAccessLossOnRevoke({JBDeviceID(first_.id)}, {}, false),
            static_cast<uint64_t>(second_added));
  EXPECT_EQ(user->ComputeAccessLossOnRevoke({JBDeviceID(first_.id)}, {}, true), std::nullopt);
  // The third device began the newest class. Older classes survive its revocation, so there is no
  // loss to report.
  EXPECT_EQ(user->ComputeAccessLossOnRevoke({JBDeviceID(third_.id)}, {}, false), std::nullopt);

  const auto gained = [&](const ForgeDevice& approver) {
    std::vector<std::string> ids;
    for (const BasicUserDeviceInfo& info :
         user->ComputeAccessGainOnApprove(tc_.ctx, approver.key_bag().signing())) {
      ids.push_back(info.device_id);
    }
    return ids;
  };
  // The first device is of the oldest class, so its approval lifts the two newer devices, listed
  // in seqno order. The third is of the newest class and has nothing to give the others.
  EXPECT_THAT(gained(first_), ElementsAre(second_.id, third_.id));
  EXPECT_THAT(gained(third_), ElementsAre());
  EXPECT_TRUE(user->IsActiveDeviceKey(second_.key_bag().signing().key_bytes()));
  EXPECT_FALSE(user->IsStable(second_.device_id()));
  // Agrees with the review lists above: the second device has only device 3 left to review, so the
  // older first device counts as reviewed by it.
  EXPECT_TRUE(user->IsReviewedByAnyOf(first_.device_id(), {second_.device_id()}));
}

}  // namespace
}  // namespace jexobase::testing
