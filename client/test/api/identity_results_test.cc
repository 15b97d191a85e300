#include <gtest/gtest.h>

#include "api/devices_to_review_for_backup_key.h"
#include "api/identity_and_devices.h"
#include "api/identity_changes.h"
#include "api/reviewed_identity.h"

namespace jexobase {
namespace {

BasicUserDeviceInfo Device(const char* id, uint64_t seqno, bool unreviewed) {
  BasicUserDeviceInfo device;
  device.device_id = JBDeviceID(id);
  device.seqno = seqno;
  device.unreviewed = unreviewed;
  return device;
}

TEST(IdentityAndDevicesTest, UserWithoutChain) {
  IdentityAndDevices result;
  result.emails.push_back(IdentityEmail{0, 0, false, false, "ann@example.com"});
  EXPECT_EQ(result.seqno, 0u);
  EXPECT_FALSE(result.has_current_device);
  EXPECT_EQ(result.get_device_count(), 0u);
  EXPECT_FALSE(result.has_unreviewed_devices());
  EXPECT_EQ(result.current_device_type, DeviceType::NONE);
  EXPECT_EQ(result.escrow_admin.member_type, GroupMemberType::NONE);
}

TEST(IdentityAndDevicesTest, CountsAndReviewState) {
  IdentityAndDevices result;
  result.has_current_device = true;
  result.current_device = Device("local", 1, false);
  result.devices = {Device("a", 10, false), Device("b", 11, false)};
  EXPECT_EQ(result.get_device_count(), 3u);
  EXPECT_FALSE(result.has_unreviewed_devices());
  result.devices[1].unreviewed = true;
  EXPECT_TRUE(result.has_unreviewed_devices());

  // The local device never counts as awaiting review.
  IdentityAndDevices only_local;
  only_local.has_current_device = true;
  only_local.current_device = Device("local", 12, true);
  EXPECT_FALSE(only_local.has_unreviewed_devices());
  EXPECT_EQ(only_local.get_device_count(), 1u);

  // Copies and moves carry every field.
  IdentityAndDevices copy = result;
  EXPECT_EQ(copy.devices[1].device_id, JBDeviceID("b"));
  IdentityAndDevices moved;
  moved = std::move(copy);
  EXPECT_EQ(moved.get_device_count(), 3u);
}

TEST(IdentityChangesTest, EmptyValues) {
  const IdentityChanges changes;
  EXPECT_FALSE(changes.has_escrow_admin);
  EXPECT_EQ(changes.escrow_admin.member_id, "");
  EXPECT_EQ(changes.escrow_admin.member_type, GroupMemberType::NONE);
  EXPECT_EQ(changes.escrow_admin.puk_generation, 0u);
  EXPECT_EQ(changes.escrow_admin.latest_puk_generation, 0u);
  EXPECT_TRUE(changes.local_device_id.empty());

  const ReviewedIdentity reviewed{7, {JBDeviceID("d")}, true, {}};
  EXPECT_EQ(reviewed.escrow_admin.member_id, "");
  EXPECT_EQ(DevicesToReviewForBackupKey{}.seqno, 0u);
  EXPECT_TRUE(DevicesToReviewForBackupKey{}.devices.empty());
}

}  // namespace
}  // namespace jexobase
