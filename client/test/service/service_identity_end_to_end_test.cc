// The life of one user's devices as their hosts drive them through IService
// alone: device A roots the chain, device B joins and A approves it, A
// revokes B, A rotates its keys, makes a backup key and turns lockdown on,
// and a new device C lets itself in with that backup key. Every device is a
// service of its own on A's fake key server, with a peer instance of the
// same user on its host's pipe. Each test runs the story up to its step.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/device_type.h"
#include "api/devices_to_review_for_backup_key.h"
#include "api/ensure_device_is_provisioned_result.h"
#include "api/generate_backup_key_result.h"
#include "api/identity_and_devices.h"
#include "client/rpc_requests.pb.h"
#include "core/chain_type.h"
#include "core/context.h"
#include "core/link_type.h"
#include "core/proto_bytes.h"
#include "devicekeys/device_key_provider.h"
#include "ipc/rpc_type.h"
#include "service/own_user.h"
#include "service/service.h"
#include "sigchain/user.h"
#include "support/fake_chain_storage.h"
#include "support/forged_side_chains.h"
#include "support/logged_secrets.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"

namespace jexobase {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using testing::FakeChainStorage;
using ::testing::Field;
using ::testing::IsEmpty;
using testing::RecordedCall;
using testing::ServiceTestHost;
using Provisioned = EnsureDeviceIsProvisionedResult::Result;
using KeyUpdate = client::UpdateDeviceKeyRPCRequest;
using Logout = client::OnLogoutAndDeprovisionRPCRequest;

const std::string kUID = ServiceTestHost::kUID;
// Each host knows its peer instance under this id.
constexpr std::uint64_t kPeer = 7;

// One device of the user: a signed-in service with its host, the host's
// pipe to the library instances of its other processes, and one such
// instance of the same user, which the service knows once it has asked for
// the device key.
struct Device {
  ServiceTestHost host;
  testing::ServicePeerPipe pipe{host};
  testing::PeerInstance& peer = pipe.AddPeer(kPeer, kUID, "hw-peer");

  // This device's id, kept from its sign-in: a device that has been logged
  // out no longer tells it.
  JBDeviceID id;
  DeviceKeyProvider& provider() { return *host.impl().GetDeviceKeyProvider(); }

  // Starts an operation with `start` and beats every host of this device
  // until the service has answered it once more through `callback`.
  RecordedCall Answer(const std::string& callback, const std::function<void()>& start) {
    return host.Answer(callback, start,
                       [this](const std::function<bool()>& done) { return pipe.PumpUntil(done); });
  }
  IdentityAndDevices Listing() {
    const RecordedCall answer =
        Answer("OnGetIdentityAndDevices", [&] { host.service().GetIdentityAndDevices("list"); });
    EXPECT_FALSE(answer.error.has_value()) << answer.error->printf();
    return answer.error ? IdentityAndDevices() : answer.As<IdentityAndDevices>();
  }
  EnsureDeviceIsProvisionedResult Ensure() {
    const RecordedCall answer = Answer("OnEnsureDeviceIsProvisioned",
                                       [&] { host.service().EnsureDeviceIsProvisioned("ensure"); });
    EXPECT_FALSE(answer.error.has_value()) << answer.error->printf();
    return answer.error ? EnsureDeviceIsProvisionedResult()
                        : answer.As<EnsureDeviceIsProvisionedResult>();
  }

