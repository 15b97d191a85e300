// What a key server's answer that fails a check leaves behind: nothing in
// the inbox and nothing in the load's task, so that the next load starts
// from what was accepted and is refused the same way.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/hex.h"
#include "raradiver/v1/user_links.pb.h"
#include "sigchain/fetched_user_fixture.h"
#include "sigchain/sigchain_storage.h"
#include "support/forged_puk.h"
#include "support/forged_side_chains.h"
#include "support/internal_error_matchers.h"
#include "support/recording_inbox_storage.h"

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;
using C = ForgedSideChains;
using ::testing::HasSubstr;
using testing_util::ThrowsInternalError;

class RefusedAnswerTest : public FetchedUserTest {
 protected:
  std::vector<ObservedLink> Observed() const { return ObservedLinks(user_.inbox_calls); }
};

TEST_F(RefusedAnswerTest, TheInboxSeesOnlyTheLinksOfAnAcceptedAnswer) {
  AccountMember member(kOwn);
  const Verified first = Verify(AllChains(kOwn), member.Answer());
  first.Rethrow();
  const size_t seen = Observed().size();
  ASSERT_EQ(seen, 3u);

  // A skippable link 4, then a badly signed link 5: refused.
  const UserChainForger at_three = member.forger;
  const ForgedLink skippable = ForgeSkippableLink(member.forger.forge());
  member.forger.forge().Accept(skippable);
  member.user.push_back(skippable);
  ForgeSwitches bad;
  bad.wrong_label = "Jexobase-2-SharedClient-Sig-Other";
  member.user.push_back(member.forger.Forge(member.forger.Rename(member.first, "x", 1), bad));
  const Verified refused = Verify(AllChains(kOwn), member.Answer(), first.user);
  EXPECT_THROW(refused.Rethrow(), ClientException);
  EXPECT_EQ(Observed().size(), seen);

  // The server's own device at seqno 4 is a new link for the inbox.
  member.forger = at_three;
  member.user.resize(3);
  const ForgeDevice server = MakeForgeDevice(0x5e);
  member.user.push_back(
      member.forger.Append(member.forger.DeviceAdd(server, ForgePuk(2).advert, "server")));
  const Verified added = Verify(AllChains(kOwn), member.Answer(), first.user);
  added.Rethrow();
  const std::vector<ObservedLink> observed = Observed();
  ASSERT_EQ(observed.size(), seen + 1);
  EXPECT_EQ(observed.back().link.outer().seqno().seqno(), 4u);
  EXPECT_EQ(observed.back().link.outer().type().enum_value(),
            static_cast<int64_t>(LinkType::USER_DEVICE_ADD));
}

// The address's e-mail chain was seen further on, naming another owner; the
// server cuts it back to name the user again.
TEST_F(RefusedAnswerTest, ARolledBackBindingLeavesTheEntryAsItWas) {
  AccountMember member(C::kUid);
  const LoadUserArg arg(UserID(C::kUid), NormalizedJxmailAddress(C::kEmail), KeyFindOptions());
  const Verified held = Verify(arg, member.Answer());
  held.Rethrow();

  const ForgedLink foreign = ForgeSideChainRoot(ChainType::EMAIL, "elsewhere@example.com");
  v1::LinkHash foreign_hash;
  foreign_hash.set_hash(foreign.link_hash);
  SigchainStorage(&gctx()).StoreTail(ctx(), ChainType::EMAIL, C::kEmail, foreign_hash);
  const auto rolled_back = ThrowsInternalError<ClientException>(
      1, 120,
      HasSubstr("check_and_store_tail: Stored tail: " + hexEncodeUnchecked(foreign.link_hash) +
                " not found on current chain: EMAIL"));
  // On top of the user held, and from nothing: refused, and the task keeps
  // what it started from.
  const Verified on_top = Verify(arg, member.Answer(), held.user);
  EXPECT_THAT([&] { on_top.Rethrow(); }, rolled_back);
  EXPECT_EQ(on_top.user, held.user);
  const Verified from_nothing = Verify(arg, member.Answer());
  EXPECT_THAT([&] { from_nothing.Rethrow(); }, rolled_back);
  EXPECT_EQ(from_nothing.user, nullptr);
}

}  // namespace
}  // namespace jexobase::testing
