#include "util/anonymous_uid.h"

#include "core/base64.h"
#include "util/crypto_utils.h"

namespace jexobase {

std::string anonymousUID() {
  return "anon_" + base64::encode_url(crypto_utils::MakeRandomByteStr(8));
}

}  // namespace jexobase