  // The chain as this device sees it now; for checks only.
  std::shared_ptr<const User> Chain() {
    std::shared_ptr<const User> user;
    host.pump().RunWhilePumping(
        [&] { user = LoadLatestOwnUser(host.WorkerCtx(), *host.impl().GCtx()); });
    return user;
  }
  template <RpcType Type, typename Request>
  std::vector<Request> ToPeer() const {
    return pipe.RequestsTo<Type, Request>(kPeer);
  }
};

void ExpectSuccess(const RecordedCall& answer) {
  EXPECT_FALSE(answer.error.has_value()) << answer.op << ": " << answer.error->printf();
}

class ServiceIdentityEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testing::ForgedSideChains sides = testing::MakeForgedSideChains(kUID);
    store_.PutChain(ChainType::EMAIL, testing::ForgedSideChains::kEmail, sides.email);
    store_.AssignSideChains(kUID, {"", "", testing::ForgedSideChains::kEmail});
    store_.PutChain(ChainType::USER, kUID, {});
    // Each device is served the seed boxes sealed to it, so that it holds
    // the per-user keys it was given.
    servePostedBoxes(true);
    ASSERT_NO_FATAL_FAILURE(signIn(a_));
  }

  void servePostedBoxes(bool serve) {
    FakeChainStorage::ServeSwitches switches;
    switches.serve_posted_boxes = serve;
    store_.SetServeSwitches(switches);
  }
  // A device of the user signs in on A's key server; its peer instance
  // then asks it for the device key, which makes the peer known to it.
  void signIn(Device& device) {
    if (&device != &a_) device.host.UseKeyServerOf(a_.host);
    device.host.RecordLines();
    ASSERT_TRUE(device.host.InitAndSignIn());
    device.id = device.host.impl().GetJBDeviceID();
    ASSERT_FALSE(device.id.empty());
    device.peer.SignIn(device.host.server().Address(), ServiceTestHost::kAccessToken);
  }
  // A new device of the user, signed in; into `slot`.
  void signInNew(std::unique_ptr<Device>& slot) {
    slot = std::make_unique<Device>();
    ASSERT_NO_FATAL_FAILURE(signIn(*slot));
  }

  // The story, one step at a time; each step asserts only what the next
  // ones rely on.
  void aProvisionsTheFirstDevice() {
    ExpectSuccess(a_.Answer("OnProvisionFirstDevice",
                            [&] { a_.host.service().ProvisionFirstDevice("first"); }));
    ASSERT_TRUE(
        a_.pipe.PumpUntil([&] { return a_.host.app().log().Count("NotifyNeedBackupKey") > 0; }));
  }
  void bJoinsAndAApprovesIt() {
    ASSERT_NO_FATAL_FAILURE(signInNew(b_));
    ASSERT_EQ(b_->Ensure().result, Provisioned::JUST_PROVISIONED);
    const std::uint64_t seqno = a_.Listing().seqno;
    ASSERT_EQ(seqno, 2u);
    ExpectSuccess(a_.Answer("OnReviewIdentityAndDevices", [&] {
      a_.host.service().ReviewIdentityAndDevices("review", seqno, {}, false);
    }));
  }
  void aRevokesB() {
    ExpectSuccess(
        a_.Answer("OnRevokeDevice", [&] { a_.host.service().RevokeDevice("revoke", {b_->id}); }));
    b_->host.service().GetIdentityAndDevices("after-revoke");
    ASSERT_TRUE(b_->pipe.PumpUntil([&] {
      return b_->host.app().log().Count("OnLogoutAndDeprovision") > 0 &&
             !b_->ToPeer<RpcType::OnLogoutAndDeprovision, Logout>().empty();
    }));
  }
  void aRotatesItsKeys() {
    ASSERT_NO_FATAL_FAILURE(aRotatesItsPUK());
    ASSERT_NO_FATAL_FAILURE(aRotatesItsDeviceKey());
  }
  void aRotatesItsPUK() {
    ExpectSuccess(a_.Answer("OnRotatePUK", [&] { a_.host.service().RotatePUK("puk"); }));
  }
  // Also waits for the new key's update to leave for A's peer.
  void aRotatesItsDeviceKey() {
    const std::size_t updates = a_.ToPeer<RpcType::UpdateDeviceKey, KeyUpdate>().size();
    ExpectSuccess(
        a_.Answer("OnRotateDeviceKey", [&] { a_.host.service().RotateDeviceKey("device-key"); }));
    ASSERT_TRUE(a_.pipe.PumpUntil(
        [&] { return a_.ToPeer<RpcType::UpdateDeviceKey, KeyUpdate>().size() > updates; }));
  }
  void aMakesABackupKeyAndLocksDown() {
    const RecordedCall generated =
        a_.Answer("OnGenerateBackupKeyEx", [&] { a_.host.service().GenerateBackupKey("backup"); });
    ASSERT_FALSE(generated.error.has_value()) << generated.error->printf();
    backup_ = generated.As<GenerateBackupKeyResult>();
    ExpectSuccess(
        a_.Answer("OnSetLockdownMode", [&] { a_.host.service().SetLockdownMode("lock", true); }));
  }
  enum class Step { kFirstDevice, kSecondDevice, kRevocation, kRotations, kBackupKey };
  // Runs the story's steps up to and including `last`.
  void theStoryUpTo(Step last) {
    const std::vector<std::pair<Step, void (ServiceIdentityEndToEndTest::*)()>> steps = {
        {Step::kFirstDevice, &ServiceIdentityEndToEndTest::aProvisionsTheFirstDevice},
        {Step::kSecondDevice, &ServiceIdentityEndToEndTest::bJoinsAndAApprovesIt},
        {Step::kRevocation, &ServiceIdentityEndToEndTest::aRevokesB},
        {Step::kRotations, &ServiceIdentityEndToEndTest::aRotatesItsKeys},
        {Step::kBackupKey, &ServiceIdentityEndToEndTest::aMakesABackupKeyAndLocksDown},
    };
    for (const auto& [step, run] : steps) {
      ASSERT_NO_FATAL_FAILURE((this->*run)());
      if (step == last) return;
    }
  }

  std::vector<testing::StoredLink> chain() { return store_.Chain(ChainType::USER, kUID); }
  LinkType lastLinkType() { return linkTypesSince(chain().size() - 1).at(0); }
  // The types of the user's links after the first `count`.
  std::vector<LinkType> linkTypesSince(std::size_t count) {
    std::vector<LinkType> types;
    const std::vector<testing::StoredLink> links = chain();
    for (std::size_t i = count; i < links.size(); ++i) {
      types.push_back(static_cast<LinkType>(links[i].link.outer().type().enum_value()));
    }
    return types;
  }
  // Every line any instance of any device logged, the hosts' included.
  std::string allLogs() {
    std::string logs;
    for (Device* device : {&a_, b_.get(), c_.get()}) {
      if (!device) continue;
      logs += testing::JoinedLines({&device->host.lines(), &device->peer.user.logger});
      for (const auto& line : device->host.app().Logs()) logs += line.line + "\n";
    }
    return logs;
  }

  Device a_;
  FakeChainStorage& store_ = a_.host.server().StoreChains();
  std::unique_ptr<Device> b_;
  std::unique_ptr<Device> c_;
  GenerateBackupKeyResult backup_;
};

