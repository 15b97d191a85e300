// The review of the user's devices as the host asks for it, against the fake
// key server's chain store: what a review posts, when it is refused before
// anything is posted, how it fares when another device wrote first, and the
// devices that approving from a backup key would let in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "api/access_loss_warning.h"
#include "api/device_type.h"
#include "core/chain_type.h"
#include "core/context.h"
#include "devicekeys/device_key_provider.h"
#include "keymaterial/email/normal_email_details.h"
#include "runtime/global_context.h"
#include "service/review_with_escrow_action.h"
#include "service/service.h"
#include "service/service_run_async.h"
#include "service/service_tasks.h"
#include "sigchain/i_user_loader.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user.h"
#include "support/chain_device.h"
#include "support/fake_chain_storage.h"
#include "support/for_object.h"
#include "support/forged_side_chains.h"
#include "support/post_user_root.h"
#include "support/proto_user_id.h"
#include "support/service_test_host.h"
#include "support/unrooted_user.h"
#include "zududur/cpp/backup_key.h"

namespace jexobase {
namespace {

using testing::ChainDevice;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeChainStorage;
using testing::ForObject;
using testing::ForgedSideChains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RecordedCall;
using testing::ServiceTestHost;
using ::testing::StartsWith;
using user_sigchain::ShouldAllowRevoked;

const std::string kUID = ServiceTestHost::kUID;
const std::string kAdmin = "escrow-admin-bob";
const std::string kRevisitModal = "user has devices to review, and must revisit modal";
const std::string kRefusal = "post refused by the test";

// The signed-in service of a user whose e-mail chain the key server serves
// (every load of the own user verifies it). Every device is served the seed
// boxes posted for it, so that each holds the per-user keys it was given.
class ServiceReviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ServeUnrootedUser(store_, kUID);
    host_.RecordLines();
    ASSERT_TRUE(host_.InitAndSignIn());
  }

  // This device provisions itself: as the chain's root, or added after the
  // root that the user's phone posted.
  void provisionAsRoot() { provision(true); }
  void provisionUnderPhoneRoot() {
    testing::PostUserRoot(store_, phone().env().gctx(), phone().ctx(), "phone");
    provision(false);
  }
  void provision(bool root) {
    host_.pump().RunWhilePumping([&] {
      const auto provisioned = host_.impl().provisionCurrentDevice(host_.WorkerCtx(), root);
      ASSERT_TRUE(provisioned.is_result()) << provisioned.get_error().printf();
    });
  }

  // The user's phone (device id 0x02...), rooting the chain or added to it.
  ChainDevice& phone() {
    if (!phone_) phone_ = std::make_unique<ChainDevice>(host_.server(), kUID, 0x02);
    return *phone_;
  }
  // Another device of the user that adds itself to the chain.
  ChainDevice& addDevice(std::uint8_t id_byte) {
    ChainDevice& device =
        *devices_.emplace_back(std::make_unique<ChainDevice>(host_.server(), kUID, id_byte));
    device.Load()->PostDeviceAdd(device.ctx(),
                                 {"tablet-" + std::to_string(id_byte), DeviceType::DESKTOP}, {});
    return device;
  }

