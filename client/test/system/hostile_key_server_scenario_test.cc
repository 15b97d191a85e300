// A key server that turns hostile against alice's device, which loads users
// through the loader its service runs: it tries to lift another user's
// lockdown with a device of its own, to slip a device into alice's chain
// past her inbox after a refused answer, to bind an address back to a user
// its chain had left, to have a cached user vouch for an address it does not
// hold, and to make alice's device reload itself from scratch without the
// seed only its stored record held. Each attempt is refused, every time it
// is made, and leaves what alice had accepted as it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/cannot_load_user_exception.h"
#include "core/client_exception.h"
#include "raradiver/v1/user_links.pb.h"
#include "runtime/db_test_support.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/reloading_user_loader.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user.h"
#include "support/device_process.h"
#include "support/fake_chain_storage.h"
#include "support/fake_key_server.h"
#include "support/forged_side_chains.h"
#include "support/forged_user_chain.h"
#include "support/logged_messages.h"

namespace jexobase::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kAlice = "alice";

class HostileKeyServerScenarioTest : public ::testing::Test {
 protected:
  HostileKeyServerScenarioTest() {
    store_.SetServeSwitches({false, false, 0, /*serve_posted_boxes=*/true});
    alice_.PostRoot(store_, "laptop");
    alice_.LoadOwn();
  }

  std::shared_ptr<const User> Load(const LoadUserArg& arg) {
    return alice_.loader().LoadUser(alice_.ctx(), arg);
  }
  static LoadUserArg Latest(const std::string& uid) {
    return LoadUserArg(UserID(uid)).SetForceLatest();
  }
  // A forger standing on `uid`'s chain as the server keeps it.
  UserChainForger OnStoredChain(const std::string& uid) {
    UserChainForger forger(uid);
    for (const StoredLink& stored : store_.Chain(ChainType::USER, uid)) {
      forger.forge().Accept({stored.link, stored.link.outer(), "", stored.link_hash});
    }
    return forger;
  }

  FakeKeyServer server_;
  FakeChainStorage& store_ = server_.StoreChains();
  TempDir dir_;
  DeviceProcess alice_{server_, MakeDeviceIdentity(kAlice, '\x01', dir_.str())};
};

