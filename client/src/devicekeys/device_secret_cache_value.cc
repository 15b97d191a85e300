#include "devicekeys/device_secret_cache_value.h"

#include <cstdint>
#include <vector>

#include "client/meeting.pb.h"
#include "core/proto_parse.h"
#include "core/proto_serialize.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {
namespace {

using jexobox::util::BytesWiper;

// Wipes the key record the message holds when it goes, whichever string the
// field has by then.
struct KeyFieldWiper {
  ::client::DeviceSecretStorage* message;
  ~KeyFieldWiper() { jexobox::util::WipeString(message->mutable_device_key()); }
};

}  // namespace

std::string SerializeDeviceSecretCacheValue(const DeviceKey& device_key,
                                            const JBDeviceID& device_id) {
  ::client::DeviceSecretStorage message;
  KeyFieldWiper field_wiper{&message};
  std::vector<uint8_t> record = device_key.Serialize();
  BytesWiper record_wiper{&record};
  // Copied straight into the field: the setter, and assigning from
  // iterators, pass the record through a temporary string freed unwiped.
  message.mutable_device_key()->assign(reinterpret_cast<const char*>(record.data()), record.size());
  message.set_device_id(device_id);
  return protoSerializeToString(message);
}

DeviceSecretStorage ParseDeviceSecretCacheValue(const std::string& value) {
  ::client::DeviceSecretStorage message;
  KeyFieldWiper field_wiper{&message};
  protoParseInto(value, message);
  std::vector<uint8_t> record(message.device_key().begin(), message.device_key().end());
  BytesWiper record_wiper{&record};
  return DeviceSecretStorage(DeviceKey::Parse(record), JBDeviceID(message.device_id()));
}

}  // namespace jexobase
