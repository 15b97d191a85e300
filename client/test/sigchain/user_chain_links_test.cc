// User-chain links verified through the builder against forged chains of the
// signed-in user and of another user: what each link does to the state, the
// inbox, and every refusal, after which the state is unchanged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/client_exception.h"
#include "core/hex.h"
#include "core/internal_error.h"
#include "core/unsupported_sigchain_error.h"
#include "sigchain/user.h"
#include "sigchain/user_builder.h"
#include "sigchain/user_link_sig_context.h"
#include "sigchain/user_sigchain_state.h"
#include "support/forged_user_chain.h"
#include "support/internal_error_matchers.h"
#include "support/proto_user_id.h"
#include "support/recording_inbox_storage.h"
#include "support/test_user_context.h"

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;
using ::testing::HasSubstr;
using testing_util::ThrowsInternalError;
using user_sigchain::State;

// What a state's look-ups by value answer for `device`, its keys and the
// generations on the chain, each as its found device key or its refusal.
std::vector<std::string> LookupsOf(const State& state, const ForgeDevice& device) {
  using user_sigchain::ShouldAllowRevoked;
  std::vector<std::string> answers;
  const auto answer = [&](const std::function<std::string()>& lookup) {
    try {
      answers.push_back(lookup());
    } catch (const ClientException& e) {
      answers.push_back(e.what());
    }
  };
  for (const ShouldAllowRevoked allow : {ShouldAllowRevoked::kAllow, ShouldAllowRevoked::kRefuse}) {
    answer([&] {
      const auto found = state.find_device_by_id_optional(JBDeviceID(device.id), allow);
      return found ? std::to_string(found->first) : "none";
    });
    answer([&] {
      return std::to_string(state.find_device_by_signing_kid(device.signing.kid, allow).first);
    });
  }
  answer([&] {
    state.check_new_device_id(device.device_id());
    return std::string("new id");
  });
  answer([&] {
    state.check_key_bag(device.key_bag());
    return std::string("new keys");
  });
  answer([&] { return std::to_string(state.max_active_device_seqno()); });
  answer([&] { return std::to_string(state.latest_device().seqno().seqno()); });
  answer([&] { return std::to_string(state.GetApprovalClassCount()); });
  answer([&] { return std::to_string(state.GetDeviceIDsWithLatestPUK().size()); });
  answer([&] { return std::to_string(state.LatestPUKHolderCount()); });
  for (uint8_t b = 1; b <= 4; ++b) {
    answer([&] {
      state.check_puk(ForgePerUserKey(b));
      return std::string("new key");
    });
  }
  return answers;
}

// The bytes `state` holds once `link` is folded into a copy of it, or the
// refusal.
std::string BytesAfter(State state, const ForgedLink& link) {
  try {
    user_builder::Builder::append_link_internal(state, link.link);
    return state.Serialize();
  } catch (const std::exception& e) {
    return e.what();
  }
}

class UserChainTest : public ::testing::Test {
 protected:
  explicit UserChainTest(const std::string& uid = "alice", bool own = true)
      : forger_(uid), state_(Uid(uid), own), context_("alice") {
    context_.InstallRecordingInbox();
  }

  void Feed(const ForgedLink& link) {
    user_builder::Builder::VerifyAndAppendLink(context_.ctx, &context_.gctx, state_, link.link,
                                               std::nullopt);
  }
  template <typename Inner>
  void Append(const UserLinkDraft<Inner>& draft) {
    const ForgedLink link = forger_.Forge(draft);
    Feed(link);
    forger_.forge().Accept(link);
  }
  // The refusal must leave the state's bytes as they were, and its
  // look-ups answering as those of the same bytes parsed afresh.
  void ExpectRefused(const ForgedLink& link, int code, int ext,
                     const ::testing::Matcher<const std::string&>& message) {
    const std::string before = state_.Serialize();
    EXPECT_THAT([&] { Feed(link); }, ThrowsInternalError<InternalError>(code, ext, message));
    EXPECT_EQ(state_.Serialize(), before);
    ExpectLookupsAsParsed();
  }
  void ExpectLookupsAsParsed() const { ExpectLookupsAsParsed(state_); }
  // The writes that go by the index too: the approval classes an approval
  // lowers, the generations it widens, the rotation a revocation leaves
  // pending.
  void ExpectLookupsAsParsed(const State& state) const {
    const State parsed(state.Serialize());
    for (const ForgeDevice* device : {&first_, &second_, &third_, &first_rotated_}) {
      EXPECT_EQ(LookupsOf(state, *device), LookupsOf(parsed, *device)) << Hex(device->id);
      for (const ForgedLink& next : {forger_.Forge(forger_.Approve(*device)),
                                     forger_.Forge(forger_.Revoke(nullptr, {device}))}) {
        EXPECT_EQ(BytesAfter(state, next), BytesAfter(parsed, next)) << Hex(device->id);
      }
    }
  }
  template <typename Inner>
  void ExpectRefused(const UserLinkDraft<Inner>& draft, int code, int ext,
                     const ::testing::Matcher<const std::string&>& message) {
    ExpectRefused(forger_.Forge(draft), code, ext, message);
  }
  void Root() { Append(forger_.Root(first_, ForgePerUserKey(1))); }
  // Root, then a second device that adds itself with a new per-user key.
  void RootAndSelfAdd() {
    Root();
    Append(forger_.DeviceAdd(second_, ForgePerUserKey(2), "phone"));
  }
  // A copy of the device's entry, with the approval class readers see.
  client::UserSigchainDeviceEntry Entry(const ForgeDevice& device) const {
    v1::DeviceID id;
    id.set_device_id(device.id);
    client::UserSigchainDeviceEntry entry =
        state_.find_device_by_device_id(id, user_sigchain::ShouldAllowRevoked::kAllow).second;
    entry.mutable_approved_by()->set_seqno(state_.approval_class(entry));
    return entry;
  }
  std::string Hex(const std::string& bytes) const { return hexEncodeUnchecked(bytes); }

  UserChainForger forger_;
  State state_;
  TestUserContext context_;
  ForgeDevice first_ = MakeForgeDevice(0x11);
  ForgeDevice second_ = MakeForgeDevice(0x12);
  ForgeDevice third_ = MakeForgeDevice(0x13);
  ForgeDevice first_rotated_ = RotatedDevice(first_, 0x21);
  ForgeEscrowAdmin admin_;
};

// ---------------------------------------------------------------------------
// Scenarios.

