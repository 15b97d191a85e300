#pragma once

// A throw-away X.509 PKI made at test time with OpenSSL: roots, intermediates,
// leaves with host names, OCSP responders and stapled OCSP responses. Nothing
// here is pinned or stored; every run makes fresh keys.

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "raradiver/v1/types.pb.h"

namespace jexobase::testpki {

inline constexpr int64_t kDay = 24 * 60 * 60;

enum class KeyType { kP256, kP384, kP521, kRsa2048 };

// A fresh key pair of that type.
std::shared_ptr<EVP_PKEY> NewKey(KeyType type);

// One certificate with its private key.
struct Issued {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;

  std::string Pem() const;
  std::vector<uint8_t> Der() const;
};

struct CertSpec {
  std::string common_name = {};
  KeyType key_type = KeyType::kP256;
  bool is_ca = false;
  bool ocsp_signing = false;
  std::vector<std::string> dns_names = {};
  // In OpenSSL's configuration syntax: a key usage in place of the default
  // one ("" leaves the extension out), and an extended key usage for a
  // certificate that is not an OCSP signer.
  std::optional<std::string> key_usage = std::nullopt;
  std::string extended_key_usage = {};
  // Validity, in seconds relative to the time the PKI was made.
  int64_t not_before = -30 * kDay;
  int64_t not_after = 365 * kDay;
};

// Issues a certificate under `issuer`, or a self-signed one when it is null.
Issued IssueCert(const CertSpec& spec, const Issued* issuer);

// The public key of a certificate as an uncompressed P-256 point (65 bytes).
std::vector<uint8_t> P256Point(const Issued& issued);

enum class CertStatus { kGood, kRevoked, kUnknown };

struct OcspSpec {
  const Issued* subject = nullptr;  // the certificate the status is about
  const Issued* issuer = nullptr;   // its issuer, for the certificate identifier
  const Issued* signer = nullptr;   // the responder that signs the response
  CertStatus status = CertStatus::kGood;
  const EVP_MD* id_digest = nullptr;  // null: SHA-1
  // thisUpdate and nextUpdate, in seconds relative to the time the PKI was made.
  int64_t this_update = -3600;
  std::optional<int64_t> next_update = 3 * kDay;
};

// A DER-encoded, successful OCSP response holding one status entry.
std::vector<uint8_t> MakeOcspResponse(const OcspSpec& spec);

// A DER-encoded OCSP response with the given response status and no body.
std::vector<uint8_t> MakeOcspStatusOnly(int response_status);

// A chain as the key server sends it: `leaf`, then `intermediates` in order,
// with `ocsp` (DER) stapled to it.
raradiver::v1::StapledX509CertificateChain StapledChain(
    const Issued& leaf, const std::vector<const Issued*>& intermediates,
    const std::vector<uint8_t>& ocsp);

// The standard set, made once per process.
struct TestPki {
  int64_t made_at = 0;  // seconds since the epoch
  Issued root;
  Issued other_root;         // an unrelated trust anchor
  Issued int1;               // issued by root
  Issued int2;               // issued by int1
  Issued leaf;               // issued by int1: "server.example.test", "alt.example.test"
  Issued deep_leaf;          // issued by int2: "deep.example.test", "*.wild.example.test"
  Issued rsa_leaf;           // issued by int1, RSA key: "rsa.example.test"
  Issued p384_leaf;          // issued by int1, P-384 key: "p384.example.test"
  Issued foreign_leaf;       // issued by other_root: "server.example.test"
  Issued responder1;         // OCSP signer issued by int1
  Issued responder2;         // OCSP signer issued by int2
  Issued root_responder;     // OCSP signer issued by root (not a leaf's issuer)
  Issued foreign_responder;  // OCSP signer issued by other_root

  // `leaf` and int1 stapled with a good response of responder1 about the
  // leaf; the fields of `staple` that are set replace those defaults.
  raradiver::v1::StapledX509CertificateChain StapledLeafChain(OcspSpec staple = {}) const;

  static const TestPki& Get();
};

}  // namespace jexobase::testpki
