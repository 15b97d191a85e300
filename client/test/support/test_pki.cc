#include "support/test_pki.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <stdexcept>

namespace jexobase::testpki {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  ERR_clear_error();
  throw std::runtime_error("test PKI: " + what);
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  Check(ok == 1, "add extension");
}

// Process-wide so that the times of all certificates and responses agree.
int64_t MadeAt() {
  static const int64_t t = static_cast<int64_t>(std::time(nullptr));
  return t;
}

std::shared_ptr<ASN1_TIME> TimeAt(int64_t offset) {
  ASN1_TIME* t = ASN1_TIME_set(nullptr, static_cast<time_t>(MadeAt() + offset));
  Check(t != nullptr, "time");
  return std::shared_ptr<ASN1_TIME>(t, &ASN1_TIME_free);
}

}  // namespace

std::shared_ptr<EVP_PKEY> NewKey(KeyType type) {
  const int id = type == KeyType::kRsa2048 ? EVP_PKEY_RSA : EVP_PKEY_EC;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(id, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  Check(ctx != nullptr, "key context");
  Check(EVP_PKEY_keygen_init(ctx.get()) == 1, "keygen init");
  switch (type) {
    case KeyType::kP256:
      Check(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) == 1, "curve");
      break;
    case KeyType::kP384:
      Check(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_secp384r1) == 1, "curve");
      break;
    case KeyType::kP521:
      Check(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_secp521r1) == 1, "curve");
      break;
    case KeyType::kRsa2048:
      Check(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) == 1, "rsa bits");
      break;
  }
  EVP_PKEY* key = nullptr;
  Check(EVP_PKEY_keygen(ctx.get(), &key) == 1, "keygen");
  return std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free);
}

std::string Issued::Pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  Check(bio != nullptr && PEM_write_bio_X509(bio.get(), cert.get()) == 1, "PEM write");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::vector<uint8_t> Issued::Der() const {
  unsigned char* out = nullptr;
  const int len = i2d_X509(cert.get(), &out);
  Check(len > 0, "DER write");
  std::vector<uint8_t> der(out, out + len);
  OPENSSL_free(out);
  return der;
}

Issued IssueCert(const CertSpec& spec, const Issued* issuer) {
  static long serial = 1000;
  Issued out;
  out.key = NewKey(spec.key_type);
  out.cert = std::shared_ptr<X509>(X509_new(), &X509_free);
  X509* x = out.cert.get();
  Check(x != nullptr, "X509_new");
  X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : x;
  EVP_PKEY* issuer_key = issuer != nullptr ? issuer->key.get() : out.key.get();

  Check(X509_set_version(x, 2) == 1, "version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial) == 1, "serial");
  Check(ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(MadeAt() + spec.not_before)) !=
            nullptr,
        "notBefore");
  Check(ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(MadeAt() + spec.not_after)) !=
            nullptr,
        "notAfter");
  X509_NAME* name = X509_get_subject_name(x);
  Check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Test PKI"), -1, -1,
                                   0) == 1,
        "O");
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(spec.common_name.c_str()),
                                   -1, -1, 0) == 1,
        "CN");
  Check(X509_set_issuer_name(x, X509_get_subject_name(issuer_cert)) == 1, "issuer name");
  Check(X509_set_pubkey(x, out.key.get()) == 1, "pubkey");

  AddExt(x, issuer_cert, NID_subject_key_identifier, "hash");
  AddExt(x, issuer_cert, NID_authority_key_identifier, "keyid:always");
  AddExt(x, issuer_cert, NID_basic_constraints,
         spec.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  const std::string key_usage = spec.key_usage.value_or(
      spec.is_ca ? "keyCertSign,cRLSign,digitalSignature" : "digitalSignature");
  if (!key_usage.empty()) AddExt(x, issuer_cert, NID_key_usage, "critical," + key_usage);
  const std::string extended_key_usage =
      spec.ocsp_signing ? "OCSPSigning" : spec.extended_key_usage;
  if (!extended_key_usage.empty()) AddExt(x, issuer_cert, NID_ext_key_usage, extended_key_usage);
  if (!spec.dns_names.empty()) {
    std::string san;
    for (const auto& n : spec.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    AddExt(x, issuer_cert, NID_subject_alt_name, san);
  }
  Check(X509_sign(x, issuer_key, EVP_sha256()) > 0, "sign");
  return out;
}

std::vector<uint8_t> P256Point(const Issued& issued) {
  const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(issued.key.get());
  Check(ec != nullptr, "not an EC key");
  std::vector<uint8_t> point(65);
  Check(EC_POINT_point2oct(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec),
                           POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(),
                           nullptr) == point.size(),
        "point export");
  return point;
}