TEST_F(UserChainTest, RootGivesOneDeviceOfClassOneAndOnePuk) {
  Root();
  EXPECT_EQ(state_.GetSeqno(), 1u);
  EXPECT_EQ(state_.GetDevices().size(), 1u);
  EXPECT_EQ(state_.GetApprovalClassCount(), 1u);
  const client::UserSigchainDeviceEntry entry = Entry(first_);
  EXPECT_EQ(entry.approved_by().seqno(), 1u);
  EXPECT_TRUE(entry.active());
  EXPECT_EQ(entry.key_generation(), 1u);
  EXPECT_EQ(entry.name().name(), "laptop");
  EXPECT_EQ(entry.added_at().timestamp().time(), 1700000001);
  EXPECT_FALSE(entry.added_at().has_epno());
  EXPECT_EQ(state_.GetNumPUKs(), 1);
  EXPECT_EQ(state_.GetCloudID(), 7u);
  EXPECT_EQ(state_.get_email(), "user@example.com");
  EXPECT_EQ(state_.GetDeviceNameVersionOrZero("laptop"), 1u);
  EXPECT_FALSE(state_.GetState().missing_device_names());
}

TEST_F(UserChainTest, SelfAddedDeviceHasItsOwnClassUntilApproved) {
  RootAndSelfAdd();
  EXPECT_EQ(state_.GetApprovalClassCount(), 2u);
  EXPECT_EQ(Entry(second_).approved_by().seqno(), 2u);
  EXPECT_EQ(state_.GetNumPUKs(), 2);
  Append(forger_.Approve(first_));
  EXPECT_EQ(state_.GetApprovalClassCount(), 1u);
  EXPECT_EQ(Entry(second_).approved_by().seqno(), 1u);
}

TEST_F(UserChainTest, ApprovalByAnUnapprovedDeviceLowersOnlyClassesAboveItsOwn) {
  RootAndSelfAdd();
  Append(forger_.DeviceAdd(third_, ForgePerUserKey(3), "tablet"));
  Append(forger_.Approve(second_));
  EXPECT_EQ(Entry(first_).approved_by().seqno(), 1u);
  EXPECT_EQ(Entry(second_).approved_by().seqno(), 2u);
  EXPECT_EQ(Entry(third_).approved_by().seqno(), 2u);
  EXPECT_EQ(state_.GetApprovalClassCount(), 2u);
}

TEST_F(UserChainTest, ThirdUseOfANameCarriesVersionThree) {
  RootAndSelfAdd();
  Append(forger_.Rename(first_, "phone", 2));
  Append(forger_.Rename(second_, "phone", 3));
  EXPECT_EQ(state_.GetDeviceNameVersionOrZero("phone"), 3u);
  EXPECT_EQ(Entry(first_).name().name(), "phone");
  EXPECT_EQ(Entry(second_).name().version().version(), 3u);
  ExpectRefused(forger_.Rename(first_, "phone", 3), 20004, 137,
                "check_new_device_name_version: unexpected device name version: phone@3 should "
                "be version 4");
}

TEST_F(UserChainTest, TwoRotationsGiveKeyVersionThreeAndTwoExpiredBags) {
  Root();
  const ForgeDevice once = RotatedDevice(first_, 0x21);
  const ForgeDevice twice = RotatedDevice(first_, 0x22);
  Append(forger_.Rotate(first_, once, ForgePerUserKey(2)));
  Append(forger_.Rotate(once, twice, ForgePerUserKey(3)));
  const client::UserSigchainDeviceEntry entry = Entry(first_);
  EXPECT_EQ(entry.key_generation(), 3u);
  ASSERT_EQ(entry.expired_keys_size(), 2);
  EXPECT_EQ(entry.expired_keys(0).SerializeAsString(), first_.key_bag().SerializeAsString());
  EXPECT_EQ(entry.expired_keys(1).SerializeAsString(), once.key_bag().SerializeAsString());
  EXPECT_EQ(entry.keys().SerializeAsString(), twice.key_bag().SerializeAsString());
  EXPECT_EQ(entry.rotated_at().timestamp().time(), 1700000003);
  EXPECT_EQ(entry.approved_by().seqno(), 1u);
  EXPECT_EQ(state_.GetNumPUKs(), 3);
  // Any current or expired key of any device is taken.
  const ForgeDevice back = RotatedDevice(first_, 0x21);
  ExpectRefused(forger_.Rotate(twice, back, ForgePerUserKey(4)), 20004, 137,
                "check_key_bag: reused signing key: " + Hex(once.signing.kid.key_bytes()) +
                    " = expired signing of " + Hex(first_.id) + " seqno: 1");
}

TEST_F(UserChainTest, PukRotateLockdownAndServerLinks) {
  RootAndSelfAdd();
  Append(forger_.Approve(first_));
  Append(forger_.PukRotate(second_, ForgePerUserKey(3)));
  EXPECT_EQ(state_.GetNumPUKs(), 3);
  EXPECT_FALSE(state_.GetState().puk_rotation_needed());

  Append(forger_.SetLockdown(second_, true));
  EXPECT_EQ(state_.LockdownModeApprovalClass(), std::optional<uint64_t>(1));
  ExpectRefused(forger_.SetLockdown(first_, true), 20004, 137,
                "append_set_lockdown: Link sets lockdown mode to the state it was already in");
  Append(forger_.SetLockdown(first_, false));
  EXPECT_FALSE(state_.IsLockdownEnabled());

  // The key server's links carry no signature and no kid.
  Append(forger_.EmailChange({"new@example.com", "other@example.com"}));
  EXPECT_EQ(state_.get_email(), "new@example.com");
  EXPECT_EQ(state_.get_historical_email_details().size(), 2);
}

TEST_F(UserChainTest, KidlessRevokeMayRevokeAnyDeviceAndDefersTheRotation) {
  RootAndSelfAdd();
  Append(forger_.Approve(first_));
  Append(forger_.Revoke(nullptr, {&first_}));
  EXPECT_FALSE(Entry(first_).active());
  EXPECT_EQ(Entry(first_).revoked_at().timestamp().time(), 1700000004);
  EXPECT_TRUE(state_.GetState().puk_rotation_needed());
  ExpectRefused(forger_.Revoke(&second_, {&first_}), 20011, 0,
                "find_device_by_id: device is inactive: " + Hex(first_.id));
  ExpectRefused(forger_.Revoke(nullptr, {}), 20004, 137,
                "check_device_revokes: no devices specified in device revoke link");
  ExpectRefused(forger_.Revoke(&second_, {&second_}, ForgePerUserKey(1)), 20004, 137,
                "check_puk: reused puk.encryption: " +
                    Hex(ForgePerUserKey(1).encryption().key_bytes()) + " (old seqno 1)");
  // A signer may revoke itself.
  Append(forger_.Revoke(&second_, {&second_}));
  EXPECT_FALSE(Entry(second_).active());
}

