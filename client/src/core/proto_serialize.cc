#include "core/proto_serialize.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstddef>
#include <limits>
#include <string>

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

std::string protoSerializeDeterministic(const google::protobuf::MessageLite& message) {
  if (!message.IsInitialized() ||
      message.ByteSizeLong() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw ClientException(1, "SerializeToString failed", EXT_CODE_PROTOBUF_SERIALIZE);
  }
  // Written into a buffer of the final size: a growing one would leave
  // partial copies (the seeds of a chain state among them) in the blocks it
  // gives up.
  const std::size_t size = message.ByteSizeLong();
  std::string out(size, '\0');
  {
    google::protobuf::io::ArrayOutputStream stream(out.data(), static_cast<int>(size));
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeWithCachedSizes(&coded);
    coded.Trim();
    if (coded.HadError() || static_cast<std::size_t>(coded.ByteCount()) != size) {
      throw ClientException(1, "SerializeToString failed", EXT_CODE_PROTOBUF_SERIALIZE);
    }
  }
  return out;
}

std::string EncodeForExternal(const google::protobuf::MessageLite& message) {
  return hexEncodeUnchecked(protoSerializeToString(message));
}

}  // namespace jexobase
