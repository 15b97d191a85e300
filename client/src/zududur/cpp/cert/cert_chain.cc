#include "zududur/cpp/cert/cert_chain.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gsl/narrow>
#include <optional>

#include "zududur/cpp/cert/end_of_stream_exception.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/library_init.h"
#include "zududur/cpp/openssl_buffer.h"
#include "zududur/cpp/openssl_fail.h"

namespace jexobase::jexobox::cert {
namespace {

constexpr int kP256Nid = 415;
// Clock difference tolerated between us and the OCSP responder: 7 days.
constexpr int64_t kOcspLeewaySeconds = 604800;

using util::openssl_fail;

// A memory BIO holding `text`.
BIO_Ptr bio_with_text(const std::string& text) {
  BIO_Ptr bio(BIO_new(BIO_s_mem()));
  if (!bio) openssl_fail(ZududurError::OPENSSL_SETUP_FAILED);
  // Reading past the end is the end of the text, not "try again later".
  BIO_set_mem_eof_return(bio.get(), 0);
  const int size = gsl::narrow<int>(text.size());
  if (size > 0 && BIO_write(bio.get(), text.data(), size) != size)
    openssl_fail(ZududurError::OPENSSL_SETUP_FAILED);
  return bio;
}

// The DER bytes of the next PEM block of `bio`, of any block type.
std::vector<uint8_t> PEM_read_bio_wrapper(BIO* bio) {
  ERR_clear_error();
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  const util::OpenSSLBuffer<char> name_holder(name);
  const util::OpenSSLBuffer<char> header_holder(header);
  const util::OpenSSLBuffer<unsigned char> data_holder(data);
  if (ok == 1) return data_holder.as_vec(gsl::narrow<unsigned long>(len));

  const unsigned long error = ERR_peek_last_error();
  ERR_clear_error();
  if (ERR_GET_REASON(error) == PEM_R_NO_START_LINE) throw EndOfStreamException();
  throw CryptoException(ZududurError::BAD_CERT_BUNDLE);
}

X509_Ptr parse_der(const std::vector<uint8_t>& der) {
  const unsigned char* in = der.data();
  X509_Ptr x(d2i_X509(nullptr, &in, gsl::narrow<long>(der.size())));
  if (!x) openssl_fail(ZududurError::CERT_DECODE_FAILED);
  return x;
}

// Seconds since the epoch of a well-formed ASN.1 time into `out`; false when
// the time is missing or cannot be read.
bool seconds_of(const ASN1_GENERALIZEDTIME* t, int64_t& out) {
  std::tm tm{};
  if (t == nullptr || ASN1_GENERALIZEDTIME_check(t) != 1 || ASN1_TIME_to_tm(t, &tm) != 1)
    return false;
  out = static_cast<int64_t>(timegm(&tm));
  return true;
}

// The validity window of an OCSP status entry at time `at`: this update at
// most `leeway` in the future and, for a non-negative `max_age`, at most
// `max_age` in the past; next update (when present) at most `leeway` in the
// past and not before this update. Returns the code of the last failed test,
// or nothing when all pass.
std::optional<ZududurError> ocsp_validity_failure(const ASN1_GENERALIZEDTIME* this_update,
                                                  const ASN1_GENERALIZEDTIME* next_update,
                                                  int64_t at, int64_t leeway, int64_t max_age) {
  std::optional<ZududurError> failure;
  int64_t this_s = 0;
  const bool has_this = seconds_of(this_update, this_s);
  if (!has_this) {
    failure = ZududurError::OCSP_INVALID_PERIOD;
  } else {
    if (this_s > at + leeway) failure = ZududurError::OCSP_NOT_YET_VALID;
    if (max_age >= 0 && this_s <= at - max_age) failure = ZududurError::OCSP_EXPIRED;
  }
  if (next_update == nullptr) return failure;

  int64_t next_s = 0;
  const bool has_next = seconds_of(next_update, next_s);
  if (!has_next) {
    failure = ZududurError::OCSP_INVALID_PERIOD;
  } else if (next_s <= at - leeway) {
    failure = ZududurError::OCSP_EXPIRED;
  }
  if (has_this && has_next && next_s < this_s) failure = ZududurError::OCSP_INVALID_PERIOD;
  return failure;
}

// The leaf's status in a stapled OCSP response must be "good", signed by a
// responder that the roots vouch for and current at time `at`.
void check_ocsp(const std::vector<uint8_t>& der, X509* leaf, X509* issuer,
                STACK_OF(X509) * intermediates, X509_STORE* store, int64_t at, int max_age) {
  const unsigned char* in = der.data();
  util::OCSP_RESPONSE_Ptr response(d2i_OCSP_RESPONSE(nullptr, &in, gsl::narrow<long>(der.size())));
  if (!response) openssl_fail(ZududurError::OCSP_DECODE_FAILED);
  if (OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL)
    openssl_fail(ZududurError::OCSP_NOT_SUCCESSFUL);
  util::OCSP_BASICRESP_Ptr basic(OCSP_response_get1_basic(response.get()));
  if (!basic) openssl_fail(ZududurError::OPENSSL_SETUP_FAILED);
  if (OCSP_basic_verify(basic.get(), intermediates, store, 0) != 1)
    openssl_fail(ZududurError::OCSP_SIGNATURE_FAILED);
  if (issuer == nullptr) openssl_fail(ZududurError::OCSP_SIGNATURE_FAILED);

  int status = -1;
  int reason = -1;
  ASN1_GENERALIZEDTIME* revoked_at = nullptr;
  ASN1_GENERALIZEDTIME* this_update = nullptr;
  ASN1_GENERALIZEDTIME* next_update = nullptr;
  // Responders key their entries by a SHA-1 or a SHA-256 identifier.
  bool found = false;
  for (const EVP_MD* md : {EVP_sha1(), EVP_sha256()}) {
    util::OCSP_CERTID_Ptr id(OCSP_cert_to_id(md, leaf, issuer));
    if (!id) openssl_fail(ZududurError::OCSP_SIGNATURE_FAILED);
    if (OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revoked_at, &this_update,
                              &next_update) == 1) {
      found = true;
      break;
    }
  }
  if (!found) openssl_fail(ZududurError::OCSP_NO_STATUS);
  if (status != V_OCSP_CERTSTATUS_GOOD || revoked_at != nullptr)
    openssl_fail(ZududurError::OCSP_NOT_GOOD);