// An approval makes every generation its signer could read readable up to
// the highest active device, those already there included, and no other;
// one readable beyond it (its device revoked since) comes down to it.
TEST_F(UserChainTest, AnApprovalWidensOnlyWhatItsSignerCouldRead) {
  const auto accesses = [&] {
    std::vector<uint64_t> seqnos;
    for (const auto& puk : state_.GetState().puks()) {
      seqnos.push_back(puk.latest_seqno_with_access().seqno());
    }
    return seqnos;
  };
  RootAndSelfAdd();
  Append(forger_.DeviceAdd(third_, ForgePerUserKey(3), "tablet"));
  EXPECT_EQ(accesses(), (std::vector<uint64_t>{1, 2, 3}));
  Append(forger_.Revoke(nullptr, {&third_}));
  Append(forger_.Approve(second_));
  EXPECT_EQ(accesses(), (std::vector<uint64_t>{1, 2, 2}));
  ExpectLookupsAsParsed();
  Append(forger_.Approve(first_));
  EXPECT_EQ(accesses(), (std::vector<uint64_t>{2, 2, 2}));
  ExpectLookupsAsParsed();
}

// Whether a revocation calls for a new generation is decided by the
// devices that hold the latest one, counted without listing them: the
// answer must be the one the list of holders gives, for every revocation
// list (a device twice, every holder, a device that holds none, the
// signer itself), with and without lockdown.
TEST_F(UserChainTest, RevocationsCallForARotationAsTheListOfHoldersDecides) {
  using user_sigchain::RevokedDevices;
  // The answer the list of holders gives.
  const auto byList = [](const State& state, const std::optional<v1::DeviceID>& originator,
                         LinkType type, const RevokedDevices& revoked) {
    std::unordered_set<JBDeviceID> holders = state.GetDeviceIDsWithLatestPUK();
    bool revoked_a_holder = false;
    bool originator_revoked = false;
    for (const v1::DeviceID& id : revoked) {
      if (holders.erase(JBDeviceID(id.device_id())) > 0) revoked_a_holder = true;
      if (originator && originator->device_id() == id.device_id()) originator_revoked = true;
    }
    if (!holders.empty()) return revoked_a_holder;
    return originator_revoked && type == LinkType::USER_DEVICE_APPROVE;
  };
  const std::vector<std::vector<const ForgeDevice*>> lists = {
      {&second_},
      {&third_},
      {&second_, &second_},
      {&first_, &second_},
      {&first_, &third_},
      {&second_, &third_},
      {&first_, &second_, &third_},
      {&third_, &third_, &first_, &second_}};
  for (const bool lockdown : {false, true}) {
    forger_ = UserChainForger("alice");
    state_ = State(Uid("alice"), true);
    RootAndSelfAdd();
    Append(forger_.Approve(first_));
    if (lockdown) Append(forger_.SetLockdown(second_, true));
    // Of its own class under lockdown: no holder of the latest key.
    Append(forger_.DeviceAdd(third_, lockdown ? std::nullopt : std::optional(ForgePerUserKey(3)),
                             "tablet"));
    EXPECT_EQ(state_.LatestPUKHolderCount(), lockdown ? 2u : 3u);
    for (const auto& list : lists) {
      RevokedDevices revoked;
      for (const ForgeDevice* device : list) *revoked.Add() = device->device_id();
      for (const ForgeDevice* signer :
           std::vector<const ForgeDevice*>{nullptr, &first_, &second_}) {
        std::optional<v1::DeviceID> originator;
        if (signer != nullptr) originator = signer->device_id();
        for (const LinkType type : {LinkType::USER_DEVICE_REVOKE, LinkType::USER_DEVICE_APPROVE}) {
          EXPECT_EQ(state_.ShouldTriggerPUKRotate(originator, type, revoked),
                    byList(state_, originator, type, revoked))
              << "lockdown " << lockdown << ", " << list.size() << " listed, signer "
              << (signer != nullptr ? Hex(signer->id) : "none");
        }
      }
    }
  }
}

// The key server's keyless revocation of a holder leaves a rotation
// pending; the links after it that bring no new per-user key, the server's
// own or a device's, must not drop it. The next generation does.
TEST_F(UserChainTest, APendingRotationStaysPendingUntilALinkBringsANewKey) {
  struct Case {
    std::string name;
    bool lockdown;
    std::function<void()> after;
  };
  const std::vector<Case> cases = {
      {"the server's device added under lockdown", true,
       [&] { Append(forger_.DeviceAdd(third_, std::nullopt, "srv")); }},
      {"the server's device added and revoked under lockdown", true,
       [&] {
         Append(forger_.DeviceAdd(third_, std::nullopt, "srv"));
         Append(forger_.Revoke(nullptr, {&third_}));
       }},
      {"an approval without a key", false, [&] { Append(forger_.Approve(second_)); }},
      {"an approval without a key under lockdown", true, [&] { Append(forger_.Approve(second_)); }},
  };
  for (const Case& c : cases) {
    forger_ = UserChainForger("alice");
    state_ = State(Uid("alice"), true);
    RootAndSelfAdd();
    Append(forger_.Approve(first_));
    if (c.lockdown) Append(forger_.SetLockdown(second_, true));
    Append(forger_.Revoke(nullptr, {&first_}));
    ASSERT_TRUE(state_.GetState().puk_rotation_needed()) << c.name;
    c.after();
    EXPECT_TRUE(state_.GetState().puk_rotation_needed()) << c.name;
    EXPECT_EQ(state_.GetNumPUKs(), 2) << c.name;
    Append(forger_.Approve(second_, ForgePerUserKey(3)));
    EXPECT_FALSE(state_.GetState().puk_rotation_needed()) << c.name;
  }
}

// Another client set lockdown over a rotation still pending (the key
// server's keyless revocation of a device that holds the latest key): the
// chain loads, but no reader counts lockdown as in force until a new key
// comes, for senders would use a key the revoked device holds.
TEST_F(UserChainTest, LockdownOverAPendingRotationIsNotInForceForReaders) {
  RootAndSelfAdd();
  Append(forger_.Approve(first_));
  Append(forger_.Revoke(nullptr, {&first_}));
  ASSERT_TRUE(state_.GetState().puk_rotation_needed());
  Append(forger_.SetLockdown(second_, true));
  EXPECT_TRUE(state_.IsLockdownEnabled());
  const User pending(&context_.gctx, std::make_unique<State>(state_));
  EXPECT_FALSE(pending.IsLockdownEnabled());
  EXPECT_FALSE(pending.GetEarliestAccessiblePUKInLockdownMode().has_value());

  Append(forger_.Approve(second_, ForgePerUserKey(3)));
  ASSERT_FALSE(state_.GetState().puk_rotation_needed());
  const User rotated(&context_.gctx, std::make_unique<State>(state_));
  EXPECT_TRUE(rotated.IsLockdownEnabled());
  EXPECT_TRUE(rotated.GetEarliestAccessiblePUKInLockdownMode().has_value());
}

