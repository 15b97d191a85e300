#pragma once

#include <cstdint>

namespace jexobase {

// The key server's API error codes: the "code" of an error answer. Any value
// the server sends is kept as it is; APICodeToErrorDesc tells apart 15, 16,
// 18 to 28, 35, 41, 56 and 58, of which 27 and 35 are worth retrying.
enum RaradiverErrorCode : std::int32_t {
  // The key server holds no key-wrapping key for the device identifier.
  RARADIVER_ERROR_CODE_KWK_NOT_FOUND = 5,
  // The client's version is too old for the key server.
  RARADIVER_ERROR_CODE_CLIENT_VERSION_INVALID = 16,
  // The user has no signature chain (yet).
  RARADIVER_ERROR_CODE_USER_HAS_NO_SIGCHAIN = 35,
};

}  // namespace jexobase