TEST_F(HostileKeyServerScenarioTest, EveryDetourIsRefusedAndLeavesWhatWasAccepted) {
  // Bob in lockdown, with a backup key.
  UserChainForger bob("bob");
  const ForgeDevice laptop = MakeForgeDevice(0x21);
  const ForgeDevice backup = MakeForgeDevice(0x22, kBackupKey);
  const ForgeDevice servers = MakeForgeDevice(0x23);
  store_.PutChain(ChainType::USER, "bob",
                  {bob.Append(bob.Root(laptop, ForgePerUserKey(1))),
                   bob.Append(bob.AddAndApprove(laptop, backup, "backup")),
                   bob.Append(bob.SetLockdown(laptop, true))});
  const std::shared_ptr<const User> locked = Load(Latest("bob"));
  ASSERT_TRUE(locked->GetEarliestAccessiblePUKInLockdownMode().has_value());
  EXPECT_EQ(locked->GetEarliestAccessiblePUKInLockdownMode()->Generation(), 1u);

  // The server adds its device, revokes bob's, lifts lockdown with its own
  // device and rotates the per-user key to one it knows.
  for (const ForgedLink& link :
       {bob.Append(bob.DeviceAdd(servers, std::nullopt, "srv")),
        bob.Append(bob.Revoke(nullptr, {&laptop})), bob.Append(bob.Revoke(nullptr, {&backup}))}) {
    store_.AppendLink(ChainType::USER, "bob", link);
  }
  const ForgedLink lifted = bob.Append(bob.SetLockdown(servers, false));
  store_.AppendLink(ChainType::USER, "bob", lifted);
  store_.AppendLink(ChainType::USER, "bob", bob.Append(bob.PukRotate(servers, ForgePerUserKey(3))));
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(Load(Latest("bob")), ClientException) << attempt;
  }
  const std::shared_ptr<const User> cached = Load(LoadUserArg(UserID("bob")).SetNoNetwork(true));
  EXPECT_EQ(cached->GetSeqno(), 3u);
  EXPECT_EQ(cached->GetEarliestAccessiblePUKInLockdownMode()->Generation(), 1u);

  // A skippable link 2 and a badly signed link 3 on alice's chain: refused.
  UserChainForger forged = OnStoredChain(kAlice);
  const UserChainForger at_root = forged;
  ForgeSwitches skip;
  skip.ignore_if_unsupported = true;
  const ForgedLink skippable =
      forged.forge().Forge(999, raradiver::v1::InnerLinkSetLockdown(), {}, nullptr, skip);
  forged.forge().Accept(skippable);
  const ForgeDevice intruder = MakeForgeDevice(0x5e);
  ForgeSwitches bad;
  bad.wrong_label = "Jexobase-2-SharedClient-Sig-Other";
  const ForgedLink badly_signed =
      forged.Forge(forged.DeviceAdd(intruder, ForgePerUserKey(4), "intruder"), bad);
  store_.EditAnswers([&](const std::string& uid, raradiver::v1::GetSigchainResponse& response) {
    if (uid != kAlice) return;
    *response.add_user_chain() = skippable.link;
    *response.add_user_chain() = badly_signed.link;
  });
  EXPECT_THROW(alice_.LoadOwn(), ClientException);
  store_.EditAnswers({});
  EXPECT_THAT(alice_.InboxItemSeqnos(), IsEmpty());

  // Then its own device at seqno 2: the inbox raises it for review.
  store_.AppendLink(ChainType::USER, kAlice,
                    at_root.Forge(at_root.DeviceAdd(intruder, ForgePerUserKey(4), "intruder")));
  EXPECT_EQ(alice_.LoadOwn()->GetSeqno(), 2u);
  EXPECT_THAT(alice_.InboxItemSeqnos(), ElementsAre(2u));
  EXPECT_TRUE(alice_.inbox().HasUnreads(alice_.ctx()));

  // Carol is cached; a request to verify that she owns another address
  // goes to the server, whose chain does not bind it to her.
  UserChainForger carol("carol");
  store_.PutChain(ChainType::USER, "carol",
                  {carol.Append(carol.Root(MakeForgeDevice(0x31), ForgePerUserKey(5), "laptop", 1,
                                           {"carol@example.com"}))});
  Load(Latest("carol"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(Load(LoadUserArg(UserID("carol"), NormalizedJxmailAddress("alice@example.com"),
                                  KeyFindOptions())),
                 CannotLoadUserException)
        << attempt;
  }

  // Frank's chain holds a shared address; the server then rewrites the
  // address's chain from its root to name erin: every load of erin that
  // asks for the address is refused, none answered from the cache.
  const std::string shared = "shared@example.com";
  const auto put_owner = [&](const std::string& uid, uint8_t device) {
    UserChainForger owner(uid, 0);
    store_.PutChain(ChainType::EMAIL, shared, ForgeEmailChain(shared, uid));
    store_.AssignSideChains(uid, {"", "", shared});
    // The user's details name the address's owner change, its link 2.
    store_.PutChain(ChainType::USER, uid,
                    {owner.Append(owner.Root(MakeForgeDevice(device), ForgePerUserKey(device))),
                     owner.Append(owner.EmailChange({shared}, 2))});
    return LoadUserArg(UserID(uid), NormalizedJxmailAddress(shared), KeyFindOptions());
  };
  EXPECT_EQ(Load(put_owner("frank", 0x41))->Email(), shared);
  // Cached frank, bound to his address, is not taken for alice's.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(Load(LoadUserArg(UserID("frank"), NormalizedJxmailAddress("alice@example.com"),
                                  KeyFindOptions())
                          .SetStaleOK(true)),
                 CannotLoadUserException)
        << attempt;
  }
  const LoadUserArg erin = put_owner("erin", 0x42);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(Load(erin), ClientException) << attempt;
  }

  // The server withholds the seed alice's device holds and never had one
  // for the intruder's generation: the service's loader finds the own key
  // missing and reloads alice from scratch, which keeps the seed that only
  // the stored record held.
  // The intruder's generation has no seed anywhere: the held ones are read
  // off the state, not through the accessible keys.
  const auto seeded = [](const user_sigchain::State& state) {
    std::vector<uint32_t> generations;
    for (const auto& [generation, secret] : state.GetState().puk_secrets()) {
      if (secret.has_seed()) generations.push_back(generation);
    }
    return generations;
  };
  ASSERT_THAT(seeded(*alice_.LoadOwn()->CloneState()), ElementsAre(1u));
  store_.EditAnswers([&](const std::string& uid, raradiver::v1::GetSigchainResponse& response) {
    if (uid == kAlice) response.clear_puk_seeds();
  });
  GlobalContext& gctx = alice_.user().gctx;
  ReloadingUserLoader service_loader(&gctx, std::make_unique<UserLoader>(&gctx, 200));
  EXPECT_THAT(seeded(*service_loader.LoadUser(alice_.ctx(), Latest(kAlice))->CloneState()),
              ElementsAre(1u));
  EXPECT_THAT(LoggedMessages(alice_.user().logger, "ReloadingUserLoader", "LoadUser"),
              ::testing::Contains("Reloading the user from scratch..."));
  user_sigchain::State stored(raradiver::v1::UserID(), true);
  ASSERT_TRUE(SigchainStorage(&gctx).FetchUser(alice_.ctx(), UserID(kAlice), &stored));
  EXPECT_THAT(seeded(stored), ElementsAre(1u));
  store_.EditAnswers({});
}

}  // namespace
}  // namespace jexobase::testing
