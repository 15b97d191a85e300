// The escrow admin an account designates, loaded for one of its members
// through the context's user loader.

#include "sigchain/designated_escrow_admin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/user.h"
#include "sigchain/user_state_fixture.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "support/stub_user_loader.h"
#include "support/test_user_context.h"

namespace jexobase::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_util::ThrowsInternalError;

const std::string kAdmin = "carol";
const std::string kMember = "bob";

// Serves one user to every load, or fails as the stub does when it has
// none; records the arguments it was asked with.
class ServingUserLoader : public StubUserLoader {
 public:
  std::shared_ptr<const User> LoadUser(const std::shared_ptr<Context>& ctx,
                                       const LoadUserArg& arg) override {
    args.push_back(arg);
    if (!served) return StubUserLoader::LoadUser(ctx, arg);
    return served;
  }

  std::shared_ptr<const User> served;
  std::vector<LoadUserArg> args;
};

// The admin: one device, five per-user-key generations whose latest seqnos
// with access are 1, 2, 4, 6 and 8, so that lockdown class 3 opens
// generations 3 to 5.
client::UserChainState AdminChain(uint64_t lockdown) {
  client::UserChainState state = UserChain({{3, "device-admin-003", 3}}, lockdown);
  state.mutable_user_id()->set_uid(kAdmin);
  state.set_is_self(false);
  AddLinkHashes(state, 8);
  SetAccountMember(state, "");
  for (const uint64_t latest_with_access : {1, 2, 4, 6, 8}) {
    *state.add_puks() = ForgePukEntry(ForgePuk(static_cast<uint8_t>(state.puks_size() + 1)).advert,
                                      1, latest_with_access);
  }
  return state;
}

// A member of an account whose escrow admin is `admin` of `member_type`.
client::UserChainState MemberChain(const std::string& admin, int64_t member_type) {
  client::UserChainState state = UserChain({{1, "device-member-01", 1}});
  state.mutable_user_id()->set_uid(kMember);
  raradiver::v1::GroupMember& escrow_admin =
      *state.mutable_other_chains()->mutable_account_chain()->mutable_escrow_admin();
  escrow_admin.set_id(admin);
  escrow_admin.mutable_type()->set_enum_value(member_type);
  return state;
}

class DesignatedEscrowAdminTest : public ::testing::Test {
 protected:
  DesignatedEscrowAdminTest() {
    auto loader = std::make_unique<ServingUserLoader>();
    loader_ = loader.get();
    tc_.gctx.setUserLoader(std::move(loader));
  }

  void ServeAdmin(const client::UserChainState& state) { loader_->served = MakeUser(state); }

  std::shared_ptr<const User> MakeUser(const client::UserChainState& state) {
    return std::make_shared<User>(&tc_.gctx, std::make_unique<user_sigchain::State>(state));
  }

  std::optional<DesignatedEscrowAdminInfo> Load(
      const client::UserChainState& member, const LoadUserArg& arg = LoadUserArg(UserID(kMember))) {
    return LoadDesignatedEscrowAdmin(tc_.ctx, &tc_.gctx, *MakeUser(member), arg);
  }

  std::vector<std::string> Logged() {
    return LoggedMessages(tc_.logger, "UserLoader", "LoadDesignatedEscrowAdmin");
  }

  TestUserContext tc_{kMember};
  ServingUserLoader* loader_ = nullptr;
};

TEST_F(DesignatedEscrowAdminTest, AnAccountWithoutAdminHasNoneAndSaysNothing) {
  ServeAdmin(AdminChain(3));
  EXPECT_EQ(Load(UserChain({{1, "device-member-01", 1}})), std::nullopt);
  EXPECT_THAT(loader_->args, IsEmpty());
  EXPECT_THAT(Logged(), IsEmpty());
}

TEST_F(DesignatedEscrowAdminTest, AnAdminThatIsNotAUserIsRefusedBeforeAnyLoad) {
  ServeAdmin(AdminChain(3));
  for (const int64_t member_type : {int64_t{2}, int64_t{0}, int64_t{7}}) {
    EXPECT_THAT(
        [&] { Load(MemberChain("team", member_type)); },
        ThrowsInternalError<ClientException>(
            1, 120, HasSubstr("LoadDesignatedEscrowAdmin: Non-user escrow admin not supported")))
        << member_type;
  }
  EXPECT_THAT(loader_->args, IsEmpty());
}

