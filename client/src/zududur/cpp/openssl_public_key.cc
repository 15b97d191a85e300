#include "zududur/cpp/openssl_public_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "zududur/cpp/library_init.h"
#include "zududur/cpp/openssl_fail.h"

namespace jexobase::jexobox::signing::hilev {
namespace {

static_assert(NID_X9_62_prime256v1 == 415 && NID_secp384r1 == 715 && NID_secp521r1 == 716,
              "curve numbers of the key format");
static_assert(EVP_PKEY_RSA == 6 && EVP_PKEY_EC == 408, "key kinds of the key format");

using util::openssl_fail;

using util::BIGNUM_Ptr;
using util::BIO_Ptr;
using util::EC_KEY_Ptr;
using util::ECDSA_SIG_Ptr;
using util::EVP_MD_CTX_Ptr;
using util::RSA_Ptr;

// Unsigned big-endian bytes as a big number.
BIGNUM_Ptr string_to_bn(const char* data, std::size_t size) {
  if (size > 0x7FFFFFFE) openssl_fail(ZududurError::BIGNUM_FAILED);
  BIGNUM_Ptr bn(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(data), static_cast<int>(size), nullptr));
  if (!bn) openssl_fail(ZududurError::BIGNUM_FAILED);
  return bn;
}

BIGNUM_Ptr string_to_bn(const std::string& bytes) {
  return string_to_bn(bytes.data(), bytes.size());
}

// The curve's size in bytes, rounded up (P-521: 66).
std::size_t get_group_degree_in_bytes(const EC_KEY* key) {
  const EC_GROUP* group = EC_KEY_get0_group(key);
  if (group == nullptr) openssl_fail(ZududurError::BAD_CURVE);
  return static_cast<std::size_t>((EC_GROUP_get_degree(group) + 7) / 8);
}

int curve_nid(PublicKeyEC::Curve curve) {
  switch (curve) {
    case PublicKeyEC::Curve::P256:
      return NID_X9_62_prime256v1;
    case PublicKeyEC::Curve::P384:
      return NID_secp384r1;
    case PublicKeyEC::Curve::P521:
      return NID_secp521r1;
  }
  openssl_fail(ZududurError::BAD_CURVE);
}

// The hash of a digest selector, ignoring the padding; null outside the table.
const EVP_MD* digest_hash(Digest digest) {
  switch (digest) {
    case Digest::SHA256:
    case Digest::PSS_SHA256:
      return EVP_sha256();
    case Digest::SHA384:
    case Digest::PSS_SHA384:
      return EVP_sha384();
    case Digest::SHA512:
    case Digest::PSS_SHA512:
      return EVP_sha512();
  }
  return nullptr;
}

void pkey_verify(const EVP_MD* hash, EVP_PKEY* key, std::string_view message,
                 const unsigned char* signature, std::size_t signature_size, bool pss) {
  EVP_MD_CTX_Ptr ctx(EVP_MD_CTX_new());
  if (!ctx) openssl_fail(ZududurError::OPENSSL_SETUP_FAILED);

  EVP_PKEY_CTX* key_ctx = nullptr;  // owned by ctx
  if (EVP_DigestVerifyInit(ctx.get(), &key_ctx, hash, nullptr, key) != 1)
    openssl_fail(ZududurError::VERIFICATION_FAILED);
  if (pss) {
    // The salt length stays OpenSSL's verification default, which reads it
    // from the signature.
    if (EVP_PKEY_CTX_set_rsa_padding(key_ctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(key_ctx, hash) <= 0)
      openssl_fail(ZududurError::PSS_PARAMS_FAILED);
  }
  if (EVP_DigestUpdate(ctx.get(), message.data(), message.size()) != 1)
    openssl_fail(ZududurError::VERIFICATION_FAILED);
  if (EVP_DigestVerifyFinal(ctx.get(), signature, signature_size) != 1)
    openssl_fail(ZududurError::VERIFICATION_FAILED);
}

EVP_PKEY_Ptr new_pkey() {
  EVP_PKEY_Ptr pkey(EVP_PKEY_new());
  if (!pkey) openssl_fail(ZududurError::OPENSSL_SETUP_FAILED);
  return pkey;
}

}  // namespace

EVP_PKEY* OpenSSLPublicKey::key() const {
  if (!key_) throw CryptoException(ZududurError::INVALID_ARGUMENT);
  return key_.get();
}

std::string OpenSSLPublicKey::Serialize() const {
  EVP_PKEY* pkey = key();
  init::init_libcrypto_once();
  BIO_Ptr bio(BIO_new(BIO_s_mem()));
  if (!bio) openssl_fail(ZududurError::OPENSSL_SETUP_FAILED);
  if (PEM_write_bio_PUBKEY(bio.get(), pkey) != 1) openssl_fail(ZududurError::PEM_WRITE_FAILED);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0 || data == nullptr) openssl_fail(ZududurError::OPENSSL_SETUP_FAILED);
  return std::string(data, static_cast<std::size_t>(size));
}

