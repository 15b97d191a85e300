#include "ipc/rpc_error_import.h"

#include <stdexcept>
#include <string>

#include "core/cannot_load_user_exception.h"
#include "core/client_exception.h"
#include "core/exception_to_error_desc.h"
#include "core/http_response_exception.h"
#include "core/internal_entity_does_not_exist.h"
#include "core/internal_error.h"
#include "core/invalid_load_user_arg_exception.h"
#include "core/sigchain_server_error.h"
#include "ipc/key_access_error_proto.h"
#include "ipc/rebuilt_exceptions.h"
#include "transport/curl_error.h"
#include "util/user_has_no_sigchain.h"
#include "zududur/cpp/crypto_exception.h"

namespace jexobase::ipc_exim {

namespace {

// The extended code of every rebuilt internal and client error: the
// original one does not travel back.
constexpr auto kRebuiltExtCode = static_cast<InternalErrorExtendedCode>(117);

template <typename E>
std::exception_ptr rebuilt(E&& error) {
  return std::make_exception_ptr(std::forward<E>(error));
}

}  // namespace

std::exception_ptr RPCErrorToException(const client::RPCError& error) {
  const int code = error.error_code();
  const std::string& message = error.error_msg();
  switch (error.exception_type()) {
    case EXCEPTION_TYPE_CURL:
      return rebuilt(CurlError(message));
    case EXCEPTION_TYPE_HTTP_RESPONSE:
      return rebuilt(HTTPResponseException(code, error.http_status(),
                                           static_cast<RaradiverErrorCode>(error.api_code()),
                                           error.http_body()));
    case EXCEPTION_TYPE_CLIENT:
      return rebuilt(ClientException(code, message, kRebuiltExtCode));
    case EXCEPTION_TYPE_INTERNAL:
      return rebuilt(InternalError(code, message, kRebuiltExtCode));
    case EXCEPTION_TYPE_STD_RUNTIME_ERROR:
      return rebuilt(std::runtime_error(message));
    case EXCEPTION_TYPE_NO_INFO:
      return rebuilt(UntypedException(message));
    case EXCEPTION_TYPE_USER_LOAD:
      return rebuilt(CannotLoadUserException(message));
    case EXCEPTION_TYPE_SIGCHAIN_SERVER:
      return rebuilt(
          SigchainServerError(static_cast<RaradiverErrorCode>(error.api_code()), message));
    case EXCEPTION_TYPE_KEY_ACCESS:
      // A record whose key is not 34 bytes stands for the size check's
      // error, so that whoever waits on it fails at once.
      try {
        return rebuilt(KeyAccessErrorFromProto(code, message, error.key_access_error()));
      } catch (const jexobox::CryptoException&) {
        return std::current_exception();
      }
    case EXCEPTION_TYPE_USER_HAS_NO_SIGCHAIN:
      return rebuilt(UserHasNoSigchain::WithMessage(message));
    case EXCEPTION_TYPE_INVALID_LOAD_USER_ARG:
      return rebuilt(InvalidLoadUserArgException(message));
    case EXCEPTION_TYPE_ENTITY_DOES_NOT_EXIST:
      return rebuilt(InternalEntityDoesNotExist(message));
    default:
      return rebuilt(UnknownException());
  }
}

ErrorDesc RPCErrorToErrorDesc(const client::RPCError& error) {
  return ExceptionToErrorDesc("RPCErrorToErrorDesc", RPCErrorToException(error));
}

}  // namespace jexobase::ipc_exim
