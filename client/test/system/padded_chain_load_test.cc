// A key server that pads a user's chain with links it writes alone and has
// the user loaded: the load holds memory of the order of the chain it
// verifies, also when the chain is the device's own, whose links the inbox
// is shown only once the whole answer is accepted.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/db_test_support.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user.h"
#include "support/device_process.h"
#include "support/fake_chain_storage.h"
#include "support/fake_key_server.h"
#include "support/heap_peak.h"

namespace jexobase::testing {
namespace {

using testing_util::HeapPeak;

const std::string kAlice = "alice";
constexpr int kPadding = 300;

LoadUserArg Latest(const std::string& uid) { return LoadUserArg(UserID(uid)).SetForceLatest(); }

std::shared_ptr<const User> LoadOne(DeviceProcess& device, const std::string& uid) {
  return device.loader().LoadUser(device.ctx(), Latest(uid));
}

std::shared_ptr<const User> LoadInBatch(DeviceProcess& device, const std::string& uid) {
  const auto results = device.loader().LoadUserBatch(device.ctx(), {{UserID(uid), Latest(uid)}});
  const auto& result = results.at(UserID(uid));
  if (!result.is_result()) throw std::runtime_error(result.get_error().printf());
  return result.get_result();
}

class PaddedChainLoadTest : public ::testing::Test {
 protected:
  PaddedChainLoadTest() { store_.SetServeSwitches({false, false, 0, /*serve_posted_boxes=*/true}); }

  // A new device of alice's, rooting her chain anew: it holds nothing.
  DeviceProcess& Alice() {
    alice_.reset();
    alice_dir_ = std::make_unique<TempDir>();
    alice_ = std::make_unique<DeviceProcess>(server_,
                                             MakeDeviceIdentity(kAlice, '\x01', alice_dir_->str()));
    store_.PutChain(ChainType::USER, kAlice, {});
    alice_->PostRoot(store_, "laptop");
    return *alice_;
  }

  FakeKeyServer server_;
  FakeChainStorage& store_ = server_.StoreChains();
  TempDir bob_dir_;
  std::unique_ptr<TempDir> alice_dir_;
  std::unique_ptr<DeviceProcess> alice_;
  DeviceProcess bob_{server_, MakeDeviceIdentity("bob", '\x02', bob_dir_.str())};
};

TEST_F(PaddedChainLoadTest, AnOwnLoadHoldsNoMoreThanAnotherUsersLoadOfTheSameChain) {
  if (!HeapPeak::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  using Load = std::function<std::shared_ptr<const User>(DeviceProcess&, const std::string&)>;
  struct Case {
    std::string name;
    Load load;
    // Alice's device holds her root when the padding comes.
    bool on_top;
  };
  const std::vector<Case> cases = {
      {"from nothing", LoadOne, false},
      {"from nothing, in a batch", LoadInBatch, false},
      {"on top of the root", LoadOne, true},
  };
  bob_.PostRoot(store_, "phone");
  bob_.LoadOwn();
  Alice();
  store_.PadUserChain(kAlice, kPadding);
  const uint64_t tail = kPadding + 1;

  // Bob's device loads alice, whose chain is not its own.
  std::int64_t others = 0;
  {
    const HeapPeak peak;
    ASSERT_EQ(LoadOne(bob_, kAlice)->GetSeqno(), tail);
    others = peak.Bytes();
  }
  ASSERT_GT(others, 0);

  for (const Case& c : cases) {
    DeviceProcess& alice = Alice();
    if (c.on_top) {
      ASSERT_EQ(alice.LoadOwn()->GetSeqno(), 1u) << c.name;
    }
    store_.PadUserChain(kAlice, kPadding);
    std::int64_t own = 0;
    {
      const HeapPeak peak;
      ASSERT_EQ(c.load(alice, kAlice)->GetSeqno(), tail) << c.name;
      own = peak.Bytes();
    }
    EXPECT_LT(own, 2 * others) << c.name << ": own " << own << " bytes, another's " << others;
    // The inbox was still shown every link.
    EXPECT_EQ(alice.inbox().GetMaxSeqnoSeen(alice.ctx()), tail) << c.name;
  }
}

}  // namespace
}  // namespace jexobase::testing
