#include "transport/request_id.h"

#include "core/base64.h"
#include "util/crypto_utils.h"

namespace jexobase {

std::string makeRequestID() {
  return "jb|" + base64::encode_url(crypto_utils::MakeRandomByteStr(16));
}

}  // namespace jexobase
