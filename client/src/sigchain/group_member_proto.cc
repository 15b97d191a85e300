#include "sigchain/group_member_proto.h"

#include <cstdint>

#include "sigchain/parse_stored_types.h"

namespace jexobase {

GroupMember GroupMemberFromProto(const raradiver::v1::GroupMember& proto) {
  return GroupMember(proto.id(), parse_group_member_type(proto.type().enum_value()));
}

raradiver::v1::GroupMember GroupMemberToProto(const GroupMember& member) {
  raradiver::v1::GroupMember proto;
  proto.set_id(member.id);
  proto.mutable_type()->set_enum_value(static_cast<std::int64_t>(member.type));
  return proto;
}

}  // namespace jexobase
