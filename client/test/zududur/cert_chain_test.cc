/*
 * Checks certificate chain verification, P-256 leaf key extraction and the handling of a supplied
 * OCSP response, with certificates taken from one shared PKI object. The table-driven tests change
 * one ingredient of a working Chain and compare the number from Verify, 0 or the exception's code,
 * with the row's expected code, so they pin down the kind of refusal as well as the refusal
 * itself. Times are offsets in seconds from the moment the PKI was made; Utc converts them when a
 * test fixes the verification time, and a null pointer is passed otherwise. OCSP responses are
 * built from an OcspSpec that holds bare pointers to certificates, which must stay alive until the
 * response is made.
 */
#include "zududur/cpp/cert/cert_chain.h"

#include <gtest/gtest.h>
#include <openssl/ocsp.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "support/test_pki.h"
#include "zududur/cpp/crypto_exception.h"

namespace jexobase::jexobox::cert {
namespace {

using testpki::CertStatus;
using testpki::Issued;
using testpki::kDay;
using testpki::OcspSpec;
using testpki::TestPki;

// The OCSP cases depend on this limit: responses 15 and 20 days old must exceed it, while ones 10
// and 11 days old must stay below it.
constexpr int kMaxAge = 14 * kDay;  // what the server-key code passes

const TestPki& Pki() { return TestPki::Get(); }

// PEM text for one verification plus the acceptable host names. The three strings are filled by
// position, so swapping two of them still compiles.
struct Chain {
  std::string roots;
  std::string intermediates;
  std::string leaf;
  std::vector<std::string> hosts;
};

// The leaf issued by the one intermediate.
Chain ShortChain() {
  return {Pki().root.Pem(), Pki().int1.Pem(), Pki().leaf.Pem(), {"server.example.test"}};
}

// The leaf under two intermediates, bundled leaf-first.
Chain LongChain() {
  return {Pki().root.Pem(),
          Pki().int2.Pem() + Pki().int1.Pem(),
          Pki().deep_leaf.Pem(),
          {"deep.example.test"}};
}

// Uses gmtime_r rather than local time, so the result does not depend on the machine's time zone.
// The value is returned by copy; callers keep it in a local variable because Verify takes a
// pointer.
std::tm Utc(int64_t offset_from_pki) {
  const time_t t = static_cast<time_t>(Pki().made_at + offset_from_pki);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

// 0 when the chain verifies, else the CryptoException code.
int32_t Verify(const Chain& c, const std::vector<uint8_t>* ocsp = nullptr, int max_age = kMaxAge,
               const std::tm* at = nullptr) {
  // Only CryptoException becomes a code. Any other exception leaves the helper and fails the
  // running test.
  try {
    // The callee takes the time before the response, the reverse of this helper's own parameter
    // order.
    verify_cert_chain_without_extraction(c.roots, c.intermediates, c.leaf, c.hosts, at, ocsp,
                                         max_age);
  } catch (const CryptoException& e) {
    return e.code();
  }
  return 0;
}

// Builds the expected key separately from the code under test: the two leading bytes 1 and 5, then
// the point taken from the issued certificate.
signing::p256::PublicKey Encoded(const Issued& issued) {
  const std::vector<uint8_t> point = testpki::P256Point(issued);
  signing::p256::PublicKey pk{};
  pk[0] = 1;
  pk[1] = 5;
  // The copy is bounded by the source alone, so the point may have at most pk.size() - 2 bytes.
  std::copy(point.begin(), point.end(), pk.begin() + 2);
  return pk;
}

TEST(CertChainTest, ValidChainsReturnTheLeafKey) {
  const Chain short_chain = ShortChain();
  EXPECT_EQ(verify_cert_chain(short_chain.roots, short_chain.intermediates, short_chain.leaf,
                              short_chain.hosts, nullptr, nullptr, kMaxAge),
            Encoded(Pki().leaf));
  const Chain long_chain = LongChain();
  EXPECT_EQ(verify_cert_chain(long_chain.roots, long_chain.intermediates, long_chain.leaf,
                              long_chain.hosts, nullptr, nullptr, kMaxAge),
            Encoded(Pki().deep_leaf));
  // The returned handle is the leaf itself.
  const X509_Ptr leaf =
      zududur_verify_cert_chain(short_chain.roots, short_chain.intermediates, short_chain.leaf,
                                short_chain.hosts, nullptr, nullptr, kMaxAge);
  // ASSERT stops the test here, because the comparison below needs a real certificate.
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(X509_cmp(leaf.get(), Pki().leaf.cert.get()), 0);
}

// Separates the two steps: a chain with an RSA or P-384 leaf verifies, and only taking the key out
// of it is refused.
TEST(CertChainTest, LeafKeyMustBeP256) {
  const Chain rsa{Pki().root.Pem(), Pki().int1.Pem(), Pki().rsa_leaf.Pem(), {"rsa.example.test"}};
  const Chain p384{
      Pki().root.Pem(), Pki().int1.Pem(), Pki().p384_leaf.Pem(), {"p384.example.test"}};
  for (const Chain& c : {rsa, p384}) {
    EXPECT_EQ(Verify(c), 0);  // the chain itself is fine
    try {
      verify_cert_chain(c.roots, c.intermediates, c.leaf, c.hosts, nullptr, nullptr, kMaxAge);
      // Without this line a call that does not throw would leave the try block quietly and the
      // test would pass.
      ADD_FAILURE() << "extraction of a non-P-256 key succeeded";
    } catch (const CryptoException& e) {
      EXPECT_EQ(e.code(), ZududurError::BAD_KEY_TYPE);
    }
  }
  // A null certificate is reported as a decoding failure, not as a wrong key type.
  try {
    zududur_extract_cert_pubkey(nullptr);
    ADD_FAILURE() << "no certificate, no key";
  } catch (const CryptoException& e) {
    EXPECT_EQ(e.code(), ZududurError::CERT_DECODE_FAILED);
  }
}

TEST(CertChainTest, ChainMustLeadToARoot) {
  const Chain good = ShortChain();
  struct Case {
    const char* name;
    Chain chain;
    std::optional<int64_t> at;  // verification time relative to the PKI's making
    int32_t code;
  };
  // A path has to end in a certificate from the roots bundle, and listing int1 there is not
  // enough, so allowing partial chains would break that row. Unrelated extra roots and the order
  // inside a bundle make no difference. The offsets -60 and 400 days fall outside the
  // certificates' validity, -10 days inside.
  const Case cases[] = {
      {"given time inside validity", good, -10 * kDay, 0},
      {"leaf of another root",
       {good.roots, good.intermediates, Pki().foreign_leaf.Pem(), good.hosts},
       std::nullopt,
       ZududurError::CHAIN_VERIFICATION_FAILED},
      {"other root only",
       {Pki().other_root.Pem(), good.intermediates, good.leaf, good.hosts},
       std::nullopt,
       ZududurError::CHAIN_VERIFICATION_FAILED},
      {"missing intermediate",
       {good.roots, Pki().int2.Pem(), Pki().deep_leaf.Pem(), {"deep.example.test"}},
       std::nullopt,
       ZududurError::CHAIN_VERIFICATION_FAILED},
      {"intermediate given as root only",
       {Pki().int1.Pem(), Pki().int2.Pem(), Pki().deep_leaf.Pem(), {"deep.example.test"}},
       std::nullopt,
       ZududurError::CHAIN_VERIFICATION_FAILED},
      {"before the certificates are valid", good, -60 * kDay,
       ZududurError::CHAIN_VERIFICATION_FAILED},
      {"after the certificates expired", good, 400 * kDay, ZududurError::CHAIN_VERIFICATION_FAILED},
      {"roots in any order",
       {Pki().other_root.Pem() + good.roots, good.intermediates, good.leaf, good.hosts},
       std::nullopt,
       0},
      {"intermediates in any order",
       {good.roots,
        Pki().int1.Pem() + Pki().int2.Pem(),
        Pki().deep_leaf.Pem(),
        {"deep.example.test"}},
       std::nullopt,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the condition so that the pointer passed below stays valid during the call.
    // A row without a time passes null, not this zeroed value.
    std::tm tm{};
    if (c.at) tm = Utc(*c.at);
    EXPECT_EQ(Verify(c.chain, nullptr, kMaxAge, c.at ? &tm : nullptr), c.code);
  }
}

// Replaces the PEM label of a block, keeping its contents.
std::string Relabel(const std::string& pem, const std::string& label) {
  // Changes only the first BEGIN line and the first END line, so it suits a single block. The 11
  // is the length of "CERTIFICATE": for "BEGIN " the replaced span is 6 + 11 = 17 characters, for
  // "END " it is 4 + 11 = 15.
  std::string out = pem;
  for (const std::string marker : {"BEGIN ", "END "}) {
    const auto at = out.find(marker + "CERTIFICATE");
    // The text must contain both markers; if find returned npos, replace would throw
    // std::out_of_range.
    out.replace(at, marker.size() + 11, marker + label);
  }
  return out;
}

TEST(CertChainTest, PemBundles) {
  const Chain good = ShortChain();
  // Copies of one root are counted separately, so eight of them reach the limit and one more block
  // of any kind exceeds it.
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += good.roots;
  // The PEM framing and base64 are well formed but the contents are no certificate, so the failure
  // comes from decoding (CERT_DECODE_FAILED) rather than from reading the bundle
  // (BAD_CERT_BUNDLE).
  const std::string not_a_cert =
      "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcICQoLDA0ODw==\n-----END CERTIFICATE-----\n";
  const std::string bad_base64 =
      "-----BEGIN CERTIFICATE-----\n!!!! not base64 !!!!\n-----END CERTIFICATE-----\n";
  // Half of the text keeps the BEGIN line but loses the END line.
  const std::string unterminated = good.leaf.substr(0, good.leaf.size() / 2);

  struct Case {
    const char* name;
    std::string roots, intermediates, leaf;
    int32_t code;
  };
  // Bundles and leaf differ on trailing blocks: a bad block after a good intermediate refuses the
  // whole bundle, whereas anything after the first leaf block is not looked at. Text around blocks
  // is skipped, but an input with no block at all is an error, even for the intermediates of a
  // chain.
  const Case cases[] = {
      {"8 roots", eight, good.intermediates, good.leaf, 0},
      {"9 roots", eight + good.roots, good.intermediates, good.leaf, ZududurError::BAD_CERT_BUNDLE},
      {"9 intermediates", good.roots, eight + good.intermediates, good.leaf,
       ZududurError::BAD_CERT_BUNDLE},
      {"empty roots", "", good.intermediates, good.leaf, ZududurError::BAD_CERT_BUNDLE},
      {"garbage roots", "no PEM here", good.intermediates, good.leaf,
       ZududurError::BAD_CERT_BUNDLE},
      {"empty intermediates", good.roots, "", good.leaf, ZududurError::BAD_CERT_BUNDLE},
      {"empty leaf", good.roots, good.intermediates, "", ZududurError::BAD_CERT_BUNDLE},
      {"garbage leaf", good.roots, good.intermediates, "garbage", ZududurError::BAD_CERT_BUNDLE},
      {"bad base64", good.roots, good.intermediates + bad_base64, good.leaf,
       ZududurError::BAD_CERT_BUNDLE},
      {"unterminated block", good.roots, good.intermediates, unterminated,
       ZududurError::BAD_CERT_BUNDLE},
      {"root block not a certificate", not_a_cert, good.intermediates, good.leaf,
       ZududurError::CERT_DECODE_FAILED},
      {"leaf block not a certificate", good.roots, good.intermediates, not_a_cert,
       ZududurError::CERT_DECODE_FAILED},
      {"text around blocks", "comment\n" + good.roots + "trailer\n", good.intermediates, good.leaf,
       0},
      {"further leaf blocks ignored", good.roots, good.intermediates, good.leaf + not_a_cert, 0},
      {"any block label", good.roots, good.intermediates, Relabel(good.leaf, "X509 CERTIFICATE"),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Verify({c.roots, c.intermediates, c.leaf, good.hosts}), c.code);
  }
}

TEST(CertChainTest, HostNames) {
  struct Case {
    Chain chain;
    std::vector<std::string> hosts;
    int32_t code;
  };
  // One matching name in the list is enough, and case is ignored. An empty list is a mismatch, not
  // a way to skip the check. The wildcard stands for exactly one label: a.wild.example.test
  // matches, a.b.wild.example.test does not.
  const Case cases[] = {
      {ShortChain(), {"server.example.test"}, 0},
      {ShortChain(), {"nope.example.test", "alt.example.test"}, 0},
      {ShortChain(), {"SERVER.Example.Test"}, 0},
      {ShortChain(), {}, ZududurError::HOSTNAME_MISMATCH},
      {ShortChain(), {"other.example.test", "example.test"}, ZududurError::HOSTNAME_MISMATCH},
      {ShortChain(), {"server"}, ZududurError::HOSTNAME_MISMATCH},
      {LongChain(), {"a.wild.example.test"}, 0},
      {LongChain(), {"a.b.wild.example.test"}, ZududurError::HOSTNAME_MISMATCH},
      {LongChain(), {"server.example.test"}, ZududurError::HOSTNAME_MISMATCH},
  };
  for (const auto& c : cases) {
    // The rows have no name, so the last host labels them; calling back() on an empty vector would
    // be undefined, hence the test first.
    SCOPED_TRACE(c.hosts.empty() ? "<none>" : c.hosts.back());
    Chain chain = c.chain;
    // Overrides the host that ShortChain or LongChain filled in, so the row's list alone decides.
    chain.hosts = c.hosts;
    EXPECT_EQ(Verify(chain), c.code);
  }
}

TEST(CertChainTest, LeafMustBeIssuedForTlsServers) {
  struct Case {
    const char* name;
    // Absent and empty differ: as the row names tell, nullopt gives a leaf with digitalSignature,
    // and an empty string gives one with no key usage.
    std::optional<std::string> key_usage;
    std::string extended_key_usage;
    int32_t code;
  };
  constexpr int32_t kRefused = ZududurError::CHAIN_VERIFICATION_FAILED;
  // A missing usage restricts nothing, but one that is present must fit. Both kinds must pass:
  // keyEncipherment alone is refused even though serverAuth is there.
  const Case cases[] = {
      {"digitalSignature", std::nullopt, "", 0},
      {"no usages at all", "", "", 0},
      {"serverAuth", std::nullopt, "serverAuth", 0},
      {"serverAuth among others", std::nullopt, "clientAuth,serverAuth", 0},
      {"clientAuth only", std::nullopt, "clientAuth", kRefused},
      {"codeSigning only", std::nullopt, "codeSigning", kRefused},
      {"emailProtection only", std::nullopt, "emailProtection", kRefused},
      {"OCSPSigning only", std::nullopt, "OCSPSigning", kRefused},
      {"keyCertSign only", "keyCertSign", "", kRefused},
      {"keyEncipherment only", "keyEncipherment", "serverAuth", kRefused},
      {"keyAgreement only", "keyAgreement", "", kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row issues its own leaf under int1 with the same name, so only the usages can change
    // the outcome.
    const Issued leaf = testpki::IssueCert({.common_name = "purpose",
                                            .dns_names = {"purpose.example.test"},
                                            .key_usage = c.key_usage,
                                            .extended_key_usage = c.extended_key_usage},
                                           &Pki().int1);
    EXPECT_EQ(Verify({Pki().root.Pem(), Pki().int1.Pem(), leaf.Pem(), {"purpose.example.test"}}),
              c.code);
  }
}

// Leaves status, times and digest at the OcspSpec defaults; callers change what their case needs.
OcspSpec ForLeaf(const Issued* signer) {
  OcspSpec s;
  s.subject = &Pki().leaf;
  s.issuer = &Pki().int1;
  s.signer = signer;
  return s;
}

TEST(CertChainTest, OcspOutcomes) {
  const Chain chain = ShortChain();
  const Issued* responder = &Pki().responder1;
  // Every call starts from a new spec, so a change made for one row cannot leak into the next.
  auto with = [&](auto change) {
    OcspSpec s = ForLeaf(responder);
    change(s);
    return testpki::MakeOcspResponse(s);
  };
  auto same = [](OcspSpec&) {};

  struct Case {
    const char* name;
    std::vector<uint8_t> response;
    int32_t code;
    // Rows that leave this out use the normal limit; -1 switches the age check off.
    int max_age = kMaxAge;
  };
  // The time rows bracket a leeway that lies between 6 and 8 days, for a next update in the past
  // as well as a this update in the future. The signer rows accept the leaf's issuer or a
  // responder certified by that issuer; responders from the root, a sibling CA or another root are
  // refused.
  const Case cases[] = {
      {"good, SHA-1 identifier", with(same), 0},
      {"good, SHA-256 identifier", with([](OcspSpec& s) { s.id_digest = EVP_sha256(); }), 0},
      {"good, signed by the issuer itself", with([](OcspSpec& s) { s.signer = &Pki().int1; }), 0},
      {"good, no next update", with([](OcspSpec& s) { s.next_update.reset(); }), 0},
      {"revoked", with([](OcspSpec& s) { s.status = CertStatus::kRevoked; }),
       ZududurError::OCSP_NOT_GOOD},
      {"unknown", with([](OcspSpec& s) { s.status = CertStatus::kUnknown; }),
       ZududurError::OCSP_NOT_GOOD},
      {"too old: 15 days, no next update", with([](OcspSpec& s) {
         // 15 days is just over the 14-day limit, and with no next update the age alone decides.
         s.this_update = -15 * kDay;
         s.next_update.reset();
       }),
       ZududurError::OCSP_EXPIRED},
      {"old, but no age limit", with([](OcspSpec& s) {
         s.this_update = -15 * kDay;
         s.next_update.reset();
       }),
       0, -1},
      {"next update 8 days ago", with([](OcspSpec& s) {
         // Ten days is within the age limit, so the next update is what refuses this response.
         s.this_update = -10 * kDay;
         s.next_update = -8 * kDay;
       }),
       ZududurError::OCSP_EXPIRED},
      {"next update 6 days ago, within the leeway", with([](OcspSpec& s) {
         s.this_update = -10 * kDay;
         s.next_update = -6 * kDay;
       }),
       0},
      {"this update 8 days ahead", with([](OcspSpec& s) {
         s.this_update = 8 * kDay;
         s.next_update = 9 * kDay;
       }),
       ZududurError::OCSP_NOT_YET_VALID},
      {"this update 6 days ahead, within the leeway", with([](OcspSpec& s) {
         s.this_update = 6 * kDay;
         s.next_update = 9 * kDay;
       }),
       0},
      {"next update before this update", with([](OcspSpec& s) {
         // Both times are only hours old, far inside the leeway, so their order is the only thing
         // that can fail.
         s.this_update = -3600;
         s.next_update = -7200;
       }),
       ZududurError::OCSP_INVALID_PERIOD},
      {"responder of another root", with([](OcspSpec& s) { s.signer = &Pki().foreign_responder; }),
       ZududurError::OCSP_SIGNATURE_FAILED},
      {"responder of the root, not of the issuer",
       with([](OcspSpec& s) { s.signer = &Pki().root_responder; }),
       ZududurError::OCSP_SIGNATURE_FAILED},
      {"responder of a sibling CA", with([](OcspSpec& s) { s.signer = &Pki().responder2; }),
       ZududurError::OCSP_SIGNATURE_FAILED},
      {"signed by a leaf without OCSP signing",
       with([](OcspSpec& s) { s.signer = &Pki().rsa_leaf; }), ZududurError::OCSP_SIGNATURE_FAILED},
      {"status of another certificate", with([](OcspSpec& s) { s.subject = &Pki().rsa_leaf; }),
       ZududurError::OCSP_NO_STATUS},
      {"try later", testpki::MakeOcspStatusOnly(OCSP_RESPONSE_STATUS_TRYLATER),
       ZududurError::OCSP_NOT_SUCCESSFUL},
      {"unauthorized", testpki::MakeOcspStatusOnly(OCSP_RESPONSE_STATUS_UNAUTHORIZED),
       ZududurError::OCSP_NOT_SUCCESSFUL},
      {"successful without a body", testpki::MakeOcspStatusOnly(OCSP_RESPONSE_STATUS_SUCCESSFUL),
       ZududurError::OPENSSL_SETUP_FAILED},
      {"not DER", {0x30, 0x03, 0x0a, 0x01}, ZududurError::OCSP_DECODE_FAILED},
      {"empty", {}, ZududurError::OCSP_DECODE_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The address of an empty vector is not null, so the "empty" row reaches the decoder and
    // fails, while the null pointer below skips OCSP altogether.
    EXPECT_EQ(Verify(chain, &c.response, c.max_age), c.code);
  }
  // Without a response nothing about OCSP is checked.
  EXPECT_EQ(Verify(chain, nullptr), 0);
}

TEST(CertChainTest, OcspIssuerIsTheLeafsIssuer) {
  // Under two intermediates the leaf's issuer is the first of the leaf-first
  // bundle, not the last; the bundle order does not matter either way.
  const Chain leaf_first = LongChain();
  Chain root_first = leaf_first;
  root_first.intermediates = Pki().int1.Pem() + Pki().int2.Pem();

  // This one spec is changed step by step and each setting carries over, so the order of the
  // following blocks matters.
  OcspSpec spec;
  spec.subject = &Pki().deep_leaf;
  spec.issuer = &Pki().int2;
  spec.signer = &Pki().responder2;
  const auto delegated = testpki::MakeOcspResponse(spec);
  spec.signer = &Pki().int2;
  const auto by_issuer = testpki::MakeOcspResponse(spec);
  spec.id_digest = EVP_sha256();
  const auto sha256_id = testpki::MakeOcspResponse(spec);
  // Still signed by int2 and identified with SHA-256; only the status differs from the response
  // before.
  spec.status = CertStatus::kRevoked;
  const auto revoked = testpki::MakeOcspResponse(spec);
  // The status must go back to good, or the next response could be refused for being revoked
  // instead of for its signer.
  spec.status = CertStatus::kGood;
  spec.signer = &Pki().responder1;  // certified by the issuer's issuer
  const auto upper_responder = testpki::MakeOcspResponse(spec);

  for (const Chain& c : {leaf_first, root_first}) {
    EXPECT_EQ(Verify(c, &delegated), 0);
    EXPECT_EQ(Verify(c, &by_issuer), 0);
    EXPECT_EQ(Verify(c, &sha256_id), 0);
    EXPECT_EQ(Verify(c, &revoked), ZududurError::OCSP_NOT_GOOD);
    EXPECT_EQ(Verify(c, &upper_responder), ZududurError::OCSP_SIGNATURE_FAILED);
  }
  EXPECT_EQ(verify_cert_chain(leaf_first.roots, leaf_first.intermediates, leaf_first.leaf,
                              leaf_first.hosts, nullptr, &delegated, kMaxAge),
            Encoded(Pki().deep_leaf));
}

TEST(CertChainTest, OcspWindowUsesTheGivenTime) {
  const Chain chain = ShortChain();
  OcspSpec spec = ForLeaf(&Pki().responder1);
  // Twenty days old now, but only one day old when seen from 19 days ago, which is why the same
  // bytes fail first and pass with back_then.
  spec.this_update = -20 * kDay;
  spec.next_update.reset();
  const auto old = testpki::MakeOcspResponse(spec);
  spec.this_update = -3600;
  const auto fresh = testpki::MakeOcspResponse(spec);

  const std::tm back_then = Utc(-19 * kDay);
  EXPECT_EQ(Verify(chain, &old), ZududurError::OCSP_EXPIRED);
  EXPECT_EQ(Verify(chain, &old, kMaxAge, &back_then), 0);
  // Seen from 19 days ago a response made an hour ago lies in the future.
  EXPECT_EQ(Verify(chain, &fresh, kMaxAge, &back_then), ZududurError::OCSP_NOT_YET_VALID);
  // The same fresh response passes at an explicit present time, so the refusal above came from the
  // clock and not from the response.
  const std::tm now = Utc(0);
  EXPECT_EQ(Verify(chain, &fresh, kMaxAge, &now), 0);
}

TEST(CertChainTest, OcspResponderIsCheckedAtTheGivenTime) {
  // A responder certified only yesterday cannot vouch for a time before it.
  const Issued young = testpki::IssueCert(
      {.common_name = "OCSP young", .ocsp_signing = true, .not_before = -kDay}, &Pki().int1);
  OcspSpec spec = ForLeaf(&young);
  // Eleven days old now and one day old at the earlier time: both are within the age limit, which
  // leaves the responder's own validity as the only difference.
  spec.this_update = -11 * kDay;
  spec.next_update.reset();
  const auto response = testpki::MakeOcspResponse(spec);

  const Chain chain = ShortChain();
  // Passes although the responder's certificate is younger than the this update time, since its
  // validity is judged at the verification time.
  EXPECT_EQ(Verify(chain, &response), 0);
  const std::tm before = Utc(-10 * kDay);
  EXPECT_EQ(Verify(chain, &response, kMaxAge, &before), ZududurError::OCSP_SIGNATURE_FAILED);
}

}  // namespace
}  // namespace jexobase::jexobox::cert