TEST_F(UserChainTest, AccountChangesReplaceOrHideTheDetails) {
  Root();
  Append(forger_.AccountChange("acct-1", 5, 0));
  EXPECT_EQ(state_.get_account_member_details().account_member_details().account_id().id(),
            "acct-1");
  EXPECT_TRUE(state_.has_new_account(1));
  const ForgedLink hidden = [&] {
    ForgeSwitches s;
    s.hide_preimages = true;
    return forger_.Forge(forger_.AccountChange("acct-2"), s);
  }();
  Feed(hidden);
  forger_.forge().Accept(hidden);
  EXPECT_FALSE(state_.get_account_member_details().has_account_member_details());
  EXPECT_EQ(state_.get_account_member_details().user_seqno().seqno(), 3u);

  auto no_index = forger_.AccountChange("acct-3");
  no_index.preimages.mutable_account_member()->mutable_value()->clear_addition_index();
  *no_index.inner.mutable_account_member_details() =
      ForgeCommitment(*no_index.preimages.mutable_account_member(), FixedEntropy(0xAD));
  ExpectRefused(no_index, 20004, 137,
                "check_account_member_details: unexpected empty "
                "account_member_details.addition_index");
  auto no_commitment = forger_.AccountChange("acct-3");
  no_commitment.inner.clear_account_member_details();
  no_commitment.preimages.clear_account_member();
  ExpectRefused(no_commitment, 20004, 137,
                "append_account_change: expected account_member_details commitment in "
                "user_account_change link");
  auto no_emails = forger_.EmailChange({});
  ExpectRefused(no_emails, 20004, 137,
                "append_email_change: expected at least one email_details commitment in "
                "user_email_change link");
  // A kid on an unsigned link must be an active device's.
  auto foreign_kid = forger_.EmailChange({"x@example.com"});
  *foreign_kid.inner.mutable_base()->mutable_kid() = third_.signing.kid;
  ExpectRefused(
      foreign_kid, 20004, 137,
      "check_inner_link_base_unsigned: unexpected kid: " + Hex(third_.signing.kid.key_bytes()) +
          " not in device key list, link not of DEVICE_ROOT or DEVICE_ADD type, "
          "instead: USER_EMAIL_CHANGE");
  auto own_kid = forger_.EmailChange({"x@example.com"});
  *own_kid.inner.mutable_base()->mutable_kid() = first_.signing.kid;
  Append(own_kid);
  EXPECT_EQ(state_.get_email(), "x@example.com");
}

TEST_F(UserChainTest, EscrowDeviceIsAddedApprovedAndReplaced) {
  Root();
  const ForgeDevice escrow = MakeForgeDevice(0x31, kEscrowDevice);
  Append(forger_.AddAndApprove(first_, escrow, "escrow", 1, std::nullopt, {}, &admin_));
  ASSERT_TRUE(state_.GetActiveEscrowDevice().has_value());
  EXPECT_EQ(state_.GetActiveEscrowDevice()->device_id().device_id(), escrow.id);
  EXPECT_EQ(Entry(escrow).approved_by().seqno(), 1u);
  EXPECT_EQ(Entry(escrow).escrow_admin().id(), "escrow-admin");

  Append(forger_.DeviceAdd(second_, ForgePerUserKey(2), "phone"));
  // Without the escrow admin's signature the escrow device cannot approve.
  auto unsigned_by_admin = forger_.EscrowApprove(escrow, admin_);
  unsigned_by_admin.sigs.pop_back();
  EXPECT_THAT([&] { Feed(forger_.Forge(unsigned_by_admin)); },
              ThrowsInternalError<InternalError>(20004, 138, HasSubstr("check_escrow_admin_sig")));
  Append(forger_.EscrowApprove(escrow, admin_));
  EXPECT_EQ(state_.GetApprovalClassCount(), 1u);

  const ForgeDevice next = MakeForgeDevice(0x32, kEscrowDevice);
  ExpectRefused(forger_.AddAndApprove(first_, next, "escrow", 2, std::nullopt, {}, &admin_), 20004,
                137,
                "append_device_add_and_approve: Cannot add new escrow device without revoking old "
                "one");
  // Revoking a holder of the latest per-user key rotates it.
  Append(forger_.AddAndApprove(first_, next, "escrow", 2, ForgePerUserKey(3), {&escrow}, &admin_));
  EXPECT_FALSE(Entry(escrow).active());
  EXPECT_EQ(state_.GetActiveEscrowDevice()->device_id().device_id(), next.id);
}

TEST_F(UserChainTest, AddAndApproveEscrowRules) {
  Root();
  const ForgeDevice escrow = MakeForgeDevice(0x31, kEscrowDevice);
  const ForgeDevice backup = MakeForgeDevice(0x33, kBackupKey);
  const std::string op = "append_device_add_and_approve: ";
  auto no_admin_id = forger_.AddAndApprove(first_, escrow, "escrow", 1, std::nullopt, {}, &admin_);
  no_admin_id.inner.mutable_escrow_admin()->clear_id();
  auto no_admin_type =
      forger_.AddAndApprove(first_, escrow, "escrow", 1, std::nullopt, {}, &admin_);
  no_admin_type.inner.mutable_escrow_admin()->clear_type();
  const struct {
    UserLinkDraft<v1::InnerLinkDeviceAddAndApprove> draft;
    std::string text;
  } cases[] = {
      {no_admin_id, "Device has 'escrow device' type but no escrow admin ID"},
      {no_admin_type, "Device has 'escrow device' type but no escrow admin type"},
      {forger_.AddAndApprove(first_, backup, "backup", 1, std::nullopt, {}, &admin_),
       "Device does not have 'escrow device' type but has escrow admin info"},
      {forger_.AddAndApprove(first_, backup, "backup", 1, std::nullopt, {&first_}),
       "device cannot revoke itself in add-and-approve: "},
  };
  for (const auto& c : cases) {
    const std::string prefix =
        c.text.rfind("device cannot", 0) == 0 ? "check_device_revokes: " : op;
    ExpectRefused(c.draft, 20004, 137, prefix + c.text);
  }
  Append(forger_.AddAndApprove(first_, backup, "backup", 1));
  ExpectRefused(forger_.Rename(backup, "spare", 1), 20004, 137,
                "append_device_rename: cannot rename backup key");
}

