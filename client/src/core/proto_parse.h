#pragma once

// Parsing protocol messages received from peers, the host or storage.

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "core/protobuf_parse_exception.h"

namespace jexobase {

// A T parsed from the whole byte string, into a new message or into the
// given one (cleared first). Bytes that do not parse (or lack a required
// field) throw ProtobufParseException naming T's type, for example
// "parsing message error: client.SavedEphemeralDeviceKeys".
template <typename T>
void protoParseInto(const std::string& bytes, T& message) {
  if (!message.ParseFromString(bytes)) {
    throw ProtobufParseException(message.GetTypeName());
  }
}

// The same from bytes held elsewhere (an inflated value), without copying
// them into a string first.
template <typename T>
void protoParseInto(const std::vector<std::uint8_t>& bytes, T& message) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX) ||
      !message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    throw ProtobufParseException(message.GetTypeName());
  }
}

template <typename T>
T protoParseFromString(const std::string& bytes) {
  T message;
  protoParseInto(bytes, message);
  return message;
}

}  // namespace jexobase
