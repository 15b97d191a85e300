// A user's second device as the hosts of both devices drive them: B signs
// in and joins the chain, and is approved from A or, instead, lets itself in
// with A's backup key; A revokes B, whose later requests fail; A rotates its
// device key; and a third device, new to the user, verifies the whole chain
// from scratch.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/device_approved_info.h"
#include "api/devices_to_review_for_backup_key.h"
#include "core/link_type.h"
#include "system/identity_scenario.h"

namespace jexobase::testing {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;

class SecondDeviceScenarioTest : public IdentityScenario {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(SignInTheFirstDevice(*a_)); }

  // B signs in and joins the chain, unapproved.
  void bJoins() {
    ASSERT_TRUE(b_->SignIn());
    ASSERT_EQ(EnsureResult(*b_), Provisioned::JUST_PROVISIONED);
    b_id_ = b_->ServiceDeviceID();
    ASSERT_FALSE(b_id_.empty());
  }
  void aApprovesB() {
    const IdentityAndDevices shown = Listing(*a_);
    ASSERT_TRUE(shown.has_unreviewed_devices());
    ExpectSuccess(a_->Answer("OnReviewIdentityAndDevices", [&](IService& s) {
      s.ReviewIdentityAndDevices("review", shown.seqno, {}, false);
    }));
  }
  static bool approvalReached(SystemDevice& device) {
    return WaitUntil([&] { return device.service_app().log().Count("NotifyDeviceApproved") > 0; });
  }
  static RecordedCall RotatePUK(SystemDevice& device) {
    return device.Answer("OnRotatePUK", [](IService& s) { s.RotatePUK("puk"); });
  }
  LinkType lastLinkType() {
    return static_cast<LinkType>(
        store_.Chain(ChainType::USER, kUID).back().link.outer().type().enum_value());
  }

  std::unique_ptr<SystemDevice> a_ = NewDevice("hw-a", "laptop-a");
  std::unique_ptr<SystemDevice> b_ = NewDevice("hw-b", "phone-b");
  JBDeviceID b_id_;
};

TEST_F(SecondDeviceScenarioTest, ADeviceApprovedFromTheFirstIsToldSo) {
  ASSERT_NO_FATAL_FAILURE(bJoins());
  const JBDeviceID a_id = a_->ServiceDeviceID();
  EXPECT_THAT(Listing(*b_).devices, Contains(Field(&BasicUserDeviceInfo::device_id, a_id)));
  EXPECT_EQ(b_->service_app().log().Count("NotifyDeviceApproved"), 0u);

  ASSERT_NO_FATAL_FAILURE(aApprovesB());
  EXPECT_EQ(lastLinkType(), LinkType::USER_DEVICE_APPROVE);
  EXPECT_FALSE(Listing(*a_).has_unreviewed_devices());
  // B's next load finds the approval, and with it the per-user key boxed
  // to B.
  Listing(*b_);
  ASSERT_TRUE(approvalReached(*b_));
  EXPECT_FALSE(
      b_->service_app().log().Last("NotifyDeviceApproved")->As<DeviceApprovedInfo>().backup_key);
}

TEST_F(SecondDeviceScenarioTest, ADeviceLetsItselfInWithTheBackupKey) {
  ASSERT_NO_FATAL_FAILURE(bJoins());
  const IdentityAndDevices listing = Listing(*b_);
  const RecordedCall shown = b_->Answer("OnGetDevicesToReviewForBackupKey", [&](IService& s) {
    s.GetDevicesToReviewForBackupKey("shown", backup_.backup_key);
  });
  ASSERT_FALSE(shown.error.has_value()) << shown.error->printf();
  EXPECT_THAT(shown.As<DevicesToReviewForBackupKey>().devices,
              ElementsAre(Field(&BasicUserDeviceInfo::device_id, b_id_)));

  ExpectSuccess(b_->Answer("OnApproveFromBackupKey", [&](IService& s) {
    s.ApproveFromBackupKey("approve", backup_.backup_key, listing.seqno);
  }));
  EXPECT_EQ(ChainLength(), listing.seqno + 1);
  EXPECT_EQ(lastLinkType(), LinkType::USER_DEVICE_APPROVE);
  Listing(*b_);
  ASSERT_TRUE(approvalReached(*b_));
  EXPECT_TRUE(
      b_->service_app().log().Last("NotifyDeviceApproved")->As<DeviceApprovedInfo>().backup_key);
}

