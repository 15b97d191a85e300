/*
 * Drives the manager's VerifyIAT with attestations built in an IatVerifyEnv, which holds the
 * device key, the DNS records, a fake provider and a clock that the tests move by hand. A test
 * takes the env's good claims, changes one thing, has the token and the attestation signed again
 * where the change should get past the signatures, and then checks the returned data, the thrown
 * error or the log lines. The refusals table pairs single flaws with their errors, and ChainUser
 * leads the verifier down its sigchain branch. The last tests share one env between several
 * verifications, because they are about the key set held from one call to the next; there the
 * order of key set changes, clock steps and calls decides the result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/hex.h"
#include "core/internal_error.h"
#include "core/json_get_value_exception.h"
#include "core/protobuf_parse_exception.h"
#include "identity/iat_verify_env.h"
#include "identity/jwk_verification_error.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "zududur/cpp/crypto_exception.h"

namespace jexobase::testing {
namespace {

using ::testing::_;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_util::ThrowsInternalError;
using Attestation = raradiver::v1::SignedIDPAttestation;
using Verification = std::function<void()>;

// Narrowed to a single component and method, so a line logged by a helper under another method
// name is not found here. The ADN line in the first test needs its own LoggedMessages call for
// that reason.
std::vector<std::string> verifyLines(const IatVerifyEnv& iat) {
  return LoggedMessages(iat.env.user.logger, "IdpManager", "VerifyIAT");
}

// Why `attestation` was refused, empty when it verified as kEmail's.
std::string refusalOf(IatVerifyEnv& iat, const Attestation& attestation) {
  // The reason comes back as text so that a caller's EXPECT_EQ against "" prints it when a
  // verification unexpectedly fails. A wrong e-mail is recorded as a failure by the EXPECT_EQ
  // inside, but still returns "".
  try {
    EXPECT_EQ(iat.Verify(attestation).email, IatVerifyEnv::kEmail);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Pads in front, so the value keeps its ending and is exactly `size` bytes: 129 with
// "@corp.example.com" (17 bytes) gives 112 times 'a' and then the tail. `size` must not be smaller
// than the tail, since the unsigned subtraction would wrap to a huge length.
std::string tooLong(std::size_t size, const std::string& tail) {
  return std::string(size - tail.size(), 'a') + tail;
}

TEST(VerifyIATTest, AValidAttestationYieldsTheIdentityItShows) {
  IatVerifyEnv iat;
  const Attestation attestation = iat.Attest();
  const InternalVerifiedIdentityAttestationData data = iat.Verify(attestation);
  EXPECT_EQ(data.name, "Alice Example");
  EXPECT_EQ(data.email, IatVerifyEnv::kEmail);
  EXPECT_EQ(data.iss, "https://idp.example.net");
  // The claims hold seconds while the returned data holds nanoseconds, hence the factor of
  // 1000000000 on both times.
  EXPECT_EQ(data.iat, (IatVerifyEnv::kNow - 60) * 1000000000);
  EXPECT_EQ(data.exp, (IatVerifyEnv::kNow + 3600) * 1000000000);
  EXPECT_EQ(data.idp_type, "idp.example.net");

  const auto dns = iat.env.web().DNSRequests();
  // Has to be an ASSERT: with no request recorded, dns[0] below would read past the end of an
  // empty vector.
  ASSERT_EQ(dns.size(), 1u);
  EXPECT_EQ(dns[0].Domain(), IatVerifyEnv::kADN);
  EXPECT_THAT(verifyLines(iat), Contains("Verified attestation self-signature"));
  EXPECT_THAT(verifyLines(iat), Contains(StartsWith("Parsed IAT, it has the following claims: ")));
  EXPECT_THAT(
      LoggedMessages(iat.env.user.logger, "IdpManager", "checkUserAndGetVerifiedAttestation"),
      Contains("User's ADN: corp.example.com, IDP: idp.example.net"));
  // The token travels only inside the attestation, never into a log line.
  const std::string& token = attestation.attestation().token();
  // The token is cut at its last dot into header with payload, and signature. Looking for the two
  // pieces separately also catches a log line that carries just one of them.
  EXPECT_FALSE(iat.LogsContain(token.substr(0, token.rfind('.'))));
  EXPECT_FALSE(iat.LogsContain(token.substr(token.rfind('.') + 1)));
}

// One way an attestation can be wrong, and what the verifier throws for it.
struct Refusal {
  const char* name;
  // Takes the env by reference because some flaws lie in the surroundings, such as DNS records or
  // provider answers, and not in the attestation itself.
  std::function<Attestation(IatVerifyEnv&)> make;
  ::testing::Matcher<Verification> error;
};

// The claim is replaced before the token is signed, so both the provider's signature and the
// device's self-signature are good and the refusal can only come from the claim's value. Adds the
// claim if it was not there.
Attestation withClaim(IatVerifyEnv& iat, const char* claim, const Json::Value& value) {
  Json::Value claims = iat.Claims();
  claims[claim] = value;
  return iat.Attest(iat.Token(claims));
}

Attestation withoutClaim(IatVerifyEnv& iat, const char* claim) {
  Json::Value claims = iat.Claims();
  // Leaves the claim absent, which is a different case from a null or an empty value. An absent
  // "iss", for instance, is refused with "no issuer base url provided".
  claims.removeMember(claim);
  return iat.Attest(iat.Token(claims));
}

// The snapshot travels as a hex string of the serialized message, so hex and message can fail
// separately. In the table "0g" is not hex at all, while "ff" decodes to the single byte 0xff, a
// protobuf varint that announces a further byte and has none.
Attestation withSnapshot(IatVerifyEnv& iat, const raradiver::v1::IdentitySnapshot& snapshot) {
  return withClaim(iat, "identity_snapshot", IatVerifyEnv::SnapshotHex(snapshot));
}

// For refusals that carry the numbers 30003 and 0. It takes a matcher, so a caller may pass a full
// text or just a StartsWith where the end of the message varies.
auto attestationError(::testing::Matcher<const std::string&> message) {
  return ThrowsInternalError<ClientException>(30003, 0, message);
}

// Adds the prefix shared by the claim checks and compares the entire message, so `text` must be
// complete and not a fragment.
auto claimError(const std::string& text) {
  return attestationError("checkAndGetIdentityAttestationData: " + text);
}

// StrEq compares characters, so this holds for a what() that hands out a char pointer, where a
// plain equality could end up comparing addresses.
auto cryptoError(const std::string& text) {
  return ::testing::Throws<jexobox::CryptoException>(
      ::testing::Property(&jexobox::CryptoException::what, ::testing::StrEq(text)));
}

std::string keyHex(const IatVerifyEnv& iat) {
  return hexEncodeUnchecked(iat.env.device_key.PublicSigningKey());
}

// Built once, on the first call, and shared from then on. That works because the lambdas capture
// nothing and get the env they may change as an argument.
const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> cases = {
      {"signed key not 34 bytes",
       [](IatVerifyEnv& iat) {
         Attestation a = iat.Attest();
         // 34 - 1 = 33 bytes. The signature is not renewed, but the size error is the one
         // expected, so the key's length is checked before the signature is verified.
         a.mutable_device_key()->mutable_key()->pop_back();
         return a;
       },
       cryptoError("from_string: PublicKey k size is 33, should be equal to 34")},
      {"signature not 64 bytes",
       [](IatVerifyEnv& iat) {
         Attestation a = iat.Attest();
         // 64 + 1 = 65 bytes, refused by length before any cryptographic check.
         a.mutable_sig()->mutable_sig()->append("x");
         return a;
       },
       cryptoError("from_string: DetachedSig k size is 65, should be equal to 64")},
      {"signed by another device",
       [](IatVerifyEnv& iat) {
         // The signature is good for the key the attestation carries, but that key is not the
         // user's device key. What refuses it is the comparison of keys, with its own numbers 1
         // and 116.
         return SelfSignAttestation(DeviceKey::KeyGen(), iat.Token(iat.Claims()),
                                    IatVerifyEnv::kADN);
       },
       ThrowsInternalError<ClientException>(
           1, 116,
           "VerifyAttestationPubKey: attestation signature verification failed: invalid pub "
           "key")},
      {"signature does not verify",
       [](IatVerifyEnv& iat) {
         // One flipped bit keeps the length at 64, so the value gets past the size check and fails
         // in the verification proper.
         Attestation a = iat.Attest();
         (*a.mutable_sig()->mutable_sig())[10] ^= 1;
         return a;
       },
       attestationError(
           StartsWith("VerifyAttestationSignature: attestation signature verification failed: "))},
      {"signed for another domain",
       [](IatVerifyEnv& iat) {
         // Key and token are the right ones and only the domain differs, yet the error is that of
         // a damaged signature: the domain is part of what the signature is checked over.
         return SelfSignAttestation(iat.env.device_key, iat.Token(iat.Claims()),
                                    "other.example.com");
       },
       attestationError(
           StartsWith("VerifyAttestationSignature: attestation signature verification failed: "))},
      {"no delegation",
       [](IatVerifyEnv& iat) {
         // A TXT record does exist, so this covers a domain with unrelated records and not an
         // empty DNS answer.
         iat.SetTXTRecords(IatVerifyEnv::kADN, {"google-site-verification=abc"});
         return iat.Attest();
       },
       ThrowsInternalError<ClientException>(
           30005, 0, "checkValidDelegation: couldn't validate IDP delegation DNS record")},
      {"delegation to another provider",
       [](IatVerifyEnv& iat) {
         iat.SetTXTRecords(IatVerifyEnv::kADN,
                           {IatVerifyEnv::DelegationRecord("other.example.net")});
         return iat.Attest();
       },
       ThrowsInternalError<ClientException>(30005, 0, _)},
      {"provider cannot be loaded",
       [](IatVerifyEnv& iat) {
         iat.idp.FailRequests(FakeIdp::kDiscoveryPath, FakeHTTPAnswer::Status(500, "down"));
         return iat.Attest();
       },
       ::testing::Throws<InternalError>()},
      {"token of another key",
       [](IatVerifyEnv& iat) {
         // The stranger takes the provider's own kid, so a key is found under that name and the
         // refusal has to come from the signature check. The unknown kid is covered further down.
         const TestJwsSigner stranger(testpki::KeyType::kRsa2048, "idp-key-1");
         return iat.Attest(iat.Token(iat.Claims(), &stranger));
       },
       ThrowsInternalError<JWKVerificationError>(2, 53, _)},
      {"token expired",
       [](IatVerifyEnv& iat) {
         // One day before kNow. The cast selects a single Json::Value constructor; the class
         // overloads on several integer types, and another one may be ambiguous.
         return withClaim(iat, "exp", Json::Int64(IatVerifyEnv::kNow - 86400));
       },
       ThrowsInternalError<JWKVerificationError>(2, 53, "attestation is expired")},
      {"no snapshot claim",
       [](IatVerifyEnv& iat) { return withoutClaim(iat, "identity_snapshot"); },
       ThrowsInternalError<JSONGetValueException>(
           2, 6, HasSubstr("\"identity_snapshot\" field is required"))},
      {"snapshot claim not a string",
       [](IatVerifyEnv& iat) { return withClaim(iat, "identity_snapshot", 7); },
       ThrowsInternalError<JSONGetValueException>(2, 6, HasSubstr("to be a string"))},
      {"snapshot not hex",
       [](IatVerifyEnv& iat) { return withClaim(iat, "identity_snapshot", "0g"); },
       ::testing::Throws<std::runtime_error>()},
      {"snapshot does not parse",
       [](IatVerifyEnv& iat) { return withClaim(iat, "identity_snapshot", "ff"); },
       ThrowsInternalError<ProtobufParseException>(
           6001, 2, "parsing message error: raradiver.v1.IdentitySnapshot")},
      {"snapshot without key and tail",
       [](IatVerifyEnv& iat) {
         raradiver::v1::IdentitySnapshot snapshot;
         // Calling a mutable_ accessor is enough to mark a submessage as present. Both are present
         // here but hold nothing, and the snapshot is still treated as having neither.
         snapshot.mutable_device_key();
         snapshot.mutable_user_sigchain_tail();
         return withSnapshot(iat, snapshot);
       },
       attestationError(
           "checkAndGetSnapshot: identity snapshot has no device key nor sigchain tail")},
      {"snapshot with only a tail",
       [](IatVerifyEnv& iat) {
         raradiver::v1::IdentitySnapshot snapshot;
         // The device key submessage is left unset here. A key that is set but empty next to the
         // same tail gets a different error, which has its own test below.
         snapshot.mutable_user_sigchain_tail()->set_hash("tail");
         return withSnapshot(iat, snapshot);
       },
       attestationError("VerifyIAT: user has no sigchains (or we are a phase 1.2 client), but "
                        "identity snapshot does not have a device key")},
      {"snapshot of another key",
       [](IatVerifyEnv& iat) {
         raradiver::v1::IdentitySnapshot snapshot;
         const auto other = DeviceKey::KeyGen().PublicSigningKey();
         snapshot.mutable_device_key()->set_key(std::string(other.begin(), other.end()));
         return withSnapshot(iat, snapshot);
       },
       attestationError(StartsWith("VerifyIAT: unexpected public key in identity snapshot: "
                                   "expected: "))},
      {"no issuer", [](IatVerifyEnv& iat) { return withoutClaim(iat, "iss"); },
       ThrowsInternalError<JWKVerificationError>(2, 53, "no issuer base url provided")},
      {"issuer too long",
       [](IatVerifyEnv& iat) {
         // This value is not the provider's origin either, but the expected error is about length,
         // so the length check has to run before the issuer comparison. The overlong e-mail row
         // fixes the same order for the e-mail comparison.
         return withClaim(iat, "iss", tooLong(129, "https://idp.example.net"));
       },
       claimError("attestation value <iss> is too long")},
      {"issuer of another host",
       [](IatVerifyEnv& iat) { return withClaim(iat, "iss", "https://other.example.net"); },
       claimError("invalid issuer")},
      {"issuer not a string", [](IatVerifyEnv& iat) { return withClaim(iat, "iss", 1); },
       ThrowsInternalError<JSONGetValueException>(2, 6, HasSubstr("\"iss\" to be a string"))},
      {"e-mail too long",
       [](IatVerifyEnv& iat) { return withClaim(iat, "email", tooLong(129, "@corp.example.com")); },
       claimError("attestation value <email> is too long")},
      {"e-mail of another user",
       [](IatVerifyEnv& iat) { return withClaim(iat, "email", "bob@corp.example.com"); },
       claimError("can't validate iat delegation, email doesn't match: iat has "
                  "<bob@corp.example.com> but user has <alice@corp.example.com>")},
      {"e-mail differing in case",
       [](IatVerifyEnv& iat) { return withClaim(iat, "email", "Alice@corp.example.com"); },
       claimError("can't validate iat delegation, email doesn't match: iat has "
                  "<Alice@corp.example.com> but user has <alice@corp.example.com>")},
      {"name too long", [](IatVerifyEnv& iat) { return withClaim(iat, "name", tooLong(129, "")); },
       claimError("attestation value <name> is too long")},
      {"no expiry", [](IatVerifyEnv& iat) { return withoutClaim(iat, "exp"); },
       ThrowsInternalError<JWKVerificationError>(2, 53, "invalid attestation expiration time")},
      {"expiry not an integer", [](IatVerifyEnv& iat) { return withClaim(iat, "exp", "soon"); },
       ThrowsInternalError<JWKVerificationError>(2, 53, "invalid attestation expiration time")},
  };
  // A reference to the static vector, valid for the rest of the program, so callers can iterate
  // without copying the rows.
  return cases;
}

TEST(VerifyIATTest, EveryFlawIsRefusedWithItsError) {
  for (const Refusal& refusal : refusals()) {
    // A fresh env for each row, since some rows change DNS records or make provider requests fail,
    // and that would spill into the rows after them.
    IatVerifyEnv iat;
    // Built outside the EXPECT_THAT, so an exception thrown while preparing the attestation is not
    // mistaken for the refusal.
    const Attestation attestation = refusal.make(iat);
    EXPECT_THAT(Verification([&] { iat.Verify(attestation); }), refusal.error) << refusal.name;
  }
}

TEST(VerifyIATTest, ASnapshotKeySetButEmptyNamesTheExpectedKey) {
  IatVerifyEnv iat;
  raradiver::v1::IdentitySnapshot snapshot;
  // The key counts as present although it is empty, because the tail keeps the snapshot from being
  // treated as blank. The verifier then goes on to compare keys, and the message ends right after
  // "got: ".
  snapshot.mutable_device_key();
  snapshot.mutable_user_sigchain_tail()->set_hash("tail");
  const Attestation attestation = withSnapshot(iat, snapshot);
  EXPECT_THAT([&] { iat.Verify(attestation); },
              attestationError("VerifyIAT: unexpected public key in identity snapshot: expected: " +
                               keyHex(iat) + ", got: "));
}

TEST(VerifyIATTest, AChainTailBesideTheRightKeyIsIgnored) {
  IatVerifyEnv iat;
  // Starts from the env's good snapshot, so the matching device key is there and the tail is the
  // only addition.
  raradiver::v1::IdentitySnapshot snapshot = iat.Snapshot();
  snapshot.mutable_user_sigchain_tail()->set_hash("tail");
  EXPECT_EQ(iat.Verify(withSnapshot(iat, snapshot)).email, IatVerifyEnv::kEmail);
  EXPECT_THAT(
      verifyLines(iat),
      Contains("Snapshot has sigchain tail, but ignoring: we can't load sigchains for user"));
}

TEST(VerifyIATTest, IssuersMustBeTheProvidersOrigin) {
  struct Issuer {
    std::string iss;
    bool valid;
  };
  // Scheme, host and port must all match, and a bare trailing slash is the one path accepted. The
  // last entry begins with the provider's full origin, so a mere prefix comparison would let it
  // pass.
  for (const Issuer& issuer : std::vector<Issuer>{{"https://idp.example.net", true},
                                                  {"https://idp.example.net/", true},
                                                  {"https://idp.example.net/path", false},
                                                  {"https://idp.example.net:8443", false},
                                                  {"http://idp.example.net", false},
                                                  {"https://other.example.net", false},
                                                  {"https://idp.example.net.evil.test", false}}) {
    IatVerifyEnv iat;
    const Attestation attestation = withClaim(iat, "iss", issuer.iss);
    if (issuer.valid) {
      // The issuer comes back as the token wrote it: the variant with a trailing slash keeps its
      // slash.
      EXPECT_EQ(iat.Verify(attestation).iss, issuer.iss);
    } else {
      EXPECT_THAT([&] { iat.Verify(attestation); }, claimError("invalid issuer")) << issuer.iss;
    }
  }
  // These cannot be read as a URL, so just some InternalError is asked for and not the "invalid
  // issuer" text. An empty issuer is thus refused, unlike an empty e-mail.
  for (const char* unparsable : {"", "not a url"}) {
    IatVerifyEnv iat;
    const Attestation attestation = withClaim(iat, "iss", unparsable);
    EXPECT_THAT([&] { iat.Verify(attestation); }, ::testing::Throws<InternalError>()) << unparsable;
  }
}

TEST(VerifyIATTest, ValuesOf128BytesPassAndOf129Fail) {
  for (const char* claim : {"email", "name"}) {
    for (std::size_t size : {128u, 129u}) {
      IatVerifyEnv iat;
      // For 128 this is 111 times 'a' plus the 17-byte tail, the longest value accepted; 129 has
      // one 'a' more.
      const std::string value = tooLong(size, "@corp.example.com");
      Json::Value claims = iat.Claims();
      claims[claim] = value;
      const Attestation attestation = iat.Attest(iat.Token(claims));
      auto user = iat.User(attestation);
      // An e-mail claim must equal the user's e-mail, so for that claim the user is rebuilt with
      // the long value. Otherwise the 128-byte case would fail on the mismatch and say nothing
      // about the limit. For "name" the user keeps kEmail.
      UserForIdpVerificationWithoutSigchains same_email(
          attestation, user.GetUserID(), user.GetDevicePublicKey(), user.GetIdpDomain(),
          user.GetADN(), std::string(claim) == "email" ? value : IatVerifyEnv::kEmail, 0);
      auto verify = [&] { return iat.env.manager.VerifyIAT(iat.env.WorkerCtx(), same_email); };
      if (size == 128) {
        const auto data = verify();
        EXPECT_EQ(std::string(claim) == "email" ? data.email : data.name, value);
      } else {
        EXPECT_THAT(verify,
                    claimError(std::string("attestation value <") + claim + "> is too long"));
      }
    }
  }
}

// The user has kEmail throughout, so a comparison with "" would be refused as a mismatch. Whoever
// uses the returned data must therefore expect an empty e-mail or name.
TEST(VerifyIATTest, AnAbsentOrEmptyEmailIsNotCompared) {
  IatVerifyEnv absent;
  EXPECT_EQ(absent.Verify(withoutClaim(absent, "email")).email, "");
  IatVerifyEnv empty;
  EXPECT_EQ(empty.Verify(withClaim(empty, "email", "")).email, "");
  IatVerifyEnv nameless;
  EXPECT_EQ(nameless.Verify(withoutClaim(nameless, "name")).name, "");
}

// Exactly one label in front of okta.com gives "Okta": acme.okta.com does, while okta.com (none)
// and eu.acme.okta.com (two) keep their domain as type. The last domain guards against matching
// the ending without its dot.
TEST(VerifyIATTest, OnlyOktaTenantDomainsHaveTheOktaType) {
  for (const auto& [domain, type] :
       std::vector<std::pair<std::string, std::string>>{{"acme.okta.com", "Okta"},
                                                        {"okta.com", "okta.com"},
                                                        {"eu.acme.okta.com", "eu.acme.okta.com"},
                                                        {"acme.okta.net", "acme.okta.net"},
                                                        {"acme.notokta.com", "acme.notokta.com"}}) {
    IatVerifyEnv iat(domain);
    EXPECT_EQ(iat.Verify(iat.Attest()).idp_type, type) << domain;
  }
}

TEST(VerifyIATTest, SpareFieldsAreCoveredByTheSelfSignature) {
  Attestation spare;
  spare.mutable_spare_fields()->add_strings("later version");
  // Passed as a C string, which ends at the first zero byte, so the bytes used here must not
  // include one.
  spare.set_spare_bytes("\x01\x02");
  {
    IatVerifyEnv iat;
    // Fields that are there when the device signs are accepted. The same fields added after
    // signing are refused below, so a newer sender can use them without their being altered on the
    // way.
    EXPECT_EQ(iat.Verify(iat.Attest(iat.Token(iat.Claims()), spare)).email, IatVerifyEnv::kEmail);
  }
  // The empty submessage holds no data, but its mere presence changes what is signed and must
  // break the signature as well.
  const std::vector<std::pair<const char*, std::function<void(Attestation&)>>> additions = {
      {"spare fields", [&](Attestation& a) { *a.mutable_spare_fields() = spare.spare_fields(); }},
      {"empty spare fields", [](Attestation& a) { a.mutable_spare_fields(); }},
      {"spare bytes", [&](Attestation& a) { a.set_spare_bytes(spare.spare_bytes()); }},
  };
  for (const auto& [name, add] : additions) {
    IatVerifyEnv iat;
    Attestation attestation = iat.Attest();
    add(attestation);
    EXPECT_THAT([&] { iat.Verify(attestation); },
                attestationError(StartsWith(
                    "VerifyAttestationSignature: attestation signature verification failed: ")))
        << name;
  }
}

// A user whose chains the verifier holds: it accepts the device when the
// attested tail is the one it was given.
class ChainUser : public UserForIdpVerification {
 public:
  ChainUser(const IatVerifyEnv& iat, const Attestation& attestation, std::string accepted_tail)
      : UserForIdpVerification(attestation, iat.env.device_key.PublicSigningKey()),
        base_(iat.User(attestation)),
        accepted_tail_(std::move(accepted_tail)) {}

  // Sends the verifier to the chain tail instead of the snapshot's device key.
  bool HasSigchain() const override { return true; }
  JBDeviceID GetJBDeviceID() const override { return JBDeviceID(); }
  UserID GetUserID() const override { return base_.GetUserID(); }
  FQDN GetIdpDomain() const override { return base_.GetIdpDomain(); }
  FQDN GetADN() const override { return base_.GetADN(); }
  std::string GetEmail() const override { return base_.GetEmail(); }
  std::uint32_t GetCloudID() const override { return 0; }
  // Forwarded and not left empty, so an attestation signed by another device is still refused for
  // a chain user.
  void VerifyAttestationPubKey(const jexobox::signing::PublicKey& key) const override {
    base_.VerifyAttestationPubKey(key);
  }
  bool VerifySigchainTail(const raradiver::v1::LinkHash& tail) const override {
    return tail.hash() == accepted_tail_;
  }

 private:
  // Answers the identity questions with the env's usual values, so domain and e-mail checks pass
  // and a test's outcome depends on the tail alone.
  UserForIdpVerificationWithoutSigchains base_;
  std::string accepted_tail_;
};

TEST(VerifyIATTest, AChainUserIsVerifiedByItsChainTail) {
  raradiver::v1::IdentitySnapshot with_tail;
  // Not the device's key, and a user without chains would be refused for it. Success below
  // therefore shows that the key is not compared for a chain user.
  with_tail.mutable_device_key()->set_key("ignored key");
  with_tail.mutable_user_sigchain_tail()->set_hash("tail-1");
  {
    IatVerifyEnv iat;
    const Attestation attestation = withSnapshot(iat, with_tail);
    EXPECT_EQ(
        iat.env.manager.VerifyIAT(iat.env.WorkerCtx(), ChainUser(iat, attestation, "tail-1")).email,
        IatVerifyEnv::kEmail);
    EXPECT_THAT(verifyLines(iat),
                Contains("Snapshot has device key, but ignoring: this is a sigchain user"));
  }
  {
    IatVerifyEnv iat;
    const Attestation attestation = withSnapshot(iat, with_tail);
    EXPECT_THAT(
        [&] {
          // The snapshot attests "tail-1" while this user accepts "tail-2", so VerifySigchainTail
          // returns false.
          iat.env.manager.VerifyIAT(iat.env.WorkerCtx(), ChainUser(iat, attestation, "tail-2"));
        },
        attestationError(
            "VerifyIAT: can't validate iat delegation, attestation doesn't trust device"));
    EXPECT_THAT(verifyLines(iat), Contains("Attestation doesn't trust device"));
  }
  {
    IatVerifyEnv iat;
    // The env's default snapshot has a device key but no tail. For a chain user the key is no
    // substitute.
    const Attestation attestation = iat.Attest();
    EXPECT_THAT(
        [&] {
          iat.env.manager.VerifyIAT(iat.env.WorkerCtx(), ChainUser(iat, attestation, "tail-1"));
        },
        attestationError("VerifyIAT: user has sigchains, but identity snapshot does not have a "
                         "sigchain tail"));
  }
}

// The provider's key set as first fetched verifies no later token: it was
// served empty, or the provider has rotated its signing key since. Kept for
// good, it would refuse every attestation until the next sign-in; once a
// kept failure would be due, the set is fetched again and the token
// verifies.
TEST(VerifyIATTest, AKeySetThatVerifiesNoTokenIsFetchedAgainOnceDue) {
  struct Row {
    const char* name;
    bool first_set_empty;
  };
  for (const Row& row : {Row{"served empty at first", true}, Row{"a key rotated in", false}}) {
    SCOPED_TRACE(row.name);
    IatVerifyEnv iat;
    const TestJwsSigner rotated{testpki::KeyType::kRsa2048, "idp-key-2"};
    std::string token;
    if (row.first_set_empty) {
      // Must come before the first Verify, which is the call that fetches and keeps the set.
      iat.idp.SetKeySet(TestJwsSigner::KeySet({}));
      EXPECT_ANY_THROW(iat.Verify(iat.Attest()));
      iat.idp.SetKeySet(TestJwsSigner::KeySet({iat.signer.PublicJwk()}));
      token = iat.Token(iat.Claims());
    } else {
      EXPECT_EQ(iat.Verify(iat.Attest()).email, IatVerifyEnv::kEmail);
      // The old key stays in the set beside the new one, as in an ordinary rotation. The verifier
      // still holds the earlier answer, which lacks idp-key-2.
      iat.idp.SetKeySet(TestJwsSigner::KeySet({iat.signer.PublicJwk(), rotated.PublicJwk()}));
      token = iat.Token(iat.Claims(), &rotated);
    }
    // Makes a new fetch due. The default claims expire 3600 seconds after kNow, so a token signed
    // before this step is still valid after it.
    iat.env.user.clock.Advance(std::chrono::minutes(1));
    const Attestation attestation = iat.Attest(token);
    EXPECT_EQ(refusalOf(iat, attestation), "");
  }
}

// A participant's tokens that the key set refuses (naming a key the
// provider never had, forged under the provider's own kid, or naming none)
// cost at most one fetch of the key set a minute, however many there are;
// the provider's own tokens verify throughout.
TEST(VerifyIATTest, TokensNamingNoKeyFetchTheKeySetAtMostOnceAMinute) {
  for (const char* kid : {"idp-key-never", "idp-key-1", ""}) {
    SCOPED_TRACE(kid);
    IatVerifyEnv iat;
    // Counts requests for the key set alone; the discovery document has its own path and does not
    // disturb the numbers.
    const auto fetches = [&iat] { return iat.idp.RequestCount(FakeIdp::kJwksPath); };
    const TestJwsSigner stranger{testpki::KeyType::kRsa2048, kid};
    const Attestation forged = iat.Attest(iat.Token(iat.Claims(), &stranger));
    const Attestation genuine = iat.Attest();
    EXPECT_EQ(iat.Verify(genuine).email, IatVerifyEnv::kEmail);
    ASSERT_EQ(fetches(), 1u);
    // The value is also the expected total of fetches. In the first round the fetch by the genuine
    // token is less than a minute old, so three forged tokens add none and the total stays 1.
    // After each clock step the first forged token causes one fetch and the other two none, giving
    // 2 and then 3.
    for (const std::size_t after_the_minute : {1u, 2u, 3u}) {
      for (int i = 0; i < 3; ++i) EXPECT_ANY_THROW(iat.Verify(forged));
      // Checked after the forged tokens, so a fetch they caused must not cost the provider its
      // good key.
      EXPECT_EQ(iat.Verify(genuine).email, IatVerifyEnv::kEmail);
      EXPECT_EQ(fetches(), after_the_minute);
      iat.env.user.clock.Advance(std::chrono::minutes(1));
    }
  }
}

// The provider replaced its signing key by one the held key set seems to
// cover: the old key named no kid (or the token names none), or the new key
// took the old one's kid. The held key may have signed the token, so a
// check of "may have signed" alone never fetches the set again and the
// provider's tokens are refused for good; a token the held set fails to
// verify fetches it once due, whatever made it fail.
TEST(VerifyIATTest, AKeyReplacedUnderWhatTheHeldSetCoversIsFetchedOnceDue) {
  struct Row {
    const char* name;
    const char* old_kid;
    const char* new_kid;
  };
  for (const Row& row : {Row{"neither key names a kid", "", ""},
                         Row{"the new key names one, the old none", "", "idp-key-2"},
                         Row{"the new key took the old one's kid", "idp-key-1", "idp-key-1"}}) {
    SCOPED_TRACE(row.name);
    IatVerifyEnv iat;
    const TestJwsSigner old_key{testpki::KeyType::kRsa2048, row.old_kid};
    const TestJwsSigner new_key{testpki::KeyType::kRsa2048, row.new_kid};
    iat.idp.SetKeySet(TestJwsSigner::KeySet({old_key.PublicJwk()}));
    // Makes the verifier hold the old set. Without this call the first fetch would already bring
    // the new key and nothing would be tested.
    EXPECT_EQ(iat.Verify(iat.Attest(iat.Token(iat.Claims(), &old_key))).email,
              IatVerifyEnv::kEmail);
    // The old key is gone from the set, unlike in the rotation above, so the token can verify only
    // after a new fetch.
    iat.idp.SetKeySet(TestJwsSigner::KeySet({new_key.PublicJwk()}));
    const Attestation attestation = iat.Attest(iat.Token(iat.Claims(), &new_key));
    iat.env.user.clock.Advance(std::chrono::minutes(1));
    EXPECT_EQ(refusalOf(iat, attestation), "");
  }
}

// A verification given up while it fetches the key set again (its peer
// went, its request was cancelled) fetched nothing: the next token, asked
// for by someone still waiting, fetches the set at once rather than a
// minute later.
TEST(VerifyIATTest, AFetchGivenUpByItsAskerLeavesTheNextAskerToFetch) {
  IatVerifyEnv iat;
  const TestJwsSigner rotated{testpki::KeyType::kRsa2048, "idp-key-2"};
  EXPECT_EQ(iat.Verify(iat.Attest()).email, IatVerifyEnv::kEmail);
  iat.idp.SetKeySet(TestJwsSigner::KeySet({iat.signer.PublicJwk(), rotated.PublicJwk()}));
  const Attestation attestation = iat.Attest(iat.Token(iat.Claims(), &rotated));
  iat.env.user.clock.Advance(std::chrono::minutes(1));
  const std::shared_ptr<Context> given_up = iat.env.WorkerCtx();
  // Cancelled before the call, because VerifyIAT runs to its end on this thread and leaves no
  // moment to cancel it midway. The clock step above made the fetch due, so this call is the one
  // that would make it.
  given_up->Cancel();
  EXPECT_ANY_THROW(iat.env.manager.VerifyIAT(given_up, iat.User(attestation)));
  // The clock has not moved since the cancelled call. Had that attempt been counted as a fetch,
  // this token would be refused for another minute.
  EXPECT_EQ(refusalOf(iat, attestation), "");
}

}  // namespace
}  // namespace jexobase::testing