TEST_F(ServiceIdentityEndToEndTest, TheFirstDeviceRootsTheChainAndIsAskedForABackupKey) {
  ASSERT_NO_FATAL_FAILURE(theStoryUpTo(Step::kFirstDevice));

  std::vector<std::string> ops = a_.host.app().log().Ops();
  std::erase_if(ops, [](const std::string& op) {
    return op != "OnProvisionFirstDevice" && op != "NotifyNeedBackupKey";
  });
  EXPECT_THAT(ops, ElementsAre("OnProvisionFirstDevice", "NotifyNeedBackupKey"));
  EXPECT_EQ(chain().size(), 1u);

  const IdentityAndDevices listing = a_.Listing();
  EXPECT_EQ(listing.seqno, 1u);
  EXPECT_TRUE(listing.has_current_device);
  EXPECT_EQ(listing.current_device.device_id, a_.id);
  EXPECT_EQ(listing.current_device_name, ServiceTestHost::kDeviceName);
  EXPECT_THAT(listing.devices, IsEmpty());
  EXPECT_FALSE(listing.has_backup_key);
  EXPECT_FALSE(listing.lockdown_enabled);
}

TEST_F(ServiceIdentityEndToEndTest, ASecondDeviceJoinsAndTheFirstDevicesReviewApprovesIt) {
  ASSERT_NO_FATAL_FAILURE(theStoryUpTo(Step::kFirstDevice));
  ASSERT_NO_FATAL_FAILURE(signInNew(b_));

  const EnsureDeviceIsProvisionedResult joined = b_->Ensure();
  EXPECT_EQ(joined.result, Provisioned::JUST_PROVISIONED);
  ASSERT_TRUE(joined.identity_and_devices_loaded);
  EXPECT_TRUE(joined.identity_and_devices.has_current_device);
  EXPECT_THAT(joined.identity_and_devices.devices,
              ElementsAre(Field(&BasicUserDeviceInfo::device_id, a_.id)));
  // B cannot read what A's first per-user key protects until A approves it.
  EXPECT_FALSE(b_->Chain()->GetPUKWithSeed(1).has_value());

  const IdentityAndDevices shown = a_.Listing();
  ASSERT_EQ(shown.seqno, 2u);
  EXPECT_THAT(shown.devices, ElementsAre(AllOf(Field(&BasicUserDeviceInfo::device_id, b_->id),
                                               Field(&BasicUserDeviceInfo::unreviewed, true))));
  const std::size_t posted = a_.host.server().PostedLinks().size();
  ExpectSuccess(a_.Answer("OnReviewIdentityAndDevices", [&] {
    a_.host.service().ReviewIdentityAndDevices("review", shown.seqno, {}, false);
  }));

  // One approval link, after which A has nothing left to review and B holds
  // A's per-user key.
  ASSERT_EQ(a_.host.server().PostedLinks().size(), posted + 1);
  EXPECT_EQ(a_.host.server().PostedLinks().back().first, "device/approve");
  EXPECT_EQ(lastLinkType(), LinkType::USER_DEVICE_APPROVE);
  EXPECT_THAT(a_.Listing().devices,
              ElementsAre(AllOf(Field(&BasicUserDeviceInfo::device_id, b_->id),
                                Field(&BasicUserDeviceInfo::unreviewed, false))));
  const std::shared_ptr<const User> bs_view = b_->Chain();
  EXPECT_TRUE(bs_view->GetPUKWithSeed(1).has_value());
  EXPECT_EQ(bs_view->GetApprovalClassCount(), 1u);
}

