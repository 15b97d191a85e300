#include "transport/device_auth_token.h"

#include "core/clock.h"
#include "core/context.h"
#include "core/labeling_logger.h"
#include "core/proto_serialize.h"
#include "raradiver/device_key_auth.h"
#include "runtime/global_context.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

std::optional<std::string> deviceAuthToken(const LabelingLogger& logger, const std::string& func,
                                           GlobalContext* gctx, const std::shared_ptr<Context>& ctx,
                                           const std::string& method, const std::string& path,
                                           const HTTPHeaders& headers,
                                           const std::optional<std::string>& serialized_request) {
  const int64_t time = gctx->GetClock()->UTCnow();
  const UserID uid = gctx->GetUID();
  if (!ctx->HasDeviceKey()) {
    // The endpoint alone: a GET's query carries the serialised request, and
    // with it any access token.
    logger.Log(ctx, nullptr, func, __LINE__,
               "No device key, omiting DeviceAuthToken: " + path.substr(0, path.find('?')),
               LogLevel_Debug);
    return std::nullopt;
  }
  raradiver::v1::DeviceKeyAuthWOOF description =
      MakeDeviceKeyAuthWOOF(method, path, headers.GetAll(), serialized_request, time, uid);
  // The signed path holds a GET's query, and with it any access token.
  const jexobox::util::StringWiper wipe_path{description.mutable_path()};
  return EncodeDeviceAuthToken(SignDeviceKeyAuth(description, ctx->GetDeviceKey()));
}

std::optional<std::string> make_device_auth_token(const LabelingLogger& logger, GlobalContext* gctx,
                                                  const std::shared_ptr<Context>& ctx,
                                                  const std::string& method,
                                                  const std::string& path,
                                                  const HTTPHeaders& headers,
                                                  const google::protobuf::MessageLite* request) {
  std::optional<std::string> serialized;
  if (request != nullptr) serialized = protoSerializeToString(*request);
  return deviceAuthToken(logger, "make_device_auth_token", gctx, ctx, method, path, headers,
                         serialized);
}

}  // namespace jexobase
