#include "core/proto_message_version_exception.h"

#include <string>

namespace jexobase {
namespace {

std::string VersionMessage(unsigned char version) {
  if (version == 0) return "Received an empty message with no version";
  return "Received a message with an unknown version: " +
         std::to_string(static_cast<unsigned>(version));
}

}  // namespace

ProtoMessageVersionException::ProtoMessageVersionException(unsigned char const& version)
    : WithOwnCopy(1, VersionMessage(version), EXT_CODE_PROTO_MESSAGE_VERSION), version_(version) {}

ProtoMessageVersionException::~ProtoMessageVersionException() = default;

}  // namespace jexobase
