#include "ipc/rpc_error_export.h"

#include <memory>
#include <stdexcept>

#include "core/exception_info.h"
#include "core/internal_error.h"
#include "core/proto_serialize.h"
#include "ipc/key_access_error_proto.h"
#include "zududur/cpp/key_access_error.h"

namespace jexobase::ipc_exim {

namespace {

client::RPCError untypedError(ExceptionType type, const char* message) {
  client::RPCError record;
  record.set_exception_type(type);
  if (message != nullptr) record.set_error_msg(message);
  return record;
}

}  // namespace

client::RPCError ErrorDescToRPCError(const ErrorDesc& error) {
  const std::shared_ptr<ExceptionInfo> info = error.get_exception_info();
  client::RPCError record;
  record.set_exception_type(info ? info->get_exception_type() : EXCEPTION_TYPE_NO_INFO);
  record.set_error_code(error.get_error_code());
  record.set_error_msg(error.get_error_msg());
  if (!info) return record;
  switch (info->get_exception_type()) {
    case EXCEPTION_TYPE_HTTP_RESPONSE:
      if (const auto* http = dynamic_cast<const HTTPResponseExceptionInfo*>(info.get())) {
        record.set_http_status(http->get_http_status());
        record.set_api_code(http->get_api_code());
        record.set_http_body(http->get_body());
      }
      break;
    case EXCEPTION_TYPE_NON_STD_EXCEPTION:
      break;
    case EXCEPTION_TYPE_SIGCHAIN_SERVER:
      if (const auto* sigchain = dynamic_cast<const SigchainServerErrorInfo*>(info.get())) {
        record.set_api_code(sigchain->get_api_code());
      }
      break;
    case EXCEPTION_TYPE_KEY_ACCESS:
      if (auto access = std::dynamic_pointer_cast<const KeyAccessErrorExceptionInfo>(info)) {
        *record.mutable_key_access_error() = KeyAccessErrorToProto(access);
      }
      break;
    case EXCEPTION_TYPE_CURL:
    case EXCEPTION_TYPE_CLIENT:
    case EXCEPTION_TYPE_INTERNAL:
    case EXCEPTION_TYPE_STD_RUNTIME_ERROR:
    case EXCEPTION_TYPE_NO_INFO:
    case EXCEPTION_TYPE_USER_LOAD:
    case EXCEPTION_TYPE_USER_HAS_NO_SIGCHAIN:
    case EXCEPTION_TYPE_INVALID_LOAD_USER_ARG:
    case EXCEPTION_TYPE_ENTITY_DOES_NOT_EXIST:
      if (const auto* internal = dynamic_cast<const InternalErrorExceptionInfo*>(info.get())) {
        record.set_ext_code(internal->get_ext_code());
      }
      break;
    default:
      break;
  }
  return record;
}

client::RPCError ExceptionToRPCError(const std::exception_ptr& error) {
  if (!error) return untypedError(EXCEPTION_TYPE_NON_STD_EXCEPTION, nullptr);
  try {
    std::rethrow_exception(error);
  } catch (const InternalError& e) {
    return ErrorDescToRPCError(e.ToErrorDesc());
  } catch (const std::runtime_error& e) {
    return untypedError(EXCEPTION_TYPE_STD_RUNTIME_ERROR, e.what());
  } catch (const std::exception& e) {
    return untypedError(EXCEPTION_TYPE_NO_INFO, e.what());
  } catch (...) {
    return untypedError(EXCEPTION_TYPE_NON_STD_EXCEPTION, nullptr);
  }
}

client::RPCMessage ExceptionToRPCMessage(const std::exception_ptr& error) {
  client::RPCMessage message;
  message.set_is_error(true);
  message.set_payload(protoSerializeToString(ExceptionToRPCError(error)));
  return message;
}

}  // namespace jexobase::ipc_exim