PublicKeyRSA PublicKeyRSA::Load(const std::string& n, const std::string& e) {
  init::init_libcrypto_once();
  BIGNUM_Ptr modulus = string_to_bn(n);
  BIGNUM_Ptr exponent = string_to_bn(e);

  RSA_Ptr rsa(RSA_new());
  if (!rsa) openssl_fail(ZududurError::OPENSSL_SETUP_FAILED);
  if (RSA_set0_key(rsa.get(), modulus.get(), exponent.get(), nullptr) != 1)
    openssl_fail(ZududurError::RSA_SET_FAILED);
  // The RSA object owns both numbers now.
  modulus.release();
  exponent.release();

  EVP_PKEY_Ptr pkey = new_pkey();
  if (EVP_PKEY_assign(pkey.get(), EVP_PKEY_RSA, rsa.get()) != 1)
    openssl_fail(ZududurError::PKEY_WRAP_FAILED);
  rsa.release();  // owned by pkey
  return PublicKeyRSA(std::move(pkey));
}

void PublicKeyRSA::VerifyRSA(std::string_view message, Digest digest,
                             std::string_view signature) const {
  EVP_PKEY* pkey = key();
  const EVP_MD* hash = digest_hash(digest);
  if (hash == nullptr) throw CryptoException(ZududurError::INVALID_ARGUMENT);
  const bool pss =
      digest == Digest::PSS_SHA256 || digest == Digest::PSS_SHA384 || digest == Digest::PSS_SHA512;
  init::init_libcrypto_once();
  pkey_verify(hash, pkey, message, reinterpret_cast<const unsigned char*>(signature.data()),
              signature.size(), pss);
}

PublicKeyEC PublicKeyEC::Load(Curve curve, const std::string& x, const std::string& y) {
  init::init_libcrypto_once();
  BIGNUM_Ptr bx = string_to_bn(x);
  BIGNUM_Ptr by = string_to_bn(y);
  const int nid = curve_nid(curve);

  EC_KEY_Ptr ec(EC_KEY_new_by_curve_name(nid));
  if (!ec) openssl_fail(ZududurError::OPENSSL_SETUP_FAILED);
  const std::size_t size = get_group_degree_in_bytes(ec.get());
  if (x.size() != size || y.size() != size) openssl_fail(ZududurError::BAD_COORDINATE_LENGTH);
  // Also rejects points that are not on the curve.
  if (EC_KEY_set_public_key_affine_coordinates(ec.get(), bx.get(), by.get()) != 1)
    openssl_fail(ZududurError::EC_COORDINATES_REJECTED);

  EVP_PKEY_Ptr pkey = new_pkey();
  if (EVP_PKEY_assign(pkey.get(), EVP_PKEY_EC, ec.get()) != 1)
    openssl_fail(ZududurError::PKEY_WRAP_FAILED);
  ec.release();  // owned by pkey
  return PublicKeyEC(std::move(pkey));
}

void PublicKeyEC::VerifyEC(std::string_view message, Digest digest,
                           std::string_view signature) const {
  EVP_PKEY* pkey = key();
  init::init_libcrypto_once();
  const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(pkey);
  if (ec == nullptr) openssl_fail(ZududurError::INVALID_ARGUMENT);
  const std::size_t size = get_group_degree_in_bytes(ec);
  if (signature.size() != 2 * size) openssl_fail(ZududurError::BAD_COORDINATE_LENGTH);

  BIGNUM_Ptr r = string_to_bn(signature.data(), size);
  BIGNUM_Ptr s = string_to_bn(signature.data() + size, size);
  ECDSA_SIG_Ptr sig(ECDSA_SIG_new());
  if (!sig) openssl_fail(ZududurError::OPENSSL_SETUP_FAILED);
  if (ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1)
    openssl_fail(ZududurError::INVALID_ARGUMENT);
  // The signature object owns both numbers now.
  r.release();
  s.release();

  const int der_size = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (der_size < 1) openssl_fail(ZududurError::DER_ENCODE_FAILED);
  std::vector<unsigned char> der(static_cast<std::size_t>(der_size));
  unsigned char* out = der.data();
  if (i2d_ECDSA_SIG(sig.get(), &out) != der_size) openssl_fail(ZududurError::DER_ENCODE_FAILED);

  if (digest != Digest::SHA256 && digest != Digest::SHA384 && digest != Digest::SHA512)
    openssl_fail(ZududurError::INVALID_ARGUMENT);
  pkey_verify(digest_hash(digest), pkey, message, der.data(), der.size(), false);
}

}  // namespace jexobase::jexobox::signing::hilev