TEST_F(SecondDeviceScenarioTest, ARevokedDeviceIsLoggedOutAndTheRotatedChainVerifiesFromScratch) {
  ASSERT_NO_FATAL_FAILURE(bJoins());
  ASSERT_NO_FATAL_FAILURE(aApprovesB());
  const JBDeviceID a_id = a_->ServiceDeviceID();

  ExpectSuccess(
      a_->Answer("OnRevokeDevice", [&](IService& s) { s.RevokeDevice("revoke", {b_id_}); }));
  EXPECT_EQ(lastLinkType(), LinkType::USER_DEVICE_REVOKE);

  // B's next load of its user finds B revoked: its host is told to log the
  // user out, and B no longer counts itself a device of the chain.
  const IdentityAndDevices seen_by_b = Listing(*b_);
  EXPECT_FALSE(seen_by_b.has_current_device);
  ASSERT_TRUE(
      WaitUntil([&] { return b_->service_app().log().Count("OnLogoutAndDeprovision") > 0; }));
  EXPECT_EQ(b_->service_app().log().Last("OnLogoutAndDeprovision")->As<UserID>(), kUID);
  EXPECT_TRUE(b_->ServiceDeviceID().empty());
  // B forgot its device key: what it asks of the key server now carries no
  // device token, which the server refuses, and it has no device to
  // rotate. Nothing reaches the chain.
  const std::size_t links = ChainLength();
  for (const RecordedCall& refused : {
           RotatePUK(*b_),
           b_->Answer("OnRenameDevice", [](IService& s) { s.RenameDevice("rename", "phone-c"); }),
       }) {
    ASSERT_TRUE(refused.error.has_value()) << refused.op;
    EXPECT_EQ(refused.error->get_error_code(), 5001) << refused.op;
    EXPECT_THAT(refused.error->get_error_msg(), HasSubstr("http bad response code: 401"))
        << refused.op;
  }
  const RecordedCall rotation =
      b_->Answer("OnRotateDeviceKey", [](IService& s) { s.RotateDeviceKey("rotate"); });
  ASSERT_TRUE(rotation.error.has_value());
  EXPECT_EQ(rotation.error->get_error_code(), 1);
  EXPECT_THAT(rotation.error->get_error_msg(), HasSubstr("jb_device_id is empty"));
  EXPECT_EQ(ChainLength(), links);

  ExpectSuccess(
      a_->Answer("OnRotateDeviceKey", [](IService& s) { s.RotateDeviceKey("device-key"); }));
  EXPECT_EQ(lastLinkType(), LinkType::USER_DEVICE_ROTATE);
  // A's new key is the one the chain lists for it, and the one it comes
  // back with after a restart: from the secret store, with the database it
  // re-keyed, posting nothing.
  EXPECT_EQ(a_->ServiceDeviceID(), a_id);
  EXPECT_EQ(EnsureResult(*a_), Provisioned::ALREADY_PROVISIONED);
  const std::set<std::string> databases = DatabaseFiles(*a_);
  const std::size_t posted_links = server_.PostedLinks().size();
  a_->Restart();
  ASSERT_TRUE(a_->SignIn());
  EXPECT_EQ(a_->ServiceDeviceID(), a_id);
  EXPECT_EQ(EnsureResult(*a_), Provisioned::ALREADY_PROVISIONED);
  EXPECT_EQ(DatabaseFiles(*a_), databases);
  EXPECT_EQ(server_.PostedLinks().size(), posted_links);

  // A device new to the user loads the whole chain and verifies every link
  // of it; it sees A, the backup key and B revoked, and itself not yet.
  const std::unique_ptr<SystemDevice> c = NewDevice("hw-c", "tablet-c");
  ASSERT_TRUE(c->SignIn());
  const IdentityAndDevices seen_by_c = Listing(*c);
  EXPECT_EQ(seen_by_c.seqno, ChainLength());
  EXPECT_FALSE(seen_by_c.has_current_device);
  EXPECT_THAT(seen_by_c.devices,
              ElementsAre(AllOf(Field(&BasicUserDeviceInfo::device_id, a_id),
                                Field(&BasicUserDeviceInfo::chain_flag, true)),
                          Field(&BasicUserDeviceInfo::device_id, backup_.device.device_id),
                          AllOf(Field(&BasicUserDeviceInfo::device_id, b_id_),
                                Field(&BasicUserDeviceInfo::chain_flag, false))));
  EXPECT_EQ(EnsureResult(*c), Provisioned::JUST_PROVISIONED);
}

}  // namespace
}  // namespace jexobase::testing