  if (const auto failure =
          ocsp_validity_failure(this_update, next_update, at, kOcspLeewaySeconds, max_age))
    openssl_fail(*failure);
}

}  // namespace

Cert::Cert(std::vector<uint8_t>&& der) : der_(std::move(der)), x509_(parse_der(der_)) {}

CertStack::CertStack(const std::string& pem)
    : bio_(bio_with_text(pem)), stack_(sk_X509_new_null()) {
  if (!stack_) openssl_fail(ZududurError::OPENSSL_SETUP_FAILED);
  constexpr std::size_t kMaxCerts = 8;
  certs_.reserve(kMaxCerts + 1);
  // One block more than allowed is read, so that an oversized bundle shows.
  for (std::size_t i = 0; i <= kMaxCerts; ++i) {
    std::vector<uint8_t> der;
    try {
      der = PEM_read_bio_wrapper(bio_.get());
    } catch (const EndOfStreamException&) {
      break;
    }
    certs_.emplace_back(std::move(der));
    if (sk_X509_push(stack_.get(), certs_.back().x509()) <= 0)
      openssl_fail(ZududurError::OPENSSL_SETUP_FAILED);
  }
  if (certs_.empty() || certs_.size() > kMaxCerts) openssl_fail(ZududurError::BAD_CERT_BUNDLE);
}

