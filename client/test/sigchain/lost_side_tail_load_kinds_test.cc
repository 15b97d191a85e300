// A device whose stored e-mail tail of alice's is lost (the record holds
// no tail) while her user chain's is kept, and a key server that answers
// with her e-mail chain one link past what the device verified, a link that
// releases the address her user chain claims. Whatever kind of load meets
// it, the answer is refused and stores nothing: the lost tail is rebuilt
// only from an answer every check of the load passed, and that tail is the
// floor from then on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/chain_type.h"
#include "core/exception_to_error_desc.h"
#include "core/hex.h"
#include "runtime/db_test_support.h"
#include "runtime/localstorage/sqlite_kv_store.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/reloading_user_loader.h"
#include "sigchain/user.h"
#include "sigchain/user_loader.h"
#include "sigchain/user_root.h"
#include "support/account_member.h"
#include "support/device_process.h"
#include "support/fake_chain_storage.h"
#include "support/fake_key_server.h"
#include "support/fake_web_service.h"
#include "support/forged_side_chains.h"
#include "support/testable_user_loader.h"

namespace jexobase {
namespace {

using testing::DeviceProcess;
using testing::FakeKeyServer;
using testing::ForgedSideChains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;
using Bytes = std::vector<uint8_t>;

const std::string kUid = "alice";
const std::string kEmail = ForgedSideChains::kEmail;
const std::string kTailKey =
    "tail_-" + std::to_string(static_cast<int>(ChainType::EMAIL)) + "-" + ForgedSideChains::kEmail;

// How the device meets alice's answer.
enum class Load {
  // Bob's device, from scratch.
  kFromScratch,
  // Bob's device, over the record it verified of her.
  kOverTheRecord,
  // Bob's reloading loader, from scratch after an answer it could not parse.
  kReloadAfterARefusedAnswer,
  // Bob's device, in a batch.
  kInABatch,
  // Alice's own laptop, from scratch.
  kOwnUser,
};

void PrintTo(Load load, std::ostream* os) {
  switch (load) {
    case Load::kFromScratch:
      *os << "FromScratch";
      return;
    case Load::kOverTheRecord:
      *os << "OverTheRecord";
      return;
    case Load::kReloadAfterARefusedAnswer:
      *os << "ReloadAfterARefusedAnswer";
      return;
    case Load::kInABatch:
      *os << "InABatch";
      return;
    case Load::kOwnUser:
      *os << "OwnUser";
      return;
  }
}

class LostSideTailLoadKindTest : public ::testing::TestWithParam<Load> {
 protected:
  LostSideTailLoadKindTest() {
    laptop_.PostRoot(store_, "laptop");
    store_.PutChain(ChainType::EMAIL, kEmail, sides_.email);
  }

  virtual DeviceProcess& Device() { return GetParam() == Load::kOwnUser ? laptop_ : bob_; }
  static LoadUserArg Latest() { return testing::AllChains(kUid).SetForceLatest(); }
  // The refusal of the device's load of alice, as the host is told it; empty
  // when she loads.
  std::string LoadAlice(Load load) {
    DeviceProcess& device = Device();
    GlobalContext* gctx = &device.user().gctx;
    try {
      switch (load) {
        case Load::kOverTheRecord:
          testing::TestableUserLoader(gctx).LoadUser(device.ctx(), Latest());
          return "";
        case Load::kReloadAfterARefusedAnswer: {
          server_.FailNextRequests("sigchain",
                                   testing::FakeHTTPAnswer::Status(200, std::string(1, '\0')), 1);
          ReloadingUserLoader(gctx, std::make_unique<testing::TestableUserLoader>(gctx))
              .LoadUser(device.ctx(), Latest());
          return "";
        }
        case Load::kInABatch: {
          testing::TestableUserLoader fresh(gctx);
          const auto results =
              fresh.LoadUserBatch(device.ctx(), {{UserID(kUid), Latest().SetFromScratch(true)}});
          const auto& result = results.at(UserID(kUid));
          return result.is_result() ? "" : result.get_error().printf();
        }
        case Load::kFromScratch:
        case Load::kOwnUser:
          break;
      }
      testing::TestableUserLoader(gctx).LoadUser(device.ctx(), Latest().SetFromScratch(true));
      return "";
    } catch (...) {
      return ExceptionToErrorDesc("load", std::current_exception()).printf();
    }
  }
  std::string LoadAlice() { return LoadAlice(GetParam()); }
  std::optional<Bytes> Row(const std::string& key) {
    localstorage::Permanent permanent{&Device().user().gctx};
    Bytes value;
    if (!permanent.Get(Device().ctx(), key, &value)) return std::nullopt;
    return value;
  }
  void Damage(const Bytes& bytes) {
    localstorage::Permanent{&Device().user().gctx}.Set(Device().ctx(), kTailKey, bytes);
  }
  void Serve(const std::vector<testing::ForgedLink>& email) {
    store_.PutChain(ChainType::EMAIL, kEmail, email);
  }

