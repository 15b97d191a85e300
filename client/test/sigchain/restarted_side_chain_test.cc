// A key server that restarts a user's side chain from a new root over the
// tail this device stored: every load refuses it as a rollback until the
// host acknowledges that stored tail for that user and that chain. Then the
// next load takes the restarted chain, whose tail becomes the floor; nothing
// else gets through.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/chain_type.h"
#include "core/exception_to_error_desc.h"
#include "core/hex.h"
#include "runtime/db_test_support.h"
#include "sigchain/fetched_user_fixture.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/stored_tail_check.h"
#include "sigchain/user.h"
#include "support/account_member.h"
#include "support/device_process.h"
#include "support/fake_chain_storage.h"
#include "support/fake_key_server.h"
#include "support/forged_side_chains.h"

namespace jexobase {
namespace {

using ::testing::AllOf;
using testing::DeviceProcess;
using testing::FakeKeyServer;
using testing::ForgedSideChains;
using ::testing::HasSubstr;
using testing::TempDir;

const std::string kUid = "alice";
const std::string kEmail = ForgedSideChains::kEmail;

// Alice, rooted from her laptop with her e-mail chain, as Bob's device
// verified her; then the key server restarts her e-mail chain.
class RestartedSideChainTest : public ::testing::Test {
 protected:
  RestartedSideChainTest() {
    laptop_.PostRoot(store_, "laptop");
    EXPECT_EQ(LoadAlice().refusal, "");
    verified_tail_ = StoredTail(ChainType::EMAIL, kEmail);
    store_.PutChain(ChainType::EMAIL, kEmail, testing::ForgeEmailChain(kEmail, kUid, 1));
  }

  struct Outcome {
    std::shared_ptr<const User> user;
    std::string refusal;
  };
  // Bob's load of alice from scratch, as after a restart of his process.
  Outcome LoadAlice() {
    try {
      testing::TestableUserLoader fresh(&bob_.user().gctx);
      return {fresh.LoadUser(bob_.ctx(),
                             testing::AllChains(kUid).SetForceLatest().SetFromScratch(true)),
              ""};
    } catch (...) {
      return {nullptr, ExceptionToErrorDesc("load", std::current_exception()).printf()};
    }
  }
  // Bob's host acknowledges; the refusal's text, or "" when it took.
  std::string Acknowledge(const std::string& owner, const std::string& chain,
                          const std::string& tail) {
    try {
      acknowledge_restarted_chain(bob_.user().gctx, UserID(owner), chain, tail);
      return "";
    } catch (...) {
      return ExceptionToErrorDesc("acknowledge", std::current_exception()).printf();
    }
  }
  std::string StoredTail(ChainType type, const std::string& iden) {
    raradiver::v1::LinkHash hash;
    return storage().FetchTail(bob_.ctx(), type, iden, &hash) ? hexEncodeUnchecked(hash.hash())
                                                              : "";
  }
  std::string ServedTail(ChainType type, const std::string& iden) const {
    return hexEncodeUnchecked(store_.Chain(type, iden).back().link_hash);
  }
  SigchainStorage& storage() {
    if (!storage_) storage_.emplace(&bob_.user().gctx);
    return *storage_;
  }
  std::string RollbackOfTheEmailChain() const {
    return "check_and_store_tail: Stored tail: " + verified_tail_ +
           " not found on current chain: EMAIL; if the key server restarted the chain from a "
           "new root, acknowledge this stored tail for its user (AcknowledgeRestartedChain)";
  }

