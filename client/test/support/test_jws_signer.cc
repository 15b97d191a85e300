#include "support/test_jws_signer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <stdexcept>
#include <utility>

#include "core/base64.h"

namespace jexobase::testing {
namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  ERR_clear_error();
  throw std::runtime_error(std::string("test JWS signer: ") + what);
}

using BignumPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

BignumPtr Param(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  Check(EVP_PKEY_get_bn_param(key, name, &bn) == 1, name);
  return BignumPtr(bn, &BN_free);
}

std::string Bytes(const BIGNUM* bn, std::size_t size) {
  std::string out(size, '\0');
  Check(BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size)) ==
            static_cast<int>(size),
        "big number size");
  return out;
}

std::string Bytes(const BIGNUM* bn) {
  return Bytes(bn, static_cast<std::size_t>(BN_num_bytes(bn)));
}

// The coordinate and signature-half length of an EC key (P-521: 66).
std::size_t FieldBytes(const EVP_PKEY* key) {
  return static_cast<std::size_t>((EVP_PKEY_get_bits(key) + 7) / 8);
}

const EVP_MD* Hash(const std::string& alg) {
  const std::string bits = alg.substr(2);
  if (bits == "256") return EVP_sha256();
  if (bits == "384") return EVP_sha384();
  if (bits == "512") return EVP_sha512();
  throw std::invalid_argument("test JWS signer: no hash for " + alg);
}

std::string DerToJose(const std::string& der, std::size_t half) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())), &ECDSA_SIG_free);
  Check(sig != nullptr, "DER signature");
  return Bytes(ECDSA_SIG_get0_r(sig.get()), half) + Bytes(ECDSA_SIG_get0_s(sig.get()), half);
}

}  // namespace

TestJwsSigner::TestJwsSigner(testpki::KeyType type, std::string kid)
    : key_(testpki::NewKey(type)), kid_(std::move(kid)) {}

Json::Value TestJwsSigner::PublicJwk() const {
  Json::Value jwk(Json::objectValue);
  if (EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_RSA) {
    jwk["kty"] = "RSA";
    jwk["n"] = base64::encode_url(Bytes(Param(key_.get(), OSSL_PKEY_PARAM_RSA_N).get()));
    jwk["e"] = base64::encode_url(Bytes(Param(key_.get(), OSSL_PKEY_PARAM_RSA_E).get()));
  } else {
    const std::size_t size = FieldBytes(key_.get());
    jwk["kty"] = "EC";
    jwk["crv"] = size == 32 ? "P-256" : size == 48 ? "P-384" : "P-521";
    jwk["x"] = base64::encode_url(Bytes(Param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X).get(), size));
    jwk["y"] = base64::encode_url(Bytes(Param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y).get(), size));
  }
  if (!kid_.empty()) jwk["kid"] = kid_;
  return jwk;
}

std::string TestJwsSigner::KeySet(const std::vector<Json::Value>& jwks) {
  return json::to_string(json::makeObject({{"keys", json::makeArray(jwks)}}));
}

std::string TestJwsSigner::Sign(const std::string& alg, const Json::Value& payload) const {
  Json::Value header(Json::objectValue);
  header["alg"] = alg;
  if (!kid_.empty()) header["kid"] = kid_;
  return SignTexts(alg, json::to_string(header), json::to_string(payload));
}

std::string TestJwsSigner::SignTexts(const std::string& alg, const std::string& header,
                                     const std::string& payload) const {
  const std::string signing_input = base64::encode_url(header) + "." + base64::encode_url(payload);
  return signing_input + "." + base64::encode_url(Signature(alg, signing_input));
}

std::string TestJwsSigner::Signature(const std::string& alg, const std::string& signing_input,
                                     bool der) const {
  const EVP_MD* hash = Hash(alg);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Check(ctx != nullptr, "digest context");
  EVP_PKEY_CTX* key_ctx = nullptr;
  Check(EVP_DigestSignInit(ctx.get(), &key_ctx, hash, nullptr, key_.get()) == 1, "sign init");
  if (alg.rfind("PS", 0) == 0) {
    Check(EVP_PKEY_CTX_set_rsa_padding(key_ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(key_ctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(key_ctx, hash) == 1,
          "PSS parameters");
  }
  const auto* data = reinterpret_cast<const unsigned char*>(signing_input.data());
  std::size_t size = 0;
  Check(EVP_DigestSign(ctx.get(), nullptr, &size, data, signing_input.size()) == 1, "sign size");
  std::string signature(size, '\0');
  Check(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, data,
                       signing_input.size()) == 1,
        "sign");
  signature.resize(size);
  if (alg.rfind("ES", 0) != 0 || der) return signature;
  return DerToJose(signature, FieldBytes(key_.get()));
}

}  // namespace jexobase::testing
