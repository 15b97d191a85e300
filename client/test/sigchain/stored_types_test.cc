#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/hex.h"
#include "core/proto_parse.h"
#include "core/proto_serialize.h"
#include "raradiver/v1/types.pb.h"
#include "sigchain/group_member_proto.h"
#include "sigchain/parse_stored_types.h"

namespace jexobase {
namespace {

TEST(StoredTypesTest, OutOfRangeNumbersBecomeNone) {
  for (int64_t v = 1; v <= 6; ++v) EXPECT_EQ(parse_device_type(v), static_cast<DeviceType>(v));
  for (int64_t v : std::vector<int64_t>{0, 7, -1, INT64_MIN, INT64_MAX}) {
    EXPECT_EQ(parse_device_type(v), DeviceType::NONE) << v;
  }
  EXPECT_EQ(parse_group_member_type(1), GroupMemberType::USER);
  EXPECT_EQ(parse_group_member_type(2), GroupMemberType::GROUP);
  for (int64_t v : std::vector<int64_t>{0, 3, -1, INT64_MIN}) {
    EXPECT_EQ(parse_group_member_type(v), GroupMemberType::NONE) << v;
  }
}

TEST(GroupMemberProtoTest, ToProtoSetsBothFields) {
  // The member-reference schema's own example: id "u1" (75 31), type USER.
  const auto proto = GroupMemberToProto(GroupMember("u1", GroupMemberType::USER));
  EXPECT_EQ(EncodeForExternal(proto),
            "0a0275311202"
            "0801");
  // Both fields are present even when empty or zero.
  const auto empty = GroupMemberToProto(GroupMember());
  EXPECT_TRUE(empty.has_id());
  EXPECT_TRUE(empty.has_type());
  EXPECT_TRUE(empty.type().has_enum_value());
  EXPECT_EQ(EncodeForExternal(empty), "0a0012020800");
}

TEST(GroupMemberProtoTest, FromProtoKeepsKnownTypesOnly) {
  struct Case {
    const char* wire;
    const char* id;
    GroupMemberType type;
  };
  const Case cases[] = {
      {"0a0275311202"
       "0801",
       "u1", GroupMemberType::USER},
      {"0a0167120208"
       "02",
       "g", GroupMemberType::GROUP},
      {"0a0178120208"
       "03",
       "x", GroupMemberType::NONE},            // unknown number
      {"0a0178", "x", GroupMemberType::NONE},  // type absent
      {"0a00", "", GroupMemberType::NONE},
      {"0a0178120b08ffffffffffffffffff01", "x", GroupMemberType::NONE},  // -1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    const auto member = GroupMemberFromProto(
        protoParseFromString<raradiver::v1::GroupMember>(hexDecodeToString(c.wire)));
    EXPECT_EQ(member.id, c.id);
    EXPECT_EQ(member.type, c.type);
  }
}

}  // namespace
}  // namespace jexobase
