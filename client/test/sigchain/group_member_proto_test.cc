#include <gtest/gtest.h>

#include "api/group_member.h"
#include "core/hex.h"
#include "core/proto_parse.h"
#include "core/proto_serialize.h"
#include "raradiver/v1/group_member.pb.h"
#include "sigchain/group_member_proto.h"

namespace jexobase {
namespace {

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