TEST_F(ServiceIdentityEndToEndTest, ARevokedDeviceIsLoggedOutByItsNextLoad) {
  ASSERT_NO_FATAL_FAILURE(theStoryUpTo(Step::kSecondDevice));
  const std::size_t links = chain().size();

  ExpectSuccess(
      a_.Answer("OnRevokeDevice", [&] { a_.host.service().RevokeDevice("revoke", {b_->id}); }));
  EXPECT_EQ(chain().size(), links + 1);
  // A holds every key B held: nothing to warn of.
  EXPECT_EQ(a_.host.app().log().Count("OnAccessLossWarning"), 0u);
  // Only B was revoked; A stays signed in.
  EXPECT_EQ(b_->host.app().log().Count("OnLogoutAndDeprovision"), 0u);
  EXPECT_TRUE(b_->provider().HasDeviceKey());

  // The listing's load is B's first since: it sees B revoked and logs B
  // out, and still lists what the chain holds.
  const RecordedCall listed = b_->Answer(
      "OnGetIdentityAndDevices", [&] { b_->host.service().GetIdentityAndDevices("after-revoke"); });
  ASSERT_FALSE(listed.error.has_value()) << listed.error->printf();
  EXPECT_FALSE(listed.As<IdentityAndDevices>().has_current_device);
  EXPECT_THAT(listed.As<IdentityAndDevices>().devices,
              ElementsAre(Field(&BasicUserDeviceInfo::device_id, a_.id),
                          AllOf(Field(&BasicUserDeviceInfo::device_id, b_->id),
                                Field(&BasicUserDeviceInfo::chain_flag, false))));
  ASSERT_TRUE(b_->pipe.PumpUntil([&] {
    return b_->host.app().log().Count("OnLogoutAndDeprovision") > 0 &&
           !b_->ToPeer<RpcType::OnLogoutAndDeprovision, Logout>().empty();
  }));
  EXPECT_EQ(b_->host.app().log().Last("OnLogoutAndDeprovision")->As<UserID>(), kUID);
  const std::vector<Logout> notices = b_->ToPeer<RpcType::OnLogoutAndDeprovision, Logout>();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].uid(), kUID);
  EXPECT_FALSE(b_->provider().HasDeviceKey());

  EXPECT_EQ(a_.host.app().log().Count("OnLogoutAndDeprovision"), 0u);
  EXPECT_THAT((a_.ToPeer<RpcType::OnLogoutAndDeprovision, Logout>()), IsEmpty());
  const IdentityAndDevices listing = a_.Listing();
  EXPECT_TRUE(listing.has_current_device);
  ASSERT_EQ(listing.devices.size(), 1u);
  EXPECT_EQ(listing.devices[0].device_id, b_->id);
  EXPECT_FALSE(listing.devices[0].chain_flag);
}

TEST_F(ServiceIdentityEndToEndTest, RotatedKeysReachTheChainAndTheOwnPeerButNoLogLine) {
  ASSERT_NO_FATAL_FAILURE(theStoryUpTo(Step::kRevocation));
  const std::uint32_t generation = a_.Chain()->GetLatestPUKPublicHalf(false)->Generation();
  const DeviceKey old_key = a_.provider().GetDeviceKey();

  const std::size_t updates = a_.ToPeer<RpcType::UpdateDeviceKey, KeyUpdate>().size();

  ASSERT_NO_FATAL_FAILURE(aRotatesItsPUK());
  EXPECT_EQ(lastLinkType(), LinkType::USER_PER_USER_KEY_ROTATE);
  EXPECT_EQ(a_.Chain()->GetLatestPUKWithSeed(false)->Generation().generation(), generation + 1);

  ASSERT_NO_FATAL_FAILURE(aRotatesItsDeviceKey());
  EXPECT_EQ(lastLinkType(), LinkType::USER_DEVICE_ROTATE);
  const DeviceKey new_key = a_.provider().GetDeviceKey();
  ASSERT_NE(new_key.PublicSigningKey(), old_key.PublicSigningKey());
  EXPECT_EQ(a_.Chain()->GetDeviceSigningKey(a_.id), new_key.PublicSigningKey());

  // Once more, so that a second update would have left too.
  a_.pipe.Heartbeat();
  const std::vector<KeyUpdate> sent = a_.ToPeer<RpcType::UpdateDeviceKey, KeyUpdate>();
  ASSERT_EQ(sent.size(), updates + 1);
  EXPECT_EQ(sent.back().uid(), kUID);
  EXPECT_EQ(sent.back().device_key(), bytesToProtoBytes(new_key.Serialize()));

  const std::string logs = allLogs();
  for (const DeviceKey& key : {old_key, new_key}) {
    for (const std::string& secret : testing::DeviceKeySecrets(key)) {
      testing::ExpectNotLogged(logs, secret);
    }
  }
}

