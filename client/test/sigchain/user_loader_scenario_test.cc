// One user on three devices, each its own run of the library on its own
// database file, against one key server that keeps what they post: the
// loads of the own user from the root to this device's revocation, with
// what each load leaves in the inbox, tells the host and posts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/identity_changes.h"
#include "runtime/db_test_support.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user.h"
#include "support/device_process.h"
#include "support/fake_chain_storage.h"
#include "support/fake_key_server.h"
#include "support/forged_user_chain.h"
#include "support/logged_messages.h"
#include "support/recording_inbox_handler.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using testing::DeviceProcess;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;
using Item = client::SigchainInboxItem;

const std::string kUid = "alice";

std::vector<std::string> ActiveDeviceNames(const User& user) {
  std::vector<std::string> names;
  for (const client::UserSigchainDeviceEntry& device : user.GetActiveDevices()) {
    names.push_back(device.name().name());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class UserLoaderScenarioTest : public ::testing::Test {
 protected:
  UserLoaderScenarioTest() {
    store_.SetServeSwitches({false, false, 0, /*serve_posted_boxes=*/true});
    b_.inbox().RegisterHandler(b_.ctx(), &b_handler_);
  }

  // A revocation of `device` as the key server writes it on the chain's
  // tail: unsigned and without a new per-user key.
  void ServerRevokes(const JBDeviceID& device) {
    testing::UserChainForger forger(kUid);
    for (const testing::StoredLink& stored : store_.Chain(ChainType::USER, kUid)) {
      forger.forge().Accept({stored.link, stored.link.outer(), "", stored.link_hash});
    }
    testing::ForgeDevice revoked = testing::MakeForgeDevice(0x7e);
    revoked.id = device;
    store_.AppendLink(ChainType::USER, kUid, forger.Forge(forger.Revoke(nullptr, {&revoked})));
  }

  testing::FakeKeyServer server_;
  testing::FakeChainStorage& store_ = server_.StoreChains();
  TempDir a_dir_, b_dir_, c_dir_;
  // B's service, registered with B's inbox for the whole test.
  testing::CallLog b_calls_;
  testing::RecordingInboxHandler b_handler_{&b_calls_, sigchain_inbox::HandlerType::SERVICE};
  DeviceProcess a_{server_, testing::MakeDeviceIdentity(kUid, '\x01', a_dir_.str())};
  DeviceProcess b_{server_, testing::MakeDeviceIdentity(kUid, '\x02', b_dir_.str())};
  DeviceProcess c_{server_, testing::MakeDeviceIdentity(kUid, '\x03', c_dir_.str())};
};

TEST_F(UserLoaderScenarioTest, TheOwnUserFromItsRootToThisDevicesRevocation) {
  // A posts the root; B adds itself and A approves it.
  a_.PostRoot(store_, "laptop");
  b_.LoadOwn()->PostDeviceAdd(b_.ctx(), {"phone", DeviceType::PHONE}, {});
  a_.LoadOwn()->PostDeviceApprove(a_.ctx(), {});

  const std::shared_ptr<const User> approved = b_.LoadOwn();
  EXPECT_EQ(approved->GetSeqno(), 3u);
  EXPECT_THAT(ActiveDeviceNames(*approved), ElementsAre("laptop", "phone"));
  // The root's generation through the approval, its own add's through the
  // add.
  EXPECT_THAT(testing::SeededGenerations(*approved), ElementsAre(1u, 2u));
  EXPECT_THAT(b_.InboxItemSeqnos(), IsEmpty());

  // A third device adds itself: a review item, and the approval modal at
  // the host's next heartbeat.
  c_.LoadOwn()->PostDeviceAdd(c_.ctx(), {"tablet", DeviceType::TABLET}, {});
  const std::shared_ptr<const User> with_tablet = b_.LoadOwn();
  ASSERT_THAT(b_.InboxItemSeqnos(), ElementsAre(4u));
  EXPECT_EQ(b_.inbox().GetInbox(b_.ctx()).identity_change_inbox(0).item_type(), Item::REVIEWNEEDED);
  EXPECT_THAT(testing::SeededGenerations(*with_tablet), ElementsAre(1u, 2u, 3u));
  EXPECT_TRUE(b_.user().app.log().Calls("OnApprovalModal").empty());
  b_.Heartbeat();
  const auto modal = b_.user().app.log().Calls("OnApprovalModal");
  ASSERT_EQ(modal.size(), 1u);
  const IdentityChanges& changes = modal[0].As<IdentityChanges>();
  EXPECT_EQ(changes.seqno, 4u);
  EXPECT_EQ(changes.local_device_id, b_.device_id());
  ASSERT_EQ(changes.devices.size(), 3u);
  for (const BasicUserDeviceInfo& device : changes.devices) {
    EXPECT_EQ(device.unreviewed, device.name != "phone") << device.name;
  }
  EXPECT_EQ(server_.Chains().post_per_user_key_rotate.Received().size(), 0u);

  // Reviewed: B dismisses the item and A approves the tablet. Then the
  // server revokes the tablet and leaves the rotation away from its keys
  // owed: B's load posts it and answers with the new generation.
  b_.inbox().Dismiss(b_.ctx(), 4);
  a_.LoadOwn()->PostDeviceApprove(a_.ctx(), {});
  const uint32_t known = a_.LoadOwn()->GetLatestPUKPublicHalf(false)->Generation();
  ServerRevokes(c_.device_id());
  const std::shared_ptr<const User> rotated = b_.LoadOwn();
  ASSERT_EQ(server_.Chains().post_per_user_key_rotate.Received().size(), 1u);
  EXPECT_EQ(rotated->GetSeqno(), 7u);
  EXPECT_THAT(ActiveDeviceNames(*rotated), ElementsAre("laptop", "phone"));
  ASSERT_TRUE(rotated->GetLatestPUKWithSeed(false).has_value());
  EXPECT_EQ(rotated->GetLatestPUKWithSeed(false)->Generation().generation(), known + 1);
  EXPECT_FALSE(rotated->CloneState()->GetState().puk_rotation_needed());
  EXPECT_THAT(testing::LoggedMessages(b_.user().logger, "UserLoader", "LoadUser"),
              Contains("rotated PUK during initial loading, re-loading..."));
  b_.Heartbeat();
  EXPECT_EQ(b_.user().app.log().Calls("OnApprovalModal").size(), 1u);

  // A revokes B: B's next load only logs out.
  a_.LoadOwn()->PostDeviceRevoke(a_.ctx(), {b_.device_id()});
  const size_t told = b_calls_.All().size();
  const size_t posts = store_.Chain(ChainType::USER, kUid).size();
  EXPECT_EQ(b_.logouts(), 0);
  const std::shared_ptr<const User> revoked = b_.LoadOwn();
  EXPECT_EQ(revoked->GetSeqno(), 8u);
  EXPECT_EQ(b_.logouts(), 1);
  EXPECT_EQ(b_calls_.All().size(), told);
  EXPECT_EQ(store_.Chain(ChainType::USER, kUid).size(), posts);
  b_.Heartbeat();
  EXPECT_EQ(b_.user().app.log().Calls("OnApprovalModal").size(), 1u);
}

}  // namespace
}  // namespace jexobase