TEST_F(DesignatedEscrowAdminTest, AUserThatIsItsOwnAdminHasNone) {
  ServeAdmin(AdminChain(3));
  EXPECT_EQ(Load(MemberChain(kMember, 1)), std::nullopt);
  EXPECT_THAT(loader_->args, IsEmpty());
  EXPECT_THAT(Logged(), ElementsAre("escrow admin is the same as user, returning none"));
}

TEST_F(DesignatedEscrowAdminTest, AnAdminThatCannotServeGivesNone) {
  client::UserChainState stranded = AdminChain(3);
  for (auto& [seqno, device] : *stranded.mutable_devices()) device.set_active(false);
  client::UserChainState no_generation_open = AdminChain(3);
  no_generation_open.mutable_lockdown_mode_approval_class()->set_seqno(9);
  struct Case {
    const char* name;
    client::UserChainState admin;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"not in lockdown mode", AdminChain(0),
       "EA is not in lockdown mode or doesn't have a PUK, returning none"},
      {"no generation open to the lockdown class", no_generation_open,
       "EA is not in lockdown mode or doesn't have a PUK, returning none"},
      {"no active device", stranded, "GetLatestPUKPublicHalf returned none"},
  };
  for (const Case& c : cases) {
    const std::size_t logged = Logged().size();
    ServeAdmin(c.admin);
    EXPECT_EQ(Load(MemberChain(kAdmin, 1)), std::nullopt) << c.name;
    const std::vector<std::string> lines = Logged();
    ASSERT_EQ(lines.size(), logged + 1) << c.name;
    EXPECT_EQ(lines.back(), c.line) << c.name;
  }
}

TEST_F(DesignatedEscrowAdminTest, TheAdminsLatestAndEarliestLockdownGenerations) {
  const client::UserChainState admin = AdminChain(3);
  ServeAdmin(admin);
  const std::optional<DesignatedEscrowAdminInfo> info = Load(MemberChain(kAdmin, 1));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->member_id, kAdmin);
  EXPECT_EQ(info->member_type, GroupMemberType::USER);
  EXPECT_EQ(info->puk_generation, 3u);
  EXPECT_EQ(info->latest_puk_generation, 5u);
  EXPECT_EQ(info->fingerprint, loader_->served->Fingerprint());
  EXPECT_EQ(info->latest_puk.Generation(), 5u);
  const PUKPublicHalf fifth(5, admin.puks(4));
  EXPECT_EQ(info->latest_puk.EncryptionKey(), fifth.EncryptionKey());
  EXPECT_NE(info->latest_puk.EncryptionKey(), PUKPublicHalf(4, admin.puks(3)).EncryptionKey());
  EXPECT_THAT(Logged(), IsEmpty());

  // The admin is loaded with its account chain, at the latest state only
  // when the member's request asks for the escrow admin's latest.
  ASSERT_EQ(loader_->args.size(), 1u);
  EXPECT_EQ(loader_->args[0].GetUID(), UserID(kAdmin));
  EXPECT_TRUE(loader_->args[0].NeedAccount());
  EXPECT_NE(loader_->args[0].Freshness(), 0);
  ASSERT_TRUE(
      Load(MemberChain(kAdmin, 1), LoadUserArg(UserID(kMember)).SetEscrowForceLatest(true)));
  EXPECT_EQ(loader_->args.at(1).Freshness(), 0);

  // The result matches an escrow device sealed to the admin at its earliest
  // lockdown generation.
  client::UserChainState member = MemberChain(kAdmin, 1);
  client::UserSigchainDeviceEntry& escrow = (*member.mutable_devices())[1];
  *escrow.mutable_escrow_admin() = member.other_chains().account_chain().escrow_admin();
  escrow.mutable_escrow_admin_puk_generation()->set_generation(3);
  member.mutable_escrow_device_seqno()->set_seqno(1);
  EXPECT_TRUE(MakeUser(member)->MatchesDesignatedEscrowAdmin(*info));
}

TEST_F(DesignatedEscrowAdminTest, TheAdminsLoadFailurePassesOn) {
  EXPECT_THAT([&] { Load(MemberChain(kAdmin, 1)); },
              ::testing::ThrowsMessage<ClientException>(
                  HasSubstr("LoadUser: the stub user loader holds no users")));
}

}  // namespace
}  // namespace jexobase::testing
