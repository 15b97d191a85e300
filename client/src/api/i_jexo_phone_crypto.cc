#include "api/i_jexo_phone_crypto.h"

#include "core/jexobase_throw_error.h"

namespace jexobase {

IJexoPhoneCrypto::~IJexoPhoneCrypto() = default;

bool IJexoPhoneCrypto::Init(std::string const&, std::string const&, std::string const&) {
  jexobase_throw_error("IJexoPhoneCrypto::Init not implemented");
}

bool IJexoPhoneCrypto::Encrypt(unsigned char*, std::uint64_t*, unsigned char const*,
                               std::uint64_t) {
  jexobase_throw_error("IJexoPhoneCrypto::Encrypt not implemented");
}

bool IJexoPhoneCrypto::Decrypt(unsigned char*, std::uint64_t*, unsigned char const*,
                               std::uint64_t) {
  jexobase_throw_error("IJexoPhoneCrypto::Decrypt not implemented");
}

bool IJexoPhoneCrypto::CiphertextSizeEstimate(std::uint64_t*, std::uint64_t) {
  jexobase_throw_error("IJexoPhoneCrypto::CiphertextSizeEstimate not implemented");
}

bool IJexoPhoneCrypto::PlaintextSizeEstimate(std::uint64_t*, unsigned char const*, std::uint64_t) {
  jexobase_throw_error("IJexoPhoneCrypto::PlaintextSizeEstimate not implemented");
}

}  // namespace jexobase
