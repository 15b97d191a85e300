#include "sigchain/device_id_lists.h"

#include "core/client_exception.h"

namespace jexobase {

std::vector<raradiver::v1::DeviceID> wrapDeviceIDs(const std::vector<JBDeviceID>& ids) {
  std::vector<raradiver::v1::DeviceID> wrapped(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) wrapped[i].set_device_id(ids[i]);
  return wrapped;
}

std::unordered_set<JBDeviceID> idMsgsToIDSet(const std::vector<raradiver::v1::DeviceID>& ids) {
  std::unordered_set<JBDeviceID> set;
  for (const raradiver::v1::DeviceID& id : ids) {
    if (!set.insert(JBDeviceID(id.device_id())).second) {
      throw ClientException(1, "idMsgsToIDSet: duplicate device id: " + id.device_id(),
                            static_cast<InternalErrorExtendedCode>(123));
    }
  }
  return set;
}

user_sigchain::RevokedDevices toRevokedDevices(const std::vector<raradiver::v1::DeviceID>& ids) {
  return user_sigchain::RevokedDevices(ids.begin(), ids.end());
}

}  // namespace jexobase
