#include "core/proto_serialize.h"

#include "core/client_exception.h"
#include "core/hex.h"

namespace jexobase {

std::string protoSerializeToString(const google::protobuf::MessageLite& message) {
  std::string out;
  // Checked here because the runtime only asserts it: a message missing a
  // required field would be written partially (or abort a debug build)
  // instead of failing, and no peer could parse it.
  if (!message.IsInitialized() || !message.SerializeToString(&out)) {
    throw ClientException(1, "SerializeToString failed", EXT_CODE_PROTOBUF_SERIALIZE);
  }
  return out;
}

std::string protoSerializeToString(google::protobuf::MessageLite&& message) {
  return protoSerializeToString(static_cast<const google::protobuf::MessageLite&>(message));
}

std::string EncodeForExternal(const google::protobuf::MessageLite& message) {
  return hexEncodeUnchecked(protoSerializeToString(message));
}

}  // namespace jexobase
