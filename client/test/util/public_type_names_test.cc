#include "util/public_type_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "api/device_type.h"
#include "support/expect_names.h"

namespace jexobase {
namespace {

using testing_util::ExpectNames;

TEST(PublicTypeNamesTest, GroupMemberType) {
  ExpectNames<GroupMemberType>(
      {{0, "NONE"}, {1, "USER"}, {2, "GROUP"}},
      {{3, "<unknown group member type: 3>"}, {-1, "<unknown group member type: -1>"}});
}

TEST(PublicTypeNamesTest, ServiceAndMeetingEnumerations) {
  ExpectNames<EnsureDeviceIsProvisionedResult::Result>(
      {{0, "ALREADY_PROVISIONED"}, {1, "JUST_PROVISIONED"}, {2, "NO_TRUSTED_IDENTITY"}},
      {{3, "<unknown result: 3>"}, {-1, "<unknown result: -1>"}});
  ExpectNames<InitUserPersistentAuthOptions::Reason>(
      {{0, "UNKNOWN"}, {1, "JXMAIL"}, {2, "VOICEMAIL"}},
      {{3, "<unknown reason: 3>"}, {-7, "<unknown reason: -7>"}});
  ExpectNames<ContactHistoryStatus>({{0, "<pending>"},
                                     {1, "<no identity>"},
                                     {2, "<unknown contact>"},
                                     {3, "<known contact, new device>"},
                                     {4, "<known contact and device>"}},
                                    {{5, "<unknown status 5>"}, {-1, "<unknown status -1>"}});
  ExpectNames<ParticipantVerificationStatus>(
      {{0, "<pending>"}, {1, "<no identity>"}, {2, "<failed verification>"}, {3, "<verified>"}},
      {{4, "<unknown status 4>"}});
}

TEST(PublicTypeNamesTest, InitUserPersistentAuthOptions) {
  InitUserPersistentAuthOptions o;
  o.is_ephemeral = true;
  o.is_anonymous = false;
  o.is_guest_retry = true;
  o.hide_email = false;
  o.skip_callback = true;
  o.email_opts = "me@corp.example";
  o.device_name = "Laptop";
  o.device_type = DeviceType::DESKTOP;
  o.reason = InitUserPersistentAuthOptions::Reason::JXMAIL;
  EXPECT_EQ(to_string(o),
            "Meeting opts: is_ephemeral: true is_anonymous: false is_guest_retry: true "
            "hide_email: false EmailOpts: me@corp.example ServiceOpts: device_name: Laptop "
            "device_type: DESKTOP reason: JXMAIL");

  o.device_type = static_cast<DeviceType>(42);
  o.reason = static_cast<InitUserPersistentAuthOptions::Reason>(5);
  o.email_opts.clear();
  o.device_name.clear();
  EXPECT_EQ(to_string(o),
            "Meeting opts: is_ephemeral: true is_anonymous: false is_guest_retry: true "
            "hide_email: false EmailOpts:  ServiceOpts: device_name:  "
            "device_type: <Invalid DeviceType value: 42> reason: <unknown reason: 5>");
}

}  // namespace
}  // namespace jexobase
