#include "zududur/cpp/library_init.h"

#include <openssl/crypto.h>
#include <sodium.h>

#include "core/reaper_end_order.h"
#include "zududur/cpp/crypto_exception.h"

namespace jexobase::jexobox::init {

std::once_flag init_libcrypto_once_flag;

namespace {

// A reaper's step (a take-down still on its way as the program ends) may be
// the library's first use of OpenSSL: its cleanup, registered then, would
// run before the end's wait for that step, under the step still using it.
[[maybe_unused]] const bool g_started_before_the_ends_wait =
    (StartBeforeTheReapersEndWait(&init_libcrypto_once), true);

}  // namespace

// Registers OpenSSL's cleanup at the program's end now, not at whichever
// first use would.
void require_libcrypto_init() { OPENSSL_init_crypto(0, nullptr); }

void init_libcrypto_once() { std::call_once(init_libcrypto_once_flag, require_libcrypto_init); }

void require_sodium_init() {
  if (sodium_init() < 0) throw CryptoException(ZududurError::SODIUM_INIT_FAILED);
}

}  // namespace jexobase::jexobox::init