  JBDeviceID ownId() { return host_.impl().GetJBDeviceID(); }
  std::uint64_t chainSeqno() const { return store_.Chain(ChainType::USER, kUID).size(); }
  std::uint64_t dismissedUpTo() {
    return host_.impl().GCtx()->GetSigchainInbox()->GetMaxSeqnoDismissed(host_.WorkerCtx());
  }
  // The paths of the user-link posts that the key server accepted or refused.
  std::vector<std::string> postPaths() {
    std::vector<std::string> paths;
    for (const auto& [path, bytes] : host_.server().PostedLinks()) paths.push_back(path);
    return paths;
  }
  std::vector<std::string> postPathsSince(std::size_t before) {
    const std::vector<std::string> all = postPaths();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  // The host's review through the short form of the call, and its answer.
  RecordedCall review(std::uint64_t seqno, const std::vector<JBDeviceID>& to_revoke = {},
                      bool acknowledged = false) {
    const std::string id = "review-" + std::to_string(++requests_);
    host_.service().ReviewIdentityAndDevices(id, seqno, to_revoke, acknowledged);
    return answerTo("OnReviewIdentityAndDevices", id);
  }
  // The review body run by the operation frame with `admin` named as the
  // escrow admin in place of the service's own calculation.
  RecordedCall reviewWithEscrowAdmin(std::uint64_t seqno, std::shared_ptr<const User> admin) {
    const std::string id = "escrow-review-" + std::to_string(++requests_);
    Service& service = host_.impl();
    ReviewedIdentity reviewed;
    reviewed.seqno = seqno;
    // As the service's own call starts it: its work is the service's.
    ForObject(service.lifecycle(), [&] {
      service.runAsync<ReviewIdentityAndDevicesResult, OnReviewIdentityAndDevicesTask>(
          id, "ReviewIdentityAndDevices", [&service, id, reviewed, admin](const auto& ctx) {
            return operation_bodies::ReviewIdentityAndDevicesWith(
                service, ctx, "ReviewIdentityAndDevices", id, reviewed,
                [admin](const auto&, const auto&, ReviewedIdentity&) {
                  return ErrorOrResult<Service::EscrowAction, ErrorDesc>(
                      Service::EscrowAction{admin, {}});
                });
          });
    });
    return answerTo("OnReviewIdentityAndDevices", id);
  }
  RecordedCall devicesForBackupKey(const std::string& text) {
    const std::string id = "backup-" + std::to_string(++requests_);
    host_.service().GetDevicesToReviewForBackupKey(id, text);
    return answerTo("OnGetDevicesToReviewForBackupKey", id);
  }
  RecordedCall answerTo(const std::string& op, const std::string& id) {
    EXPECT_TRUE(host_.PumpUntil([&] {
      const auto last = host_.app().log().Last(op);
      return last && last->ids[0] == id;
    })) << op
        << " " << id;
    return *host_.app().log().Last(op);
  }

  // The chain as the user's phone loads it now.
  std::shared_ptr<const User> phoneView() { return phone().Load(); }
  static bool isRevoked(const User& user, const JBDeviceID& id) {
    const auto entry = user.FindDeviceEntryByID(id, ShouldAllowRevoked::kAllow);
    return entry && !entry->active();
  }

  ServiceTestHost host_;
  FakeChainStorage& store_ = host_.server().StoreChains();
  std::unique_ptr<ChainDevice> phone_;
  std::vector<std::unique_ptr<ChainDevice>> devices_;
  int requests_ = 0;
};

std::string textOf(const BackupKeyData& key) {
  return std::string(key.key_text.begin(), key.key_text.end());
}
raradiver::v1::DeviceID deviceIdMsg(const JBDeviceID& id) {
  raradiver::v1::DeviceID msg;
  msg.set_device_id(id);
  return msg;
}

void ExpectSuccess(const RecordedCall& answer) {
  EXPECT_FALSE(answer.error.has_value()) << answer.error->printf();
}
void ExpectError(const RecordedCall& answer, int code, const std::string& message) {
  ASSERT_TRUE(answer.error.has_value()) << answer.op << " succeeded";
  EXPECT_EQ(answer.error->get_error_code(), code);
  EXPECT_EQ(answer.error->get_error_msg(), message);
}

TEST_F(ServiceReviewTest, AReviewOfAnotherStateIsRefusedBeforeAnythingIsPosted) {
  provisionAsRoot();
  addDevice(0x03);
  ASSERT_EQ(chainSeqno(), 2u);
  const std::uint64_t dismissed = dismissedUpTo();
  const std::size_t posted = postPaths().size();

  ExpectError(review(1), 20005, "user sigchain has been updated since device review: 1 < 2");
  ExpectError(review(3), 20005, "provided seqno does not match most recent seqno");
  EXPECT_EQ(postPaths().size(), posted);
  EXPECT_EQ(dismissedUpTo(), dismissed);
  EXPECT_THAT(host_.Lines("Service", "ReviewIdentityAndDevices"),
              ElementsAre(HasSubstr("provided seqno: 1, expected seqno: 2"),
                          HasSubstr("provided seqno: 3, expected seqno: 2")));
}

TEST_F(ServiceReviewTest, WithNothingToDecideNoLinkIsPostedAndTheInboxIsDismissed) {
  provisionUnderPhoneRoot();
  phone().Load()->PostDeviceRename(phone().ctx(), "phone-2");
  ASSERT_EQ(chainSeqno(), 3u);
  const std::size_t posted = postPaths().size();

  ExpectSuccess(review(3));
  EXPECT_EQ(postPaths().size(), posted);
  EXPECT_EQ(dismissedUpTo(), 3u);
  EXPECT_THAT(host_.Lines("Service", "ReviewIdentityAndDevices"),
              ElementsAre(HasSubstr("No need to post DeviceApprove link")));
  EXPECT_THAT(host_.Lines("Service", "dismissSigchainInbox"),
              Contains(HasSubstr("Dismissing inbox seqno=3")));
}

TEST_F(ServiceReviewTest, RejectingDevicesWhileOthersAwaitReviewPostsOneApprovalThatRevokesThem) {
  provisionAsRoot();
  const JBDeviceID kept = addDevice(0x03).id();
  const JBDeviceID rejected = addDevice(0x04).id();
  const std::size_t posted = postPaths().size();

  ExpectSuccess(review(3, {rejected}));
  EXPECT_THAT(postPathsSince(posted), ElementsAre("device/approve"));
  EXPECT_EQ(chainSeqno(), 4u);
  EXPECT_EQ(dismissedUpTo(), 3u);
  const auto chain = devices_[0]->Load();
  EXPECT_TRUE(isRevoked(*chain, rejected));
  EXPECT_FALSE(isRevoked(*chain, kept));
  EXPECT_TRUE(chain->HasReviewed(deviceIdMsg(ownId()), deviceIdMsg(kept)));
}

TEST_F(ServiceReviewTest, RejectingADeviceWhenNothingAwaitsReviewPostsARevocation) {
  provisionAsRoot();
  const JBDeviceID tablet = addDevice(0x03).id();
  ExpectSuccess(review(2));
  ASSERT_EQ(chainSeqno(), 3u);
  const std::size_t posted = postPaths().size();

  ExpectSuccess(review(3, {tablet}));
  EXPECT_THAT(postPathsSince(posted), ElementsAre("device/revoke"));
  EXPECT_TRUE(isRevoked(*devices_[0]->Load(""), tablet));
  EXPECT_EQ(dismissedUpTo(), 3u);
}

TEST_F(ServiceReviewTest, AnAccessLossIsWarnedOfRefusedThenAcceptedWhenAcknowledgedAtThatSeqno) {
  // Revoking the root leaves only this later device, which cannot read what
  // the root's per-user key protects.
  provisionUnderPhoneRoot();
  ASSERT_EQ(chainSeqno(), 2u);
  const JBDeviceID root = phone().id();
  const std::size_t posted = postPaths().size();

  ExpectError(review(2, {root}), 20006,
              "internal error during ReviewIdentityAndDevices: checkAccessLoss: Revoking these "
              "devices would cause permanent data loss and requires acknowledgement.");
  const auto warning = host_.app().log().Last("OnAccessLossWarning");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->ids[0], "review-1");
  EXPECT_EQ(warning->As<AccessLossWarning>().seqno, 2u);
  const std::vector<std::string> ops = host_.app().log().Ops();
  EXPECT_LT(std::find(ops.begin(), ops.end(), "OnAccessLossWarning"),
            std::find(ops.begin(), ops.end(), "OnReviewIdentityAndDevices"));
  EXPECT_EQ(postPaths().size(), posted);

