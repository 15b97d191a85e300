#include "ipc/key_access_error_proto.h"

#include <cstdint>
#include <vector>

#include "api/device_type.h"
#include "zududur/cpp/size_checks.h"

namespace jexobase::ipc_exim {

namespace {

using ProtoDevice = client::KeyAccessError_BasicUserDeviceInfo;

// The same field for each member in both directions; the rotated time
// travels last, in field 10.
void deviceToProto(const BasicUserDeviceInfo& device, ProtoDevice& proto) {
  proto.set_device_id(device.device_id);
  proto.set_seqno(device.seqno);
  proto.mutable_info()->set_name(device.name);
  proto.mutable_info()->set_type(static_cast<uint64_t>(device.type));
  proto.set_name_version(static_cast<uint32_t>(device.name_version));
  proto.set_added_at(static_cast<uint64_t>(device.added_at));
  proto.set_rotated_at(static_cast<uint64_t>(device.rotated_at));
  proto.set_revoked_at(static_cast<uint64_t>(device.revoked_at));
  proto.set_approved_at(static_cast<uint64_t>(device.approver_added_at));
  proto.set_active(device.chain_flag);
  proto.set_undismissed(device.unreviewed);
}

BasicUserDeviceInfo deviceFromProto(const ProtoDevice& proto) {
  BasicUserDeviceInfo device;
  device.device_id = JBDeviceID(proto.device_id());
  device.seqno = proto.seqno();
  device.name = proto.info().name();
  device.type = static_cast<DeviceType>(proto.info().type());
  device.name_version = static_cast<int32_t>(proto.name_version());
  device.added_at = static_cast<int64_t>(proto.added_at());
  device.rotated_at = static_cast<int64_t>(proto.rotated_at());
  device.revoked_at = static_cast<int64_t>(proto.revoked_at());
  device.approver_added_at = static_cast<int64_t>(proto.approved_at());
  device.chain_flag = proto.active();
  device.unreviewed = proto.undismissed();
  return device;
}

}  // namespace

client::KeyAccessError KeyAccessErrorToProto(
    const std::shared_ptr<const KeyAccessErrorExceptionInfo>& info) {
  client::KeyAccessError proto;
  proto.set_key_generation(info->get_key_generation());
  const auto key = info->get_public_key();
  proto.set_public_key(std::string(key.begin(), key.end()));
  for (const BasicUserDeviceInfo& device : info->get_approvers()) {
    deviceToProto(device, *proto.add_approvers());
  }
  return proto;
}

KeyAccessError KeyAccessErrorFromProto(int code, const std::string& message,
                                       const client::KeyAccessError& proto) {
  std::vector<BasicUserDeviceInfo> approvers;
  approvers.reserve(static_cast<size_t>(proto.approvers_size()));
  for (const ProtoDevice& device : proto.approvers()) approvers.push_back(deviceFromProto(device));
  jexobox::encryption::asymmetric::PublicKey key;
  jexobox::util::check_length_and_copy(key, proto.public_key(), "from_string: PublicKey k");
  return KeyAccessError(proto.key_generation(), key, code, message, approvers);
}

}  // namespace jexobase::ipc_exim
