#pragma once

// The text form in which frames cross the boundary to the host: standard
// base64, padded, of the serialised message.

#include <google/protobuf/message_lite.h>

#include <memory>
#include <string>

#include "jexobase_web_service/web_service.pb.h"

namespace jexobase {

class Context;

std::string encodeWebServiceFrame(google::protobuf::MessageLite const& frame);

// Strict decoding: anything but the standard alphabet and its padding
// throws Base64DecodeException; bytes that do not parse throw
// ProtobufParseException naming the frame's type.
jexobase_web_service::Request decodeWebServiceRequest(std::string const& text);
jexobase_web_service::Response decodeWebServiceResponse(std::string const& text);

// The Context of a request the host decoded from its frame: the host's own
// copy, which names no object of the library's (core/frame_object_check.h)
// whichever object's call handed it the frame, and whose keeping is no
// work of that object's.
std::shared_ptr<Context> NewDecodedRequestContext();

}  // namespace jexobase