  ExpectSuccess(review(2, {root}, true));
  EXPECT_THAT(postPathsSince(posted), ElementsAre("device/revoke"));
  EXPECT_TRUE(isRevoked(*phoneView(), root));
  EXPECT_EQ(host_.app().log().Count("OnAccessLossWarning"), 1u);
}

TEST_F(ServiceReviewTest, AReviewOnADeviceTheChainHasRevokedIsRefused) {
  provisionUnderPhoneRoot();
  phone().Load()->PostDeviceApprove(phone().ctx(), {ownId()});
  ASSERT_EQ(chainSeqno(), 3u);
  const std::size_t posted = postPaths().size();

  ExpectError(review(3), 1, "current device is not provisioned");
  EXPECT_EQ(postPaths().size(), posted);
}

// The refusals with another API code reach the host as the key server's
// error, with its own code (2 for those worth retrying) and no prefix; the
// review does not retry.
TEST_F(ServiceReviewTest, AnApprovalRefusedWithAnotherAPICodeGivesThatErrorUnprefixed) {
  provisionAsRoot();
  addDevice(0x03);
  struct Case {
    int api_code;
    int code;
  };
  for (const Case& c : {Case{20, 1}, Case{35, 2}}) {
    SCOPED_TRACE(c.api_code);
    const std::uint64_t dismissed = dismissedUpTo();
    const std::size_t posted = postPaths().size();
    store_.RefusePosts(c.api_code, 1);
    ExpectError(review(2), c.code, kRefusal);
    EXPECT_THAT(postPathsSince(posted), ElementsAre("device/approve"));
    EXPECT_EQ(chainSeqno(), 2u);
    EXPECT_EQ(dismissedUpTo(), dismissed);
  }
}

