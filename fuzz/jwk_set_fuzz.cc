// The key-set loader over arbitrary texts: it refuses only with the
// library's errors, and every key it returns holds exactly the key object of
// its type.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/internal_error.h"
#include "identity/json_web_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using jexobase::JSONWebKey;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    for (const JSONWebKey& key : JSONWebKey::LoadJWKSetFromJSON(text)) {
      const bool rsa = key.kty == JSONWebKey::KeyType::RSA;
      if (rsa != static_cast<bool>(key.rsa_key) || rsa == static_cast<bool>(key.ec_key) ||
          rsa == key.crv.has_value()) {
        __builtin_trap();
      }
    }
  } catch (const jexobase::InternalError&) {
  }
  return 0;
}
