#include "core/enum_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/expect_names.h"

namespace jexobase {
namespace {

using testing_util::ExpectNames;

TEST(EnumNamesTest, LinkType) {
  const std::vector<std::string> names = {
      "NONE",
      "USER_ROOT",
      "USER_DEVICE_ADD",
      "USER_DEVICE_APPROVE",
      "USER_DEVICE_REVOKE",
      "USER_DEVICE_ROTATE",
      "USER_PER_USER_KEY_ROTATE",
      "USER_EMAIL_CHANGE",
      "USER_ACCOUNT_CHANGE",
      "USER_DEVICE_RENAME",
      "ADN_ROOT",
      "ADN_ACCOUNT_ID_CHANGE",
      "ACCOUNT_ROOT",
      "ACCOUNT_ADN_CHANGE",
      "ACCOUNT_IDP_CHANGE",
      "MEMBERSHIP_ROOT",
      "MEMBERSHIP_CHANGE_MEMBERS",
      "EMAIL_ROOT",
      "EMAIL_ID_CHANGE",
      "ACCOUNT_SETTINGS",
      "GROUP_ROOT",
      "GROUP_ROSTER",
      "GROUP_APPROVE_MEMBERS",
      "GROUP_SELF_JOIN",
      "GROUP_SETTINGS",
      "GROUP_EMAIL_CHANGE",
      "GROUPKEYS_ROOT",
      "GROUPKEYS_UPDATE",
      "GROUPKEYS_ROTATION_REQUIRED",
      "MEMBERSHIP_ADD_GROUPS",
      "ACCOUNT_ESCROW_ADMIN",
      "USER_DEVICE_ADD_AND_APPROVE",
      "USER_SET_LOCKDOWN",
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(to_string(static_cast<LinkType>(i)), names[i]) << i;
  }
  EXPECT_EQ(to_string(LinkType::USER_SET_LOCKDOWN), "USER_SET_LOCKDOWN");
  EXPECT_EQ(to_string(static_cast<LinkType>(33)), "<Invalid LinkType value: 33>");
  EXPECT_EQ(to_string(static_cast<LinkType>(-1)), "<Invalid LinkType value: -1>");
  EXPECT_EQ(to_string(static_cast<LinkType>(INT64_MIN)),
            "<Invalid LinkType value: -9223372036854775808>");
}

TEST(EnumNamesTest, SignedSixtyFourBitEnumerations) {
  ExpectNames<ChainType>(
      {{0, "NONE"},
       {1, "USER"},
       {2, "EMAIL"},
       {3, "ACCOUNT"},
       {4, "ADN"},
       {5, "MEMBERSHIP"},
       {6, "GROUP"},
       {7, "GROUPKEYS"},
       {8, "GROUP_DIR"}},
      {{9, "<Invalid ChainType value: 9>"}, {-3, "<Invalid ChainType value: -3>"}});
  ExpectNames<SigType>(
      {{0, "NONE"}, {1, "INTRODUCING"}, {2, "PREVIOUSLY_VALID"}, {3, "ESCROW_ADMIN"}},
      {{4, "<Invalid SigType value: 4>"}, {-4, "<Invalid SigType value: -4>"}});
}

TEST(EnumNamesTest, UnsignedValuesPrintWithoutSign) {
  ExpectNames<SigchainAppKeyIndex>(
      {{0, "EMAIL"}, {1, "VOICEMAIL"}, {2, "APPLICATION_2"}, {3, "APPLICATION_3"}},
      {{4, "<unknown sigchain appkey index: 4>"}});
  EXPECT_EQ(to_string(static_cast<SigchainAppKeyIndex>(UINT64_MAX)),
            "<unknown sigchain appkey index: 18446744073709551615>");
}

TEST(EnumNamesTest, SchemaEnumerations) {
  ExpectNames<raradiver::v1::SigchainToken_TokenType>({{0, "JAK"},
                                                       {1, "MEETING_TOKEN"},
                                                       {2, "EMAIL_SENDER_TOKEN"},
                                                       {3, "EMAIL_RECIPIENT_TOKEN"},
                                                       {4, "DEVICE_AUTH_TOKEN"}},
                                                      {{5, "<Invalid TokenType value: 5>"},
                                                       {-1, "<Invalid TokenType value: -1>"}});
}

TEST(EnumNamesTest, CloudId) {
  EXPECT_EQ(cloud_id_to_string(0), "COMMERCIAL");
  EXPECT_EQ(cloud_id_to_string(1), "<unknown Cloud ID: 1>");
  EXPECT_EQ(cloud_id_to_string(2), "GOVERNMENT");
  EXPECT_EQ(cloud_id_to_string(3), "<unknown Cloud ID: 3>");
  EXPECT_EQ(cloud_id_to_string(4294967295u), "<unknown Cloud ID: 4294967295>");
}

TEST(EnumNamesTest, BoolAndStringList) {
  EXPECT_EQ(to_string(true), "true");
  EXPECT_EQ(to_string(false), "false");
  EXPECT_EQ(to_string(std::vector<std::string>{}), "[]");
  EXPECT_EQ(to_string(std::vector<std::string>{"a"}), "[a]");
  EXPECT_EQ(to_string(std::vector<std::string>{"a", "b"}), "[a,b]");
  EXPECT_EQ(to_string(std::vector<std::string>{"", ""}), "[,]");
}

}  // namespace
}  // namespace jexobase
