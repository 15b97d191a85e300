#include "transport/web_service_frame.h"

#include "core/base64.h"
#include "core/context.h"
#include "core/frame_object_check.h"
#include "core/proto_parse.h"
#include "core/proto_serialize.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

std::string encodeWebServiceFrame(google::protobuf::MessageLite const& frame) {
  // A frame's headers and body may carry tokens or key material.
  std::string bytes = protoSerializeToString(frame);
  const jexobox::util::StringWiper wiper{&bytes};
  return base64::encode_standard(bytes);
}

jexobase_web_service::Request decodeWebServiceRequest(std::string const& text) {
  std::string bytes = base64::decode_standard_strict(text);
  const jexobox::util::StringWiper wiper{&bytes};
  return protoParseFromString<jexobase_web_service::Request>(bytes);
}

jexobase_web_service::Response decodeWebServiceResponse(std::string const& text) {
  // The decoded answer holds the body, which may carry key material.
  std::string bytes = base64::decode_standard_strict(text);
  const jexobox::util::StringWiper wiper{&bytes};
  return protoParseFromString<jexobase_web_service::Response>(bytes);
}

std::shared_ptr<Context> NewDecodedRequestContext() {
  auto ctx = Context::NewAnyThreadContext(Context::NONE);
  ForgetFrameObjectOf(*ctx);
  return ctx;
}

}  // namespace jexobase
