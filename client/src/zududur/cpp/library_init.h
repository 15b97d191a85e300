#pragma once

#include <mutex>

// Start-up of the two crypto libraries under the toolkit. Every OpenSSL-backed
// operation calls init_libcrypto_once() before its first OpenSSL call, every
// libsodium-backed one calls require_sodium_init() first.
namespace jexobase::jexobox::init {

// Process-wide guard of the OpenSSL start-up hook.
extern std::once_flag init_libcrypto_once_flag;

// The OpenSSL start-up hook. OpenSSL 1.1 and later initialise themselves on
// first use; started here, OpenSSL registers its cleanup at the program's
// end at a known moment: before the reaper's wait for the steps still on
// their way (core/reaper_end_order.h), which starts it first.
void require_libcrypto_init();

// Runs require_libcrypto_init() exactly once per process; concurrent first
// callers wait until that run has finished, later calls return at once.
void init_libcrypto_once();

// Initialises libsodium (cheap after the first call); throws CryptoException
// code 1 when libsodium cannot be initialised.
void require_sodium_init();

}  // namespace jexobase::jexobox::init