  FakeKeyServer server_;
  testing::FakeChainStorage& store_ = server_.StoreChains();
  const ForgedSideChains sides_ = testing::MakeForgedSideChains(kUid);
  TempDir laptop_dir_, bob_dir_;
  DeviceProcess laptop_{server_, testing::MakeDeviceIdentity(kUid, '\x01', laptop_dir_.str())};
  DeviceProcess bob_{server_, testing::MakeDeviceIdentity("bob", '\x03', bob_dir_.str())};
};

// Bob's own first root, over the tail his loads of alice left.
class LostSideTailProvisioningTest : public LostSideTailLoadKindTest {
 protected:
  DeviceProcess& Device() override { return bob_; }
};

TEST_P(LostSideTailLoadKindTest, ARefusedAnswerRebuildsNothingAndTheAcceptedOnesTailIsTheFloor) {
  ASSERT_EQ(LoadAlice(Load::kFromScratch), "");
  const Bytes damaged{};
  Damage(damaged);
  std::vector<testing::ForgedLink> released = sides_.email;
  released.push_back(testing::ForgeEmailRelease(sides_.email, true));
  const std::vector<testing::ForgedLink> cut{sides_.email.front()};

  Serve(released);
  for (int served = 1; served <= 2; ++served) {
    SCOPED_TRACE("released address served " + std::to_string(served) + " times");
    const std::string refusal = LoadAlice();
    EXPECT_NE(refusal, "");
    // The later check's refusal: the floor let the chain on to it.
    EXPECT_THAT(refusal, Not(HasSubstr("check_and_store_tail")));
    EXPECT_EQ(Row(kTailKey), damaged);
    EXPECT_EQ(Row(kTailKey + ".unreadable"), std::nullopt);
  }
  Serve(cut);
  EXPECT_THAT(LoadAlice(Load::kFromScratch), HasSubstr("Stored tail unknown for chain: EMAIL: "));
  EXPECT_EQ(Row(kTailKey), damaged);

  Serve(sides_.email);
  EXPECT_THAT(LoadAlice(), HasSubstr("; rebuilt from this answer"));
  EXPECT_EQ(Row(kTailKey + ".unreadable"), damaged);
  EXPECT_EQ(LoadAlice(), "");
  const std::string floor =
      "check_and_store_tail: Stored tail: " + hexEncodeUnchecked(sides_.email.back().link_hash) +
      " not found on current chain: EMAIL";
  Serve(cut);
  EXPECT_THAT(LoadAlice(Load::kFromScratch), HasSubstr(floor));
  Serve(released);
  EXPECT_NE(LoadAlice(), "");
  Serve(sides_.email);
  EXPECT_EQ(LoadAlice(), "");
}

// Bob's first root, committing to the e-mail chain whose tail his device
// lost past his record of alice: only a provisioning every check of which
// passed rebuilds that tail, and the root is posted at the next attempt.
// One refused later (an account chain whose membership chain does not name
// him) stores nothing.
TEST_F(LostSideTailProvisioningTest, ARefusedProvisioningRebuildsNothing) {
  ASSERT_EQ(LoadAlice(Load::kFromScratch), "");
  const Bytes damaged{};
  Damage(damaged);
  store_.PutChain(ChainType::USER, "bob", {});
  store_.AssignSideChains("bob", {"", "", kEmail});
  const auto provision = [&] {
    try {
      std::optional<UserRoot> root;
      UserLoader::ProvisionRoot(bob_.ctx(), &bob_.user().gctx,
                                {"bob's laptop", DeviceType::DESKTOP}, root);
      return std::string();
    } catch (...) {
      return ExceptionToErrorDesc("provision", std::current_exception()).printf();
    }
  };

  // An account chain whose membership chain does not name bob.
  store_.PutChain(ChainType::ACCOUNT, ForgedSideChains::kAccountId, sides_.account);
  store_.AssignSideChains("bob", {ForgedSideChains::kAccountId, "", kEmail});
  for (int served = 1; served <= 2; ++served) {
    SCOPED_TRACE("no membership served " + std::to_string(served) + " times");
    const std::string refusal = provision();
    EXPECT_NE(refusal, "");
    EXPECT_THAT(refusal, Not(HasSubstr("check_and_store_tail")));
    EXPECT_EQ(Row(kTailKey), damaged);
    EXPECT_EQ(Row(kTailKey + ".unreadable"), std::nullopt);
  }
  store_.AssignSideChains("bob", {"", "", kEmail});
  EXPECT_THAT(provision(), HasSubstr("; rebuilt from this answer"));
  EXPECT_EQ(Row(kTailKey + ".unreadable"), damaged);
  EXPECT_EQ(server_.Chains().post_user_root.Received().size(), 1u);  // alice's
  EXPECT_EQ(provision(), "");
  EXPECT_EQ(server_.Chains().post_user_root.Received().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(EachKind, LostSideTailLoadKindTest,
                         ::testing::Values(Load::kFromScratch, Load::kOverTheRecord,
                                           Load::kReloadAfterARefusedAnswer, Load::kInABatch,
                                           Load::kOwnUser),
                         [](const ::testing::TestParamInfo<Load>& info) {
                           std::ostringstream name;
                           PrintTo(info.param, &name);
                           return name.str();
                         });

}  // namespace
}  // namespace jexobase
