// The own chain's links of an accepted answer reach the inbox each with the
// state that verifying the answer left after it: whatever the link's kind,
// whatever the state it depends on (a rotation left pending, lockdown, the
// e-mail details), from nothing or on top of a user held.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/proto_serialize.h"
#include "raradiver/v1/user_links.pb.h"
#include "sigchain/fetched_user_fixture.h"
#include "sigchain/user_builder.h"
#include "sigchain/user_sigchain_state.h"
#include "support/forged_puk.h"
#include "support/recording_inbox_storage.h"

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;
using C = ForgedSideChains;

class InboxReplayTest : public FetchedUserTest {
 protected:
  std::vector<ObservedLink> Observed() const { return ObservedLinks(user_.inbox_calls); }
};

TEST_F(InboxReplayTest, EachLinkIsShownWithTheStateItsVerificationLeft) {
  AccountMember member(kOwn);
  const ForgeDevice server = MakeForgeDevice(0x5e);
  // 4: the server's device with a key of its own; 5: an e-mail change; 6: a
  // skippable link; 7: the server revokes its device without a key, the
  // rotation left pending; 8: lockdown; 9: a rename under lockdown.
  member.user.push_back(
      member.forger.Append(member.forger.DeviceAdd(server, ForgePuk(2).advert, "server")));
  member.user.push_back(member.forger.Append(member.forger.EmailChange({C::kEmail}, 2)));
  const ForgedLink skippable = ForgeSkippableLink(member.forger.forge());
  member.forger.forge().Accept(skippable);
  member.user.push_back(skippable);
  member.user.push_back(member.forger.Append(member.forger.Revoke(nullptr, {&server})));
  member.user.push_back(member.forger.Append(member.forger.SetLockdown(member.first, true)));
  member.user.push_back(member.forger.Append(member.forger.Rename(member.first, "desk", 1)));

  const Verified held = Verify(AllChains(kOwn), [&] {
    AccountMember first_three(kOwn);
    return first_three.Answer();
  }());
  held.Rethrow();
  ASSERT_EQ(held.user->GetSeqno(), 3u);

  // The states that verifying the links one at a time leaves, from
  // `state` on.
  const auto verified_one_at_a_time = [&](user_sigchain::State state) {
    std::vector<client::UserChainState> states;
    for (const ForgedLink& link : member.user) {
      if (link.link.outer().seqno().seqno() <= state.GetSeqno()) continue;
      user_builder::Builder::VerifyAndAppend(ctx(), &gctx(), state, link.link, std::nullopt);
      states.push_back(state.GetState());
    }
    EXPECT_TRUE(states.back().puk_rotation_needed());
    EXPECT_NE(states.back().lockdown_mode_approval_class().seqno(), 0u);
    return states;
  };
  v1::UserID uid;
  uid.set_uid(kOwn);

  struct Case {
    std::string name;
    v1::GetSigchainResponse answer;
    bool on_top;
    std::vector<client::UserChainState> expected;
  };
  const std::vector<Case> cases = {
      {"from nothing", member.Answer(), false,
       verified_one_at_a_time(user_sigchain::State(uid, true))},
      {"on top of the first three", member.Answer(), true,
       verified_one_at_a_time(*held.user->CloneState())},
  };
  for (const Case& c : cases) {
    user_.inbox_calls.Clear();
    const Verified verified = Verify(AllChains(kOwn), c.answer, c.on_top ? held.user : nullptr);
    ASSERT_NO_THROW(verified.Rethrow()) << c.name;
    const std::vector<ObservedLink> observed = Observed();
    const size_t first = c.on_top ? 3 : 0;
    ASSERT_EQ(observed.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < observed.size(); ++i) {
      client::UserChainState shown;
      ASSERT_TRUE(shown.ParseFromString(observed[i].state)) << c.name;
      // The load stamps the time it verified at once every link is in.
      shown.mutable_chain_state()->clear_cached_at();
      client::UserChainState want = c.expected[i];
      want.mutable_chain_state()->clear_cached_at();
      EXPECT_EQ(protoSerializeDeterministic(shown), protoSerializeDeterministic(want))
          << c.name << ": link " << first + i + 1 << " shown with another state than its own";
    }
  }
}

}  // namespace
}  // namespace jexobase::testing