TEST_F(ServiceReviewTest, AnApprovalLostToAChainThatStillNeedsReviewAsksForTheModalAgain) {
  provisionAsRoot();
  addDevice(0x03);
  const std::uint64_t dismissed = dismissedUpTo();
  const std::size_t posted = postPaths().size();
  store_.RefusePosts(FakeChainStorage::kNotNextLinkCode, 1);

  ExpectError(review(2), 20005, kRevisitModal);
  EXPECT_THAT(postPathsSince(posted), ElementsAre("device/approve"));
  EXPECT_EQ(dismissedUpTo(), dismissed);
}

// A review whose approval loses the race to another device's: the review
// stands only when the other device's link did all that this one was to
// do, revocations included.
struct RaceCase {
  const char* name;
  bool other_revokes;
  bool review_revokes;
  bool succeeds;
};
void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class ServiceReviewRaceTest : public ServiceReviewTest,
                              public ::testing::WithParamInterface<RaceCase> {};

TEST_P(ServiceReviewRaceTest, TheReviewStandsOnlyWhenTheWinningLinkDidItsWork) {
  provisionAsRoot();
  ChainDevice& tablet = addDevice(0x03);
  ExpectSuccess(review(2));
  const JBDeviceID newcomer = addDevice(0x04).id();
  ASSERT_EQ(chainSeqno(), 4u);
  const std::uint64_t dismissed = dismissedUpTo();
  const std::vector<JBDeviceID> revoked_by_tablet =
      GetParam().other_revokes ? std::vector<JBDeviceID>{newcomer} : std::vector<JBDeviceID>{};
  const std::vector<JBDeviceID> rejected =
      GetParam().review_revokes ? std::vector<JBDeviceID>{newcomer} : std::vector<JBDeviceID>{};
  // The tablet approves as soon as the review has loaded the chain.
  const std::shared_ptr<const User> tablet_view = tablet.Load();
  host_.server().AfterAnswering(
      "sigchain", [&] { tablet_view->PostDeviceApprove(tablet.ctx(), revoked_by_tablet); });

  const RecordedCall answer = review(4, rejected);
  EXPECT_EQ(chainSeqno(), 5u);
  EXPECT_EQ(host_.server().Chains().post_device_approve.Received().size(), 3u);
  if (GetParam().succeeds) {
    ExpectSuccess(answer);
    EXPECT_EQ(dismissedUpTo(), 4u);
  } else {
    ExpectError(answer, 20005, kRevisitModal);
    EXPECT_EQ(dismissedUpTo(), dismissed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ServiceReviewRaceTest,
    ::testing::Values(RaceCase{"OtherDeviceApprovedEverything", false, false, true},
                      RaceCase{"OtherDeviceRevokedTheRejectedDevice", true, true, true},
                      RaceCase{"OtherDeviceApprovedTheRejectedDevice", false, true, false}),
    [](const ::testing::TestParamInfo<RaceCase>& info) { return info.param.name; });

// The escrow admin as a device of this user's loads it: `stranded` revokes
// the admin's only device, so that the admin has no per-user key left.
class ServiceReviewEscrowTest : public ServiceReviewTest {
 protected:
  std::shared_ptr<const User> loadAdmin(bool stranded) {
    ChainDevice admin(host_.server(), kAdmin, 0x0A);
    User(&admin.env().gctx(), std::make_unique<user_sigchain::State>(testing::Uid(kAdmin), true))
        .PostRoot(admin.ctx(), {"admin-laptop", DeviceType::DESKTOP},
                  NormalEmailDetails(ForgedSideChains::kEmail, 1), std::nullopt);
    if (stranded) admin.Load()->PostDeviceRevoke(admin.ctx(), {admin.id()});
    return phone().Load(kAdmin);
  }
};

TEST_F(ServiceReviewEscrowTest, AnEscrowDeviceIsTheReviewsOnlyLinkAndIsDismissedWithIt) {
  provisionAsRoot();
  addDevice(0x03);
  const std::shared_ptr<const User> admin = loadAdmin(false);
  const std::size_t posted = postPaths().size();

  ExpectSuccess(reviewWithEscrowAdmin(2, admin));
  EXPECT_THAT(postPathsSince(posted), ElementsAre("device/addAndApprove"));
  EXPECT_EQ(chainSeqno(), 3u);
  EXPECT_EQ(dismissedUpTo(), 3u);
  EXPECT_THAT(host_.Lines("Service", "ReviewIdentityAndDevices"),
              ElementsAre(HasSubstr("Posting escrow device")));
}

TEST_F(ServiceReviewEscrowTest, AnEscrowAdminWithoutAPerUserKeyFailsTheReviewBeforeAnyPost) {
  provisionAsRoot();
  addDevice(0x03);
  const std::shared_ptr<const User> admin = loadAdmin(true);
  ASSERT_TRUE(admin->isStranded());
  const std::uint64_t dismissed = dismissedUpTo();
  const std::size_t posted = postPaths().size();

  ExpectError(reviewWithEscrowAdmin(2, admin), 1, "escrow admin has no per-user key");
  EXPECT_EQ(postPaths().size(), posted);
  EXPECT_EQ(dismissedUpTo(), dismissed);
}

// The backup-key list is refused while this device has to review: the host
// hears of the changed identity just before the answer. Once reviewed, the
// text itself is looked at.
TEST_F(ServiceReviewTest, ABackupKeyListWaitsForThisDevicesReview) {
  provisionAsRoot();
  ChainDevice& tablet = addDevice(0x03);
  ExpectSuccess(review(2));
  addDevice(0x04);
  const std::string kReviewFirst = "Review all devices before approving from backup key!";
  // Unstable: a device joined that nobody of this device's class approved.
  ExpectError(devicesForBackupKey("J"), 20001, kReviewFirst);
  // Stable once the tablet approved it, but the inbox still shows it.
  tablet.Load()->PostDeviceApprove(tablet.ctx(), {});
  ExpectError(devicesForBackupKey("J"), 20001, kReviewFirst);
  ExpectSuccess(review(5));
  ExpectError(devicesForBackupKey("J"), 20002,
              "internal error during GetDevicesToReviewForBackupKey: Parse: Backup key has bad "
              "length");

  std::vector<std::string> ops = host_.app().log().Ops();
  std::erase(ops, "OnJexobaseLog");
  std::vector<std::size_t> answers;
  for (std::size_t i = 1; i < ops.size(); ++i) {
    if (ops[i] == "OnGetDevicesToReviewForBackupKey") answers.push_back(i);
  }
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(ops[answers[0] - 1], "OnIdentityOrDeviceChanged");
  EXPECT_EQ(ops[answers[1] - 1], "OnIdentityOrDeviceChanged");
}

TEST_F(ServiceReviewTest, ABackupKeyListNeedsAKeyOfThisUsersChain) {
  provisionAsRoot();
  ExpectError(devicesForBackupKey("J"), 20002,
              "internal error during GetDevicesToReviewForBackupKey: Parse: Backup key has bad "
              "length");
  const BackupKeyData stranger =
      BackupKeyData::KeyGen(ServiceTestHost::kUID, phone().Load()->GetCloudID());
  const RecordedCall answer = devicesForBackupKey(textOf(stranger));
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_EQ(answer.error->get_error_code(), 20011);
  EXPECT_THAT(answer.error->get_error_msg(),
              StartsWith("internal error during GetDevicesToReviewForBackupKey: "
                         "find_device_by_signing_kid: device not found with kid: "));
}

TEST_F(ServiceReviewTest, ABackupKeyListsTheDevicesItHasNotReviewed) {
  testing::PostUserRoot(store_, phone().env().gctx(), phone().ctx(), "phone");
  const BackupKeyData backup =
      BackupKeyData::KeyGen(ServiceTestHost::kUID, phone().Load()->GetCloudID());
  phone().Load()->PostBackupKey(phone().ctx(), GenerateJBDeviceID(),
                                DeviceKey(backup.signing_pair, backup.encryption_pair),
                                backup.device_name, {});
  provision(false);
  ASSERT_EQ(chainSeqno(), 3u);

  const RecordedCall answer = devicesForBackupKey(textOf(backup));
  ASSERT_FALSE(answer.error.has_value()) << answer.error->printf();
  const auto& listed = answer.As<DevicesToReviewForBackupKey>();
  // The seqno the host echoes to ApproveFromBackupKey.
  EXPECT_EQ(listed.seqno, 3u);
  ASSERT_EQ(listed.devices.size(), 1u);
  EXPECT_EQ(listed.devices[0].device_id, ownId());
  EXPECT_EQ(listed.devices[0].name, ServiceTestHost::kDeviceName);
}

}  // namespace
}  // namespace jexobase