  FakeKeyServer server_;
  testing::FakeChainStorage& store_ = server_.StoreChains();
  TempDir laptop_dir_, bob_dir_;
  DeviceProcess laptop_{server_, testing::MakeDeviceIdentity(kUid, '\x01', laptop_dir_.str())};
  DeviceProcess bob_{server_, testing::MakeDeviceIdentity("bob", '\x03', bob_dir_.str())};
  std::optional<SigchainStorage> storage_;
  std::string verified_tail_;
};

TEST_F(RestartedSideChainTest, TheRefusalNamesTheChainAndHowToAcknowledgeAndHoldsWithoutIt) {
  ASSERT_FALSE(verified_tail_.empty());
  for (int load = 0; load < 2; ++load) {
    const Outcome refused = LoadAlice();
    EXPECT_EQ(refused.user, nullptr);
    EXPECT_THAT(refused.refusal, HasSubstr(RollbackOfTheEmailChain()));
  }
  EXPECT_EQ(StoredTail(ChainType::EMAIL, kEmail), verified_tail_);
}

TEST_F(RestartedSideChainTest, AfterTheAcknowledgementTheRestartedChainLoadsAndIsTheNewFloor) {
  EXPECT_EQ(Acknowledge(kUid, "EMAIL", verified_tail_), "");
  const Outcome taken = LoadAlice();
  ASSERT_NE(taken.user, nullptr) << taken.refusal;
  EXPECT_EQ(StoredTail(ChainType::EMAIL, kEmail), ServedTail(ChainType::EMAIL, kEmail));
  EXPECT_EQ(LoadAlice().refusal, "");

  // The acknowledgement was for that tail alone: the old chain served again,
  // or a second restart, is refused below the new floor.
  for (const std::uint8_t restarts : {0, 2}) {
    store_.PutChain(ChainType::EMAIL, kEmail, testing::ForgeEmailChain(kEmail, kUid, restarts));
    EXPECT_THAT(LoadAlice().refusal,
                HasSubstr("not found on current chain: EMAIL; if the key server restarted"));
  }
}

// What the host's acknowledgement must name: that user, that chain, that
// tail. A malformed one is refused at once; one for anything else is taken
// but lets nothing through, and the restart stays refused as before.
TEST_F(RestartedSideChainTest, AnAcknowledgementOfAnythingElseChangesNothing) {
  const std::string user_tail = ServedTail(ChainType::USER, kUid);
  const struct {
    const char* name;
    std::string owner;
    std::string chain;
    std::string tail;
    const char* refused_at_once;  // "" when the call takes it
  } cases[] = {
      {"NoUser", "", "EMAIL", verified_tail_, "no user named"},
      {"TheUserChain", kUid, "USER", user_tail, "USER is not a chain a key server restarts"},
      {"AnUnknownChain", kUid, "email", verified_tail_, "is not a chain a key server restarts"},
      {"ATailThatIsNotHex", kUid, "EMAIL", "zz" + verified_tail_, "is not hex"},
      {"AnOddLengthTail", kUid, "EMAIL", verified_tail_.substr(1), "is not hex"},
      {"NoTail", kUid, "EMAIL", "", "no stored tail named"},
      {"AnotherTail", kUid, "EMAIL", user_tail, ""},
      {"AnotherChain", kUid, "ACCOUNT", verified_tail_, ""},
      {"AnotherUser", "bob", "EMAIL", verified_tail_, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = Acknowledge(c.owner, c.chain, c.tail);
    if (*c.refused_at_once == '\0') {
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_THAT(answer, AllOf(HasSubstr(c.refused_at_once), HasSubstr("nothing acknowledged")));
    }
    EXPECT_THAT(LoadAlice().refusal, HasSubstr(RollbackOfTheEmailChain()));
    EXPECT_EQ(StoredTail(ChainType::EMAIL, kEmail), verified_tail_);
  }
}

// The acknowledgement lets through a chain from a new root, nothing below
// the floor of any other chain, and no answer of the e-mail chain that is
// no restart: the key server cannot turn it into a rollback.
TEST_F(RestartedSideChainTest, AnAcknowledgedRestartLetsNoRollbackThrough) {
  ASSERT_EQ(Acknowledge(kUid, "EMAIL", verified_tail_), "");
  const std::vector<testing::ForgedLink> restarted = testing::ForgeEmailChain(kEmail, kUid, 1);
  const struct {
    const char* name;
    std::function<void()> serve;
    const char* refusal;
  } cases[] = {
      {"TheUserChainForked", [&] { server_.DenyChain(kUid, FakeKeyServer::NoChain::kFork); },
       "not found on current chain: USER"},
      {"TheOldEmailChainCutShort",
       [&] {
         std::vector<testing::ForgedLink> cut = testing::ForgeEmailChain(kEmail, kUid);
         cut.pop_back();
         store_.PutChain(ChainType::EMAIL, kEmail, cut);
       },
       "not found on current chain: EMAIL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    EXPECT_THAT(LoadAlice().refusal, HasSubstr(c.refusal));
    EXPECT_EQ(StoredTail(ChainType::EMAIL, kEmail), verified_tail_);
    server_.DenyChain(kUid, std::nullopt);
    store_.PutChain(ChainType::EMAIL, kEmail, restarted);
  }
  EXPECT_EQ(LoadAlice().refusal, "");
}

// A shadow's context (a peer's loads in the service) holds a floor of its own
// beside its floor witness's, the service's: the host's acknowledgement in
// the service stands for this device in both, whichever loads first.
class RestartedSideChainShadowTest : public testing::FetchedUserTest,
                                     public ::testing::WithParamInterface<bool> {};

TEST_P(RestartedSideChainShadowTest, TheServicesAcknowledgementHoldsForAShadowsOwnFloor) {
  using C = ForgedSideChains;
  const testing::AccountMember member(C::kUid);
  const LoadUserArg all = testing::AllChains(C::kUid);
  Verify(all, member.Answer()).Rethrow();
  const std::unique_ptr<testing::WitnessedContext> shadow = NewWitnessedContext();
  VerifyIn(*shadow, all, member.Answer()).Rethrow();
  const std::string tail = hexEncodeUnchecked(member.sides.email.back().link_hash);

  raradiver::v1::GetSigchainResponse restarted = member.Answer();
  restarted.clear_email_chain();
  testing::AddLinks(restarted.mutable_email_chain(),
                    testing::ForgeEmailChain(C::kEmail, C::kUid, 1));
  const auto inTheShadow = [&] {
    return testing::RefusalOf([&] { VerifyIn(*shadow, all, restarted).Rethrow(); });
  };
  const auto inTheService = [&] {
    return testing::RefusalOf([&] { Verify(all, restarted).Rethrow(); });
  };
  EXPECT_THAT(inTheShadow(), HasSubstr("not found on current chain: EMAIL"));

  acknowledge_restarted_chain(gctx(), UserID(C::kUid), "EMAIL", tail);
  const bool service_first = GetParam();
  if (service_first) {
    EXPECT_EQ(inTheService(), "");
  }
  EXPECT_EQ(inTheShadow(), "");
  EXPECT_EQ(inTheService(), "");
  EXPECT_EQ(inTheShadow(), "");
  // The genuine chain the device verified first is now below both floors.
  EXPECT_THAT(testing::RefusalOf([&] { VerifyIn(*shadow, all, member.Answer()).Rethrow(); }),
              HasSubstr("not found on current chain: EMAIL"));
}

INSTANTIATE_TEST_SUITE_P(WhoeverLoadsFirst, RestartedSideChainShadowTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "TheServiceFirst" : "TheShadowFirst");
                         });

}  // namespace
}  // namespace jexobase