// ---------------------------------------------------------------------------
// Another user's chain and the inbox.

TEST_F(UserChainTest, OwnChainLinksReachTheInboxWithTheNewState) {
  Root();
  Append(forger_.DeviceAdd(second_, ForgePerUserKey(2), "phone"));
  const std::vector<RecordedCall> calls = context_.inbox_calls.Calls("InboxStorage::ObserveLink");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].As<ObservedLink>().link.outer().type().enum_value(), 2);
  EXPECT_EQ(calls[1].As<ObservedLink>().state, state_.Serialize());
  // A refused link is not shown.
  ExpectRefused(forger_.Approve(third_), 20004, 137, HasSubstr("unexpected kid"));
  EXPECT_EQ(context_.inbox_calls.Count("InboxStorage::ObserveLink"), 2u);
}

class OtherUserChainTest : public UserChainTest {
 protected:
  OtherUserChainTest() : UserChainTest("bob", false) {}
};

TEST_F(OtherUserChainTest, NamesMayBeHiddenAndTheInboxSeesNothing) {
  ForgeSwitches hide;
  hide.hide_preimages = true;
  const ForgedLink root = forger_.Forge(forger_.Root(first_, ForgePerUserKey(1)), hide);
  Feed(root);
  forger_.forge().Accept(root);
  EXPECT_FALSE(Entry(first_).has_name());
  EXPECT_TRUE(state_.GetState().missing_device_names());
  // Versions may skip once a name was hidden.
  Append(forger_.DeviceAdd(second_, ForgePerUserKey(2), "phone", 4));
  const ForgedLink rename = forger_.Forge(forger_.Rename(second_, "tablet", 1), hide);
  Feed(rename);
  EXPECT_EQ(Entry(second_).name().name(), "phone");
  EXPECT_EQ(context_.inbox_calls.Count("InboxStorage::ObserveLink"), 0u);
}

// Bob in lockdown with a backup key; then the key server alone adds a
// device of its own and revokes the laptop.
class LockdownDetourTest : public UserChainTest {
 protected:
  LockdownDetourTest() : UserChainTest("bob", false) {
    Root();
    Append(forger_.AddAndApprove(first_, backup_, "backup"));
    Append(forger_.SetLockdown(first_, true));
    Append(forger_.DeviceAdd(server_, std::nullopt, "server"));
    Append(forger_.Revoke(nullptr, {&first_}));
  }

  const ForgeDevice backup_ = MakeForgeDevice(0x15, kBackupKey);
  const ForgeDevice server_ = MakeForgeDevice(0x16);
};

// Once the backup key is revoked too, the server's device is the only
// active one: still not lockdown-approved, it may not lift lockdown.
TEST_F(LockdownDetourTest, ADeviceNotLockdownApprovedCannotLiftLockdown) {
  Append(forger_.Revoke(nullptr, {&backup_}));
  ASSERT_EQ(state_.GetApprovalClassCount(), 1u);
  ExpectRefused(forger_.SetLockdown(server_, false), 20004, 137,
                "append_set_lockdown: In lockdown mode, device must be approved before changing "
                "lockdown mode");
  EXPECT_TRUE(state_.IsLockdownEnabled());
}

// The backup key throws the server's device out and approves a new laptop,
// which lifts lockdown.
TEST_F(LockdownDetourTest, TheBackupKeyStillRecovers) {
  Append(forger_.Revoke(&backup_, {&server_}));
  Append(forger_.AddAndApprove(backup_, third_, "new laptop"));
  Append(forger_.SetLockdown(third_, false));
  EXPECT_FALSE(state_.IsLockdownEnabled());
}

TEST_F(UserChainTest, OwnChainRefusesHiddenNames) {
  ForgeSwitches hide;
  hide.hide_preimages = true;
  ExpectRefused(forger_.Forge(forger_.Root(first_, ForgePerUserKey(1)), hide), 20004, 137,
                "append_root: unspecified device name on my device");
}

TEST_F(UserChainTest, MissingInboxIsReportedAfterTheAppend) {
  TestUserContext bare("alice");
  const ForgedLink root = forger_.Forge(forger_.Root(first_, ForgePerUserKey(1)));
  EXPECT_THAT(
      [&] {
        user_builder::Builder::VerifyAndAppendLink(bare.ctx, &bare.gctx, state_, root.link,
                                                   std::nullopt);
      },
      ThrowsInternalError<InternalError>(1, 70, "GlobalContext: sigchain_inbox_ is a nullptr"));
  EXPECT_EQ(state_.GetSeqno(), 1u);
}

// ---------------------------------------------------------------------------
// Refusals.

