#pragma once

#include <google/protobuf/message_lite.h>

#include <memory>
#include <optional>
#include <string>

#include "transport/http_headers.h"

namespace jexobase {

class Context;
class GlobalContext;
class LabelingLogger;

// The value of the XJexobaseAuth header for one request: ctx's device key
// signs the request's method, path (as given, query included), its
// x-jexobase headers, the SHA-256 of serialized_request when there is one,
// the user's time and user id. No value when ctx carries no device key (one
// debug line through `logger`, naming `func` and the path without its query). The time and
// user id are read from gctx first, so their getters' errors reach the
// caller even then.
std::optional<std::string> deviceAuthToken(const LabelingLogger& logger, const std::string& func,
                                           GlobalContext* gctx, const std::shared_ptr<Context>& ctx,
                                           const std::string& method, const std::string& path,
                                           const HTTPHeaders& headers,
                                           const std::optional<std::string>& serialized_request);

// The token for a request made outside the key-server client (the method
// text is taken as given). A null request leaves the request hash out; a
// request that serialises to nothing is hashed as empty input.
std::optional<std::string> make_device_auth_token(const LabelingLogger& logger, GlobalContext* gctx,
                                                  const std::shared_ptr<Context>& ctx,
                                                  const std::string& method,
                                                  const std::string& path,
                                                  const HTTPHeaders& headers,
                                                  const google::protobuf::MessageLite* request);

}  // namespace jexobase
