#pragma once

// Serialising protocol messages for the wire and for the host.

#include <google/protobuf/message_lite.h>

#include <string>

namespace jexobase {

// The message's serialised bytes. A message that cannot be serialised (a
// required field missing, too large) throws ClientException code 1,
// "SerializeToString failed", extended code 36.
std::string protoSerializeToString(const google::protobuf::MessageLite& message);
std::string protoSerializeToString(google::protobuf::MessageLite&& message);
// The same with every map's entries in key order, so that equal messages give
// equal bytes however their maps were filled.
std::string protoSerializeDeterministic(const google::protobuf::MessageLite& message);

// The serialised bytes as lower-case hex text; throws as
// protoSerializeToString.
std::string EncodeForExternal(const google::protobuf::MessageLite& message);

}  // namespace jexobase