std::vector<uint8_t> MakeOcspResponse(const OcspSpec& spec) {
  Check(spec.subject && spec.issuer && spec.signer, "incomplete OCSP spec");
  std::unique_ptr<OCSP_BASICRESP, decltype(&OCSP_BASICRESP_free)> basic(OCSP_BASICRESP_new(),
                                                                        &OCSP_BASICRESP_free);
  Check(basic != nullptr, "basic response");
  std::unique_ptr<OCSP_CERTID, decltype(&OCSP_CERTID_free)> id(
      OCSP_cert_to_id(spec.id_digest != nullptr ? spec.id_digest : EVP_sha1(),
                      spec.subject->cert.get(), spec.issuer->cert.get()),
      &OCSP_CERTID_free);
  Check(id != nullptr, "cert id");

  const auto this_update = TimeAt(spec.this_update);
  std::shared_ptr<ASN1_TIME> next_update;
  if (spec.next_update) next_update = TimeAt(*spec.next_update);
  std::shared_ptr<ASN1_TIME> revoked_at;
  int status = V_OCSP_CERTSTATUS_GOOD;
  int reason = 0;
  if (spec.status == CertStatus::kRevoked) {
    status = V_OCSP_CERTSTATUS_REVOKED;
    reason = OCSP_REVOKED_STATUS_KEYCOMPROMISE;
    revoked_at = TimeAt(-2 * kDay);
  } else if (spec.status == CertStatus::kUnknown) {
    status = V_OCSP_CERTSTATUS_UNKNOWN;
  }
  Check(OCSP_basic_add1_status(basic.get(), id.get(), status, reason, revoked_at.get(),
                               this_update.get(), next_update.get()) != nullptr,
        "add status");
  Check(OCSP_basic_sign(basic.get(), spec.signer->cert.get(), spec.signer->key.get(), EVP_sha256(),
                        nullptr, 0) == 1,
        "OCSP sign");
  std::unique_ptr<OCSP_RESPONSE, decltype(&OCSP_RESPONSE_free)> resp(
      OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()), &OCSP_RESPONSE_free);
  Check(resp != nullptr, "OCSP response");
  unsigned char* out = nullptr;
  const int len = i2d_OCSP_RESPONSE(resp.get(), &out);
  Check(len > 0, "OCSP DER");
  std::vector<uint8_t> der(out, out + len);
  OPENSSL_free(out);
  return der;
}

std::vector<uint8_t> MakeOcspStatusOnly(int response_status) {
  std::unique_ptr<OCSP_RESPONSE, decltype(&OCSP_RESPONSE_free)> resp(
      OCSP_response_create(response_status, nullptr), &OCSP_RESPONSE_free);
  Check(resp != nullptr, "OCSP response");
  unsigned char* out = nullptr;
  const int len = i2d_OCSP_RESPONSE(resp.get(), &out);
  Check(len > 0, "OCSP DER");
  std::vector<uint8_t> der(out, out + len);
  OPENSSL_free(out);
  return der;
}

raradiver::v1::StapledX509CertificateChain StapledChain(
    const Issued& leaf, const std::vector<const Issued*>& intermediates,
    const std::vector<uint8_t>& ocsp) {
  raradiver::v1::StapledX509CertificateChain chain;
  chain.add_certificates()->set_pem(leaf.Pem());
  for (const Issued* intermediate : intermediates) {
    chain.add_certificates()->set_pem(intermediate->Pem());
  }
  chain.mutable_ocsp_staple()->set_der(std::string(ocsp.begin(), ocsp.end()));
  return chain;
}

raradiver::v1::StapledX509CertificateChain TestPki::StapledLeafChain(OcspSpec staple) const {
  if (staple.subject == nullptr) staple.subject = &leaf;
  if (staple.issuer == nullptr) staple.issuer = &int1;
  if (staple.signer == nullptr) staple.signer = &responder1;
  return StapledChain(leaf, {&int1}, MakeOcspResponse(staple));
}

const TestPki& TestPki::Get() {
  static const TestPki pki = [] {
    TestPki p;
    p.made_at = MadeAt();
    p.root = IssueCert({.common_name = "Test Root", .is_ca = true}, nullptr);
    p.other_root = IssueCert({.common_name = "Other Root", .is_ca = true}, nullptr);
    p.int1 = IssueCert({.common_name = "Test Intermediate 1", .is_ca = true}, &p.root);
    p.int2 = IssueCert({.common_name = "Test Intermediate 2", .is_ca = true}, &p.int1);
    p.leaf = IssueCert(
        {.common_name = "server", .dns_names = {"server.example.test", "alt.example.test"}},
        &p.int1);
    p.deep_leaf = IssueCert(
        {.common_name = "deep", .dns_names = {"deep.example.test", "*.wild.example.test"}},
        &p.int2);
    p.rsa_leaf = IssueCert(
        {.common_name = "rsa", .key_type = KeyType::kRsa2048, .dns_names = {"rsa.example.test"}},
        &p.int1);
    p.p384_leaf = IssueCert(
        {.common_name = "p384", .key_type = KeyType::kP384, .dns_names = {"p384.example.test"}},
        &p.int1);
    p.foreign_leaf =
        IssueCert({.common_name = "foreign", .dns_names = {"server.example.test"}}, &p.other_root);
    p.responder1 = IssueCert({.common_name = "OCSP 1", .ocsp_signing = true}, &p.int1);
    p.responder2 = IssueCert({.common_name = "OCSP 2", .ocsp_signing = true}, &p.int2);
    p.root_responder = IssueCert({.common_name = "OCSP root", .ocsp_signing = true}, &p.root);
    p.foreign_responder =
        IssueCert({.common_name = "OCSP foreign", .ocsp_signing = true}, &p.other_root);
    return p;
  }();
  return pki;
}

}  // namespace jexobase::testpki