TEST_F(ServiceIdentityEndToEndTest, ABackupKeyLetsLockdownGoOn) {
  ASSERT_NO_FATAL_FAILURE(theStoryUpTo(Step::kRotations));

  const std::size_t links = chain().size();

  ASSERT_NO_FATAL_FAILURE(aMakesABackupKeyAndLocksDown());
  EXPECT_THAT(linkTypesSince(links),
              ElementsAre(LinkType::USER_DEVICE_ADD_AND_APPROVE, LinkType::USER_SET_LOCKDOWN));
  ASSERT_EQ(backup_.backup_key.size(), 39u);
  EXPECT_EQ(backup_.backup_key[0], 'J');
  EXPECT_EQ(backup_.device.type, DeviceType::BACKUP_KEY);
  EXPECT_EQ(backup_.device.seqno, links + 1);

  const IdentityAndDevices listing = a_.Listing();
  EXPECT_TRUE(listing.lockdown_enabled);
  EXPECT_TRUE(listing.has_backup_key);
  EXPECT_THAT(listing.devices,
              ElementsAre(Field(&BasicUserDeviceInfo::device_id, b_->id),
                          AllOf(Field(&BasicUserDeviceInfo::device_id, backup_.device.device_id),
                                Field(&BasicUserDeviceInfo::unreviewed, false))));
  testing::ExpectNotLogged(allLogs(), backup_.backup_key);
}

TEST_F(ServiceIdentityEndToEndTest, ANewDeviceApprovesItselfWithTheBackupKey) {
  ASSERT_NO_FATAL_FAILURE(theStoryUpTo(Step::kBackupKey));
  ASSERT_NO_FATAL_FAILURE(signInNew(c_));
  ASSERT_EQ(c_->Ensure().result, Provisioned::JUST_PROVISIONED);
  const std::uint32_t generation = c_->Chain()->GetLatestPUKPublicHalf(false)->Generation();
  EXPECT_FALSE(c_->Chain()->GetPUKWithSeed(generation).has_value());

  const IdentityAndDevices listing = c_->Listing();
  EXPECT_EQ(listing.seqno, chain().size());
  EXPECT_TRUE(listing.lockdown_enabled);
  const RecordedCall shown = c_->Answer("OnGetDevicesToReviewForBackupKey", [&] {
    c_->host.service().GetDevicesToReviewForBackupKey("shown", backup_.backup_key);
  });
  ASSERT_FALSE(shown.error.has_value()) << shown.error->printf();
  const DevicesToReviewForBackupKey to_review = shown.As<DevicesToReviewForBackupKey>();
  EXPECT_THAT(to_review.devices, ElementsAre(Field(&BasicUserDeviceInfo::device_id, c_->id)));
  EXPECT_EQ(to_review.seqno, listing.seqno);

  // C's keys come only from the backup key's own boxes.
  servePostedBoxes(false);
  ExpectSuccess(c_->Answer("OnApproveFromBackupKey", [&] {
    c_->host.service().ApproveFromBackupKey("approve", backup_.backup_key, to_review.seqno);
  }));
  servePostedBoxes(true);

  EXPECT_EQ(chain().size(), listing.seqno + 1);
  EXPECT_EQ(lastLinkType(), LinkType::USER_DEVICE_APPROVE);
  const std::shared_ptr<const User> cs_view = c_->Chain();
  EXPECT_TRUE(cs_view->GetPUKWithSeed(generation).has_value());
  EXPECT_EQ(cs_view->GetApprovalClassCount(), 1u);
  EXPECT_TRUE(cs_view->IsLockdownEnabled());
  // Nothing was revoked with it.
  EXPECT_TRUE(cs_view->FindDeviceEntryByID(a_.id, user_sigchain::ShouldAllowRevoked::kRefuse));
  testing::ExpectNotLogged(allLogs(), backup_.backup_key);
}

}  // namespace
}  // namespace jexobase
