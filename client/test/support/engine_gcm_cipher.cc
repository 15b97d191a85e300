/*
 * Implements AES-256-GCM as an ENGINE cipher and makes it OpenSSL's default while an
 * EngineGcmCipher lives. OpenSSL asks Ciphers for the method table, then calls InitKey, DoCipher,
 * Ctrl and Cleanup on a State held in each cipher context. A message runs from key and IV through
 * AAD and text to the finish; the tag is read after an encrypting finish and must be set before a
 * decrypting one. The engine pointer and the context counter are shared by the whole process.
 */
#include "support/engine_gcm_cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <atomic>
#include <cstring>

// The ENGINE interface and the low-level AES calls are deprecated in
// OpenSSL 3 but still served: they are exactly what this fixture stands for.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/modes.h>

namespace jexobase::testing {
namespace {

// Raised once for each key set up, so an init call that brings only an IV does not count.
std::atomic<int> contexts_initialised{0};

constexpr int kIvBytes = 12;
constexpr int kTagBytes = 16;

// What the engine keeps in each cipher context. GCM is computed by OpenSSL's
// own block cipher and GCM mode, not through EVP: an EVP cipher of this NID
// would be handed straight back to this engine.
struct State {
  // The GCM context keeps a pointer to this key schedule, so the schedule must stay in place for
  // as long as `gcm` is used.
  AES_KEY key;
  GCM128_CONTEXT* gcm;
  unsigned char iv[kIvBytes];
  bool iv_set;
  unsigned char tag[kTagBytes];
  // Zero means that no expected tag was given, and a decrypting finish then fails.
  int tag_length;
};

State& StateOf(EVP_CIPHER_CTX* ctx) {
  return *static_cast<State*>(EVP_CIPHER_CTX_get_cipher_data(ctx));
}

// Key and IV may come together or in separate calls, in either order; a null argument leaves what
// an earlier call set.
int InitKey(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int /*enc*/) {
  State& state = StateOf(ctx);
  if (iv != nullptr) {
    std::memcpy(state.iv, iv, kIvBytes);
    state.iv_set = true;
  }
  if (key != nullptr) {
    CRYPTO_gcm128_release(state.gcm);
    if (AES_set_encrypt_key(key, 256, &state.key) != 0) return 0;
    // GCM runs the block cipher forwards in both directions, so the encrypting schedule serves
    // decryption too.
    state.gcm = CRYPTO_gcm128_new(&state.key, reinterpret_cast<block128_f>(AES_encrypt));
    if (state.gcm == nullptr) return 0;
    ++contexts_initialised;
  }
  // A new key picks up an IV remembered from an earlier call, and a new IV alone starts another
  // message under the old key.
  if (state.gcm != nullptr && state.iv_set) CRYPTO_gcm128_setiv(state.gcm, state.iv, kIvBytes);
  // The expected tag belongs to one message, so it has to be set again after each init.
  state.tag_length = 0;
  return 1;
}

// A custom cipher: AAD when `out` is null, the finish when `in` is null;
// answers the bytes written or -1.
int DoCipher(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t length) {
  State& state = StateOf(ctx);
  if (state.gcm == nullptr || !state.iv_set) return -1;
  const bool encrypting = EVP_CIPHER_CTX_is_encrypting(ctx) == 1;
  if (in == nullptr) {
    if (encrypting) {
      // The tag stays in the state for EVP_CTRL_GCM_GET_TAG; the finish itself writes no output,
      // hence the 0.
      CRYPTO_gcm128_tag(state.gcm, state.tag, kTagBytes);
      return 0;
    }
    // The length check comes first because comparing zero bytes would succeed and let
    // unauthenticated text pass.
    return state.tag_length > 0 && CRYPTO_gcm128_finish(state.gcm, state.tag, state.tag_length) == 0
               ? 0
               : -1;
  }
  const int done = out == nullptr ? CRYPTO_gcm128_aad(state.gcm, in, length)
                   : encrypting   ? CRYPTO_gcm128_encrypt(state.gcm, in, out, length)
                                  : CRYPTO_gcm128_decrypt(state.gcm, in, out, length);
  return done == 0 ? static_cast<int>(length) : -1;
}

// The controls the toolkit's description names for GCM; nothing else.
int Ctrl(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
  State& state = StateOf(ctx);
  const bool encrypting = EVP_CIPHER_CTX_is_encrypting(ctx) == 1;
  switch (type) {
    case EVP_CTRL_INIT:
      return 1;
    case EVP_CTRL_GCM_SET_IVLEN:
      // Only 12 is accepted, since the state has room for just that many IV bytes.
      return arg == kIvBytes;
    case EVP_CTRL_GCM_GET_TAG:
      // Only an encrypting context has a tag to give, and a shorter request, such as 12 bytes,
      // gets the leading part of the 16.
      if (!encrypting || arg <= 0 || arg > kTagBytes) return 0;
      std::memcpy(ptr, state.tag, static_cast<size_t>(arg));
      return 1;
    case EVP_CTRL_GCM_SET_TAG:
      if (encrypting || arg <= 0 || arg > kTagBytes) return 0;
      std::memcpy(state.tag, ptr, static_cast<size_t>(arg));
      state.tag_length = arg;
      return 1;
    default:
      return -1;
  }
}

int Cleanup(EVP_CIPHER_CTX* ctx) {
  auto* state = static_cast<State*>(EVP_CIPHER_CTX_get_cipher_data(ctx));
  if (state != nullptr) {
    CRYPTO_gcm128_release(state->gcm);
    OPENSSL_cleanse(state, sizeof(*state));
  }
  return 1;
}

EVP_CIPHER* MakeCipher() {
  // Block size 1 makes it a stream-like cipher without padding; 32 is the key length in bytes.
  EVP_CIPHER* cipher = EVP_CIPHER_meth_new(NID_aes_256_gcm, 1, 32);
  const bool made =
      cipher != nullptr && EVP_CIPHER_meth_set_iv_length(cipher, kIvBytes) == 1 &&
      EVP_CIPHER_meth_set_flags(cipher, EVP_CIPH_GCM_MODE | EVP_CIPH_FLAG_CUSTOM_CIPHER |
                                            EVP_CIPH_CUSTOM_IV | EVP_CIPH_ALWAYS_CALL_INIT |
                                            EVP_CIPH_CTRL_INIT | EVP_CIPH_FLAG_AEAD_CIPHER) == 1 &&
      EVP_CIPHER_meth_set_init(cipher, InitKey) == 1 &&
      EVP_CIPHER_meth_set_do_cipher(cipher, DoCipher) == 1 &&
      EVP_CIPHER_meth_set_ctrl(cipher, Ctrl) == 1 &&
      EVP_CIPHER_meth_set_cleanup(cipher, Cleanup) == 1 &&
      EVP_CIPHER_meth_set_impl_ctx_size(cipher, sizeof(State)) == 1;
  EXPECT_TRUE(made) << "the engine's cipher could not be described";
  return cipher;
}

const int kNids[] = {NID_aes_256_gcm};

int Ciphers(ENGINE* /*engine*/, const EVP_CIPHER** cipher, const int** nids, int nid) {
  // Made on the first query and kept for the life of the process, so later engine objects share
  // the one description.
  static EVP_CIPHER* const kCipher = MakeCipher();
  // A null `cipher` is OpenSSL asking which NIDs are served, answered with their count; otherwise
  // it wants the method for `nid`.
  if (cipher == nullptr) {
    *nids = kNids;
    return 1;
  }
  *cipher = nid == NID_aes_256_gcm ? kCipher : nullptr;
  return *cipher != nullptr;
}

ENGINE* engine = nullptr;

}  // namespace

EngineGcmCipher::EngineGcmCipher() {
  EXPECT_EQ(engine, nullptr) << "one engine cipher at a time";
  engine = ENGINE_new();
  const bool registered = engine != nullptr && ENGINE_set_id(engine, "jexobase-test-gcm") == 1 &&
                          ENGINE_set_name(engine, "AES-256-GCM through the ENGINE API") == 1 &&
                          ENGINE_set_ciphers(engine, Ciphers) == 1 &&
                          ENGINE_set_default_ciphers(engine) == 1;
  EXPECT_TRUE(registered) << "the engine cipher could not be registered";
  // Starts the count afresh, as an earlier object in the same process may have left it above zero.
  contexts_initialised = 0;
}

EngineGcmCipher::~EngineGcmCipher() {
  // Takes the engine out of the cipher table first, so that new lookups no longer find it, then
  // drops the reference from ENGINE_new.
  ENGINE_unregister_ciphers(engine);
  ENGINE_free(engine);
  engine = nullptr;
}

int EngineGcmCipher::ContextsInitialised() const { return contexts_initialised; }

}  // namespace jexobase::testing

#pragma GCC diagnostic pop