X509_Ptr zududur_verify_cert_chain(const std::string& roots, const std::string& intermediates,
                                   const std::string& leaf,
                                   const std::vector<std::string>& hostnames, const std::tm* time,
                                   const std::vector<uint8_t>* ocsp, int max_ocsp_age_s) {
  init::init_libcrypto_once();
  ERR_clear_error();

  const CertStack trusted(roots);
  const CertStack untrusted(intermediates);

  X509_Ptr leaf_cert;
  {
    const BIO_Ptr bio = bio_with_text(leaf);
    std::vector<uint8_t> der;
    try {
      der = PEM_read_bio_wrapper(bio.get());
    } catch (const EndOfStreamException&) {
      openssl_fail(ZududurError::BAD_CERT_BUNDLE);
    }
    leaf_cert = parse_der(der);
  }

  util::X509_STORE_Ptr store(X509_STORE_new());
  if (!store) openssl_fail(ZududurError::OPENSSL_SETUP_FAILED);
  for (const Cert& root : trusted.certs()) {
    if (X509_STORE_add_cert(store.get(), root.x509()) != 1)
      openssl_fail(ZududurError::OPENSSL_SETUP_FAILED);
  }

  // A given time governs every check that depends on the clock: set on the
  // store, it also reaches the OCSP responder's certificate check.
  std::optional<time_t> at;
  if (time != nullptr) {
    std::tm utc = *time;
    at = timegm(&utc);
    X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), *at);
  }

  util::X509_STORE_CTX_Ptr ctx(X509_STORE_CTX_new());
  if (!ctx) openssl_fail(ZududurError::OPENSSL_SETUP_FAILED);
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf_cert.get(), untrusted.stack()) != 1)
    openssl_fail(ZududurError::OPENSSL_SETUP_FAILED);
  if (at) X509_STORE_CTX_set_time(ctx.get(), 0, *at);
  // The leaf binds a server's signing key, so a certificate issued for
  // another purpose must not pass: its extended key usage, where present,
  // must allow serverAuth, and its key usage, where present, must allow
  // digitalSignature (the TLS-server purpose also accepts key encipherment or
  // agreement alone, which signs nothing).
  if (X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) != 1)
    openssl_fail(ZududurError::OPENSSL_SETUP_FAILED);
  if (X509_verify_cert(ctx.get()) != 1) openssl_fail(ZududurError::CHAIN_VERIFICATION_FAILED);
  if ((X509_get_extension_flags(leaf_cert.get()) & EXFLAG_KUSAGE) != 0 &&
      (X509_get_key_usage(leaf_cert.get()) & KU_DIGITAL_SIGNATURE) == 0)
    openssl_fail(ZududurError::CHAIN_VERIFICATION_FAILED);

  // The certificate that signed the leaf, as chain building found it; the
  // OCSP identifier of the leaf is made from it.
  X509_Ptr issuer;
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
      chain != nullptr && sk_X509_num(chain) >= 2) {
    X509* found = sk_X509_value(chain, 1);
    if (found != nullptr && X509_up_ref(found) == 1) issuer.reset(found);
  }
  ctx.reset();

  bool matched = false;
  for (const std::string& name : hostnames) {
    if (X509_check_host(leaf_cert.get(), name.data(), name.size(), 0, nullptr) == 1) {
      matched = true;
      break;
    }
  }
  if (!matched) openssl_fail(ZududurError::HOSTNAME_MISMATCH);

  if (ocsp != nullptr) {
    const int64_t now = at ? static_cast<int64_t>(*at) : static_cast<int64_t>(std::time(nullptr));
    check_ocsp(*ocsp, leaf_cert.get(), issuer.get(), untrusted.stack(), store.get(), now,
               max_ocsp_age_s);
  }
  ERR_clear_error();
  return leaf_cert;
}

signing::p256::PublicKey zududur_extract_cert_pubkey(const X509* leaf) {
  init::init_libcrypto_once();
  EVP_PKEY* pkey = leaf != nullptr ? X509_get0_pubkey(leaf) : nullptr;
  if (pkey == nullptr) openssl_fail(ZududurError::CERT_DECODE_FAILED);
  if (EVP_PKEY_base_id(pkey) != EVP_PKEY_EC) openssl_fail(ZududurError::BAD_KEY_TYPE);

  const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(pkey);
  const EC_GROUP* group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
  const EC_POINT* point = ec != nullptr ? EC_KEY_get0_public_key(ec) : nullptr;
  if (group == nullptr || point == nullptr) openssl_fail(ZududurError::OPENSSL_SETUP_FAILED);
  if (EC_GROUP_get_curve_name(group) != kP256Nid) openssl_fail(ZududurError::BAD_KEY_TYPE);

  util::BN_CTX_Ptr bn_ctx(BN_CTX_new());
  if (!bn_ctx) openssl_fail(ZududurError::OPENSSL_SETUP_FAILED);
  signing::p256::PublicKey out{};
  out[0] = kKeyVersion;
  out[1] = kP256PublicKeyType;
  if (EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data() + 2,
                         out.size() - 2, bn_ctx.get()) != out.size() - 2)
    openssl_fail(ZududurError::P256_PUBLIC_KEY_EXPORT_FAILED);
  return out;
}

signing::p256::PublicKey verify_cert_chain(const std::string& roots,
                                           const std::string& intermediates,
                                           const std::string& leaf,
                                           const std::vector<std::string>& hostnames,
                                           const std::tm* time, const std::vector<uint8_t>* ocsp,
                                           int max_ocsp_age_s) {
  const X509_Ptr leaf_cert =
      zududur_verify_cert_chain(roots, intermediates, leaf, hostnames, time, ocsp, max_ocsp_age_s);
  return zududur_extract_cert_pubkey(leaf_cert.get());
}

void verify_cert_chain_without_extraction(const std::string& roots,
                                          const std::string& intermediates, const std::string& leaf,
                                          const std::vector<std::string>& hostnames,
                                          const std::tm* time, const std::vector<uint8_t>* ocsp,
                                          int max_ocsp_age_s) {
  zududur_verify_cert_chain(roots, intermediates, leaf, hostnames, time, ocsp, max_ocsp_age_s);
}

}  // namespace jexobase::jexobox::cert