TEST_F(UserChainTest, RootRefusalsInOrder) {
  const std::string op = "append_root: ";
  const auto root = [&] { return forger_.Root(first_, ForgePerUserKey(1)); };
  const auto with = [&](const std::function<void(UserLinkDraft<v1::InnerLinkUserRoot>&)>& spoil) {
    auto draft = root();
    spoil(draft);
    return draft;
  };
  const ForgeDevice escrow = MakeForgeDevice(0x11, kEscrowDevice);
  const ForgeDevice backup = MakeForgeDevice(0x11, kBackupKey);
  const struct {
    UserLinkDraft<v1::InnerLinkUserRoot> draft;
    std::string message;
  } cases[] = {
      {with([](auto& d) { d.inner.clear_uid(); }), op + "uid cannot be empty on initial link"},
      {with([](auto& d) { d.inner.mutable_uid()->set_uid("bob"); }),
       op + "unexpected uid: bob != alice"},
      {with([&](auto& d) { *d.inner.mutable_key_bag() = second_.key_bag(); }),
       op + "unexpected kid: " + Hex(first_.signing.kid.key_bytes()) +
           " != " + Hex(second_.signing.kid.key_bytes())},
      {forger_.Root(first_, ForgePerUserKey(1), ""), "check_device_name: Bad device name: ''"},
      {forger_.Root(first_, ForgePerUserKey(1), std::string(257, 'n')),
       "check_device_name: Bad device name: '" + std::string(257, 'n') + "'"},
      {with([](auto& d) {
         d.inner.clear_email_details();
         d.preimages.clear_email_details();
       }),
       op + "expected at least one email_details commitment in user_root link"},
      {forger_.Root(escrow, ForgePerUserKey(1)),
       op + "cannot use escrow device for provisioning root"},
      {forger_.Root(backup, ForgePerUserKey(1)),
       op + "cannot use backup key for provisioning root"},
      {with([](auto& d) {
         d.inner.clear_account_member_details();
         d.preimages.clear_account_member();
       }),
       op + "expected account_member_details commitment in user_root link"},
      {with([](auto& d) {
         d.inner.clear_device_name();
         d.preimages.clear_device();
       }),
       op + "expected device_name commitment in user_root link"},
      {forger_.Root(first_, ForgePerUserKey(1), "laptop", 2),
       "check_new_device_name_version: unexpected device name version: laptop@2 should be "
       "version 1"},
      {with([](auto& d) { d.inner.mutable_device_id()->clear_device_id(); }),
       "check_new_device_id: device_id cannot be empty"},
      {with([](auto& d) { d.inner.mutable_device_id()->set_device_id(std::string(257, 'd')); }),
       "check_new_device_id: device_id too long"},
      {with([](auto& d) { d.inner.clear_cloud_id(); }), op + "cloud_id cannot be empty"},
      {with([](auto& d) { d.inner.mutable_key_bag()->clear_encryption(); }),
       "check_key_bag: missing encryption key"},
      {with([](auto& d) { d.inner.mutable_puk()->clear_email_encryption(); }),
       "check_size: puk.email_encryption size is 0, should be 34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string before = state_.Serialize();
    EXPECT_THAT([&] { Feed(forger_.Forge(c.draft)); },
                ::testing::Throws<InternalError>(
                    ::testing::Property(&InternalError::get_error_msg, c.message)));
    EXPECT_EQ(state_.Serialize(), before);
  }
}

TEST(UserLinkSigContextTest, LabelTable) {
  using user_sigchain::get_context_string;
  const struct {
    long sig_type;
    LinkType link_type;
    std::string label;
  } labels[] = {
      {1, LinkType::USER_ROOT, "Jexobase-2-SharedClient-Sig-UserRoot"},
      {1, LinkType::USER_DEVICE_ADD, "Jexobase-2-SharedClient-Sig-DeviceAdd"},
      {2, LinkType::USER_DEVICE_APPROVE, "Jexobase-2-SharedClient-Sig-DeviceApprove"},
      {3, LinkType::USER_DEVICE_APPROVE, "Jexobase-2-SharedClient-Sig-DeviceApproveEscrowAdmin"},
      {2, LinkType::USER_DEVICE_REVOKE, "Jexobase-2-SharedClient-Sig-DeviceRevoke"},
      {1, LinkType::USER_DEVICE_ROTATE, "Jexobase-2-SharedClient-Sig-DeviceRotateNew"},
      {2, LinkType::USER_DEVICE_ROTATE, "Jexobase-2-SharedClient-Sig-DeviceRotateExisting"},
      {2, LinkType::USER_PER_USER_KEY_ROTATE, "Jexobase-2-SharedClient-Sig-PUKRotate"},
      {2, LinkType::USER_DEVICE_RENAME, "Jexobase-2-SharedClient-Sig-DeviceRenameExisting"},
      {1, LinkType::USER_DEVICE_ADD_AND_APPROVE,
       "Jexobase-2-SharedClient-Sig-DeviceAddAndApproveNew"},
      {2, LinkType::USER_DEVICE_ADD_AND_APPROVE,
       "Jexobase-2-SharedClient-Sig-DeviceAddAndApproveExisting"},
      {2, LinkType::USER_SET_LOCKDOWN, "Jexobase-2-SharedClient-Sig-SetLockdown"},
  };
  for (const auto& l : labels) EXPECT_EQ(get_context_string(l.sig_type, l.link_type), l.label);
  const std::string none = "get_context_string: no context string for verifying link of type: ";
  const struct {
    long sig_type;
    LinkType link_type;
    std::string message;
  } refused[] = {
      {0, LinkType::USER_ROOT, "get_context_string: unknown sig_type=0"},
      {4, LinkType::USER_ROOT, "get_context_string: unknown sig_type=4"},
      {3, LinkType::USER_DEVICE_REVOKE, none + "USER_DEVICE_REVOKE with sig of type: ESCROW_ADMIN"},
      {3, LinkType::USER_DEVICE_ROTATE, none + "USER_DEVICE_ROTATE with sig of type: ESCROW_ADMIN"},
      {2, LinkType::USER_ROOT, none + "USER_ROOT with sig of type: PREVIOUSLY_VALID"},
      {1, LinkType::USER_DEVICE_APPROVE,
       none + "USER_DEVICE_APPROVE with sig of type: INTRODUCING"},
      {1, LinkType::USER_EMAIL_CHANGE, none + "USER_EMAIL_CHANGE with sig of type: INTRODUCING"},
      {2, LinkType::ACCOUNT_ROOT, none + "ACCOUNT_ROOT with sig of type: PREVIOUSLY_VALID"},
  };
  for (const auto& r : refused) {
    EXPECT_THAT([&] { get_context_string(r.sig_type, r.link_type); },
                ThrowsInternalError<ClientException>(20004, 137, r.message));
  }
}

TEST_F(UserChainTest, FlippedBytesWrongLabelsAndSwappedSignaturesAreRefused) {
  RootAndSelfAdd();
  const auto approve = [&] { return forger_.Approve(first_); };
  const std::string before = state_.Serialize();
  std::vector<ForgedLink> bad;
  for (const auto spoil :
       {&ForgeSwitches::tamper_body, &ForgeSwitches::tamper_prev, &ForgeSwitches::tamper_seqno,
        &ForgeSwitches::tamper_inner, &ForgeSwitches::duplicate_sig, &ForgeSwitches::missing_sig,
        &ForgeSwitches::short_sig}) {
    ForgeSwitches s;
    s.*spoil = true;
    bad.push_back(forger_.Forge(approve(), s));
  }
  ForgeSwitches wrong_label;
  wrong_label.wrong_label = "Jexobase-2-SharedClient-Sig-DeviceAdd";
  bad.push_back(forger_.Forge(approve(), wrong_label));
  ForgedLink flipped_sig = forger_.Forge(approve());
  std::string& sig =
      *flipped_sig.link.mutable_link_signatures()->mutable_sigs(0)->mutable_sig()->mutable_sig();
  sig[10] = static_cast<char>(sig[10] ^ 0x01);
  bad.push_back(flipped_sig);
  // A rotation whose two signatures swap their types.
  const ForgeDevice rotated = RotatedDevice(first_, 0x21);
  auto swapped = forger_.Rotate(first_, rotated, ForgePerUserKey(3));
  std::swap(swapped.sigs[0].sig_type, swapped.sigs[1].sig_type);
  bad.push_back(forger_.Forge(swapped));
  for (const ForgedLink& link : bad) {
    EXPECT_THROW(Feed(link), InternalError);
    EXPECT_EQ(state_.Serialize(), before);
  }
  Append(approve());
}

TEST_F(UserChainTest, ReplayedLinksAreRefused) {
  Root();
  const ForgedLink add = forger_.Forge(forger_.DeviceAdd(second_, ForgePerUserKey(2), "phone"));
  Feed(add);
  forger_.forge().Accept(add);
  // The same link again, at seqno 3.
  EXPECT_THROW(Feed(add), InternalError);
  // Another user's chain of the same devices refuses the link at its place.
  State bob(Uid("bob"), false);
  UserChainForger bob_forger("bob");
  const ForgedLink bob_root = bob_forger.Forge(bob_forger.Root(first_, ForgePerUserKey(1)));
  user_builder::Builder::append_link_internal(bob, bob_root.link);
  const std::string before = bob.Serialize();
  EXPECT_THROW(user_builder::Builder::append_link_internal(bob, add.link), InternalError);
  EXPECT_EQ(bob.Serialize(), before);
  // And a user's root on another user's state.
  State carol(Uid("carol"), false);
  EXPECT_THAT(
      [&] { user_builder::Builder::append_link_internal(carol, bob_root.link); },
      ThrowsInternalError<InternalError>(20004, 137, "append_root: unexpected uid: bob != carol"));
}

// Failures that come only after the first write leave nothing behind.
TEST_F(UserChainTest, LateFailuresLeaveTheStateAsItWas) {
  RootAndSelfAdd();
  const std::string unstable = "update_puks: cannot rotate PUK when sigchain is unstable";
  ExpectRefused(forger_.Rotate(first_, RotatedDevice(first_, 0x21), ForgePerUserKey(3)), 20004, 137,
                unstable);
  ExpectRefused(forger_.PukRotate(first_, ForgePerUserKey(3)), 20004, 137, unstable);
  ExpectRefused(forger_.Revoke(&first_, {&second_}, ForgePerUserKey(3)), 20004, 137, unstable);
  // Nothing of the refused links stays taken: once the chain is stable the
  // same keys and revocation go through.
  Append(forger_.Approve(first_));
  Append(forger_.Rotate(first_, first_rotated_, ForgePerUserKey(3)));
  Append(forger_.Revoke(&first_rotated_, {&second_}, ForgePerUserKey(4)));
  EXPECT_FALSE(Entry(second_).active());
  ExpectLookupsAsParsed();
  // A device that rotated before: the refusal keeps the keys it expired
  // then, and the key it signs with now, as they were.
  Append(forger_.DeviceAdd(third_, ForgePerUserKey(5), "tablet"));
  const std::string before = Entry(first_).SerializeAsString();
  ExpectRefused(forger_.Rotate(first_rotated_, RotatedDevice(first_, 0x22), ForgePerUserKey(6)),
                20004, 137, unstable);
  EXPECT_EQ(Entry(first_).SerializeAsString(), before);
}

// A look-up hands out the state's own entry, not a copy of it and of every
// key the device rotated through.
TEST_F(UserChainTest, LookupsAnswerWithTheStatesOwnEntry) {
  RootAndSelfAdd();
  Append(forger_.Approve(first_));
  Append(forger_.Rotate(first_, first_rotated_, ForgePerUserKey(3)));
  using user_sigchain::ShouldAllowRevoked;
  const client::UserSigchainDeviceEntry* own = &state_.GetDevices().at(1);
  EXPECT_EQ(
      &state_.find_device_by_signing_kid(first_rotated_.signing.kid, ShouldAllowRevoked::kRefuse)
           .second,
      own);
  EXPECT_EQ(
      &state_.find_device_by_signing_kid(first_.signing.kid, ShouldAllowRevoked::kAllow).second,
      own);
  EXPECT_EQ(&state_.find_device_by_id(JBDeviceID(first_.id), ShouldAllowRevoked::kRefuse).second,
            own);
}

// A copy, as the loader holds one while it verifies an answer on another,
// keeps answering for its own links when the other takes more, and a state
// moved from answers as an empty one.
TEST_F(UserChainTest, CopiesAnswerForTheirOwnLinks) {
  RootAndSelfAdd();
  const State held = state_;
  Append(forger_.Approve(first_));
  Append(forger_.Rotate(first_, first_rotated_, ForgePerUserKey(3)));
  Append(forger_.DeviceAdd(third_, ForgePerUserKey(4), "tablet"));
  ExpectLookupsAsParsed(held);
  EXPECT_NO_THROW(held.check_new_device_id(third_.device_id()));
  EXPECT_EQ(held.max_active_device_seqno(), 2u);
  ExpectLookupsAsParsed();
  State moved = std::move(state_);
  ExpectLookupsAsParsed(moved);
  ExpectLookupsAsParsed();
}

// Devices are found by id and key through what the links wrote, revoked
// and rotated ones included, as a state parsed from the same bytes finds them.
TEST_F(UserChainTest, RevokedAndRotatedDevicesKeepTheirIdsAndKeysTaken) {
  ForgeDevice second_keys_new_id = second_;
  second_keys_new_id.id = third_.id;
  // `device`'s kid no longer signs, but still names the device at `key`.
  const auto ExpectSignerOnlyWithRevoked = [&](const ForgeDevice& device, uint64_t key) {
    EXPECT_THAT(
        [&] {
          state_.find_device_by_signing_kid(device.signing.kid,
                                            user_sigchain::ShouldAllowRevoked::kRefuse);
        },
        ThrowsInternalError<ClientException>(20011, 0, HasSubstr("not found with kid")));
    EXPECT_EQ(state_
                  .find_device_by_signing_kid(device.signing.kid,
                                              user_sigchain::ShouldAllowRevoked::kAllow)
                  .first,
              key);
  };
  struct Case {
    std::string name;
    std::function<void()> links;
    std::function<void()> expect;
  };
  const std::vector<Case> cases = {
      {"a revoked device's id", [&] { Append(forger_.Revoke(nullptr, {&second_})); },
       [&] {
         ExpectRefused(forger_.DeviceAdd(second_, ForgePerUserKey(3), "again"), 20004, 137,
                       "check_new_device_id: reused device ID: " + Hex(second_.id));
       }},
      {"a revoked device's keys under a new id",
       [&] { Append(forger_.Revoke(nullptr, {&second_})); },
       [&] {
         ExpectRefused(
             forger_.DeviceAdd(second_keys_new_id, ForgePerUserKey(3), "again"), 20004, 137,
             "check_key_bag: reused signing key: " + Hex(second_.signing.kid.key_bytes()) +
                 " = signing of " + Hex(second_.id) + " seqno: 2");
         ExpectSignerOnlyWithRevoked(second_, 2);
       }},
      {"a rotated device's old key",
       [&] { Append(forger_.Rotate(first_, first_rotated_, ForgePerUserKey(3))); },
       [&] {
         ExpectSignerOnlyWithRevoked(first_, 1);
         ExpectRefused(forger_.DeviceAdd(third_, ForgePerUserKey(3), "tablet"), 20004, 137,
                       "check_puk: reused puk.encryption: " +
                           Hex(ForgePerUserKey(3).encryption().key_bytes()) + " (old seqno 4)");
         Append(forger_.DeviceAdd(third_, ForgePerUserKey(4), "tablet"));
         EXPECT_EQ(state_.latest_device().seqno().seqno(), 5u);
         EXPECT_EQ(state_.max_active_device_seqno(), 5u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forger_ = UserChainForger("alice");
    state_ = State(Uid("alice"), true);
    RootAndSelfAdd();
    Append(forger_.Approve(first_));
    c.links();
    ExpectLookupsAsParsed();
    c.expect();
    ExpectLookupsAsParsed();
  }
}

TEST_F(UserChainTest, LockdownRules) {
  RootAndSelfAdd();
  ExpectRefused(forger_.SetLockdown(first_, true), 20004, 137,
                "append_set_lockdown: Link enables or disables lockdown mode while some devices "
                "are still unapproved");
  ExpectRefused(forger_.SetLockdown(first_, false), 20004, 137,
                "append_set_lockdown: Link sets lockdown mode to the state it was already in");
  Append(forger_.Approve(first_));
  Append(forger_.SetLockdown(second_, true));
  Append(forger_.DeviceAdd(third_, std::nullopt, "tablet"));
  const ForgeDevice fourth = MakeForgeDevice(0x14);
  ExpectRefused(forger_.Approve(third_), 20004, 137,
                "append_device_approve: Link in lockdown mode approves a device from a device "
                "which has not yet been approved");
  ExpectRefused(forger_.AddAndApprove(third_, fourth, "desk"), 20004, 137,
                "append_device_add_and_approve: Device must be approved before it can create a "
                "DeviceAddAndApprove link in lockdown mode");
  ExpectRefused(forger_.PukRotate(third_, ForgePerUserKey(3)), 20004, 137,
                "append_puk_rotate: In lockdown mode, device must be approved before creating a "
                "PUK rotate link");
  Append(forger_.Approve(first_));
  EXPECT_TRUE(state_.IsLockdownApproved(Entry(third_)));
}

TEST_F(UserChainTest, DeviceLinkRefusals) {
  RootAndSelfAdd();
  auto foreign_kid = forger_.DeviceAdd(third_, ForgePerUserKey(3), "tablet");
  *foreign_kid.inner.mutable_key_bag() = MakeForgeDevice(0x15).key_bag();
  ExpectRefused(foreign_kid, 20004, 137,
                "append_device_add: unexpected kid: " + Hex(third_.signing.kid.key_bytes()) +
                    " != " + Hex(MakeForgeDevice(0x15).signing.kid.key_bytes()));
  ExpectRefused(forger_.DeviceAdd(MakeForgeDevice(0x16, kEscrowDevice), ForgePerUserKey(3), "e"),
                20004, 137, "append_device_add: escrow devices must be added with AddAndApprove");
  ExpectRefused(forger_.DeviceAdd(third_, ForgePerUserKey(3), "tablet", 1, {&first_, &first_}),
                20004, 137,
                "check_device_revokes: device:  laptop(id: " + Hex(first_.id) +
                    ") appears twice in this link.");
  ExpectRefused(forger_.DeviceAdd(third_, std::nullopt, "tablet"), 20004, 137,
                "check_puk_rotation: This link of type USER_DEVICE_ADD should rotate the PUK, but "
                "no PUK was provided");
  const ForgeDevice rotated = RotatedDevice(first_, 0x21);
  auto other_id = forger_.Rotate(first_, rotated, ForgePerUserKey(3));
  *other_id.inner.mutable_to_rotate() = second_.device_id();
  Append(forger_.Approve(first_));
  ExpectRefused(
      other_id, 20004, 137,
      "append_device_rotate: unexpected device id: " + Hex(first_.id) + " != " + Hex(second_.id));
  // Without a kid the signature check already fails; the base check says why
  // on its own.
  auto no_kid = forger_.Approve(first_);
  no_kid.inner.mutable_base()->clear_kid();
  ExpectRefused(no_kid, 20004, 138, "check_sig: kid cannot be empty");
  EXPECT_THAT(
      [&] {
        state_.check_inner_link_base_unsigned(v1::UserInnerLinkBase(),
                                              LinkType::USER_DEVICE_APPROVE);
      },
      ThrowsInternalError<ClientException>(
          20004, 137, "check_inner_link_base_unsigned: missing kid on non-server link"));
  EXPECT_NO_THROW(
      state_.check_inner_link_base_unsigned(v1::UserInnerLinkBase(), LinkType::USER_DEVICE_REVOKE));
  auto no_name = forger_.Rename(first_, "x", 1);
  no_name.inner.clear_device_name();
  no_name.preimages.clear_device();
  ExpectRefused(no_name, 20004, 137,
                "append_device_rename: expected device_name commitment in user_device_rename link");
}

TEST_F(UserChainTest, UnknownLinkTypesAreRefusedOrAppendedVisibly) {
  Root();
  const auto other = [&](bool allow) {
    ForgeSwitches s;
    s.ignore_if_unsupported = allow;
    return forger_.forge().Forge(10, v1::InnerLinkDeviceRename(), {}, nullptr, s);
  };
  ExpectRefused(other(false), 20004, 0, "unsupported link type 10 on chain type USER");
  const ForgedLink allowed = other(true);
  const std::string devices = state_.GetState().devices().begin()->second.SerializeAsString();
  Feed(allowed);
  EXPECT_EQ(state_.GetSeqno(), 2u);
  EXPECT_EQ(state_.GetState().devices().begin()->second.SerializeAsString(), devices);
  EXPECT_EQ(state_.GetNumPUKs(), 1);
}

}  // namespace
}  // namespace jexobase::testing
