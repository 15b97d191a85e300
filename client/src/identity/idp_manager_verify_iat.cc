#include <cstdint>
#include <string>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/hex.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "core/trace_logger.h"
#include "identity/idp_manager.h"
#include "identity/jwk_verification_error.h"
#include "identity/user_for_idp_verification.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "util/fqdn.h"
#include "util/json.h"
#include "util/url.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/signing_key_verifying_only.h"
#include "zududur/cpp/size_checks.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {
namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1000000000;
constexpr std::size_t kMaxClaimBytes = 128;
constexpr char kClaimsCheck[] = "checkAndGetIdentityAttestationData";

ClientException attestationError(const std::string& text) {
  return ClientException(30003, text, EXT_CODE_NONE);
}

ClientException claimError(const std::string& text) {
  return attestationError(std::string(kClaimsCheck) + ": " + text);
}

// The string claim `name`, refused when longer than kMaxClaimBytes.
std::string boundedClaim(const Json::Value& claims, const char* name) {
  std::string value = json::getStringFromObject(claims, name, json::AllowEmpty);
  if (value.size() > kMaxClaimBytes) {
    throw claimError(std::string("attestation value <") + name + "> is too long");
  }
  return value;
}

// A time claim in nanoseconds. The token check has already required both
// time claims, but a value that cannot be scaled must never wrap around.
std::int64_t claimNanoseconds(const Json::Value& claims, const char* name,
                              const std::string& refusal) {
  std::int64_t nanoseconds = 0;
  if (!claims.isMember(name) || !claims[name].isInt64() ||
      __builtin_mul_overflow(claims[name].asInt64(), kNanosecondsPerSecond, &nanoseconds)) {
    throw JWKVerificationError(refusal);
  }
  return nanoseconds;
}

}  // namespace

InternalVerifiedIdentityAttestationData IdpManager::VerifyIAT(const std::shared_ptr<Context>& ctx,
                                                              const UserForIdpVerification& user) {
  TraceLogger trace(ctx, "for user: " + user.GetUserID(), this, "VerifyIAT", __LINE__);
  auto debug = [&](int line, const std::string& msg) {
    Log(ctx, nullptr, "VerifyIAT", line, msg, LogLevel_Debug);
  };

  VerifyAttestationSignature(user);
  debug(__LINE__, "Verified attestation self-signature");

  const Json::Value claims = checkUserAndGetVerifiedAttestation(ctx, user);
  debug(__LINE__, "Parsed IAT, it has the following claims: " + json::format_key_names(claims));

  const raradiver::v1::IdentitySnapshot snapshot = checkAndGetSnapshot(ctx, claims);
  if (user.HasSigchain()) {
    if (!snapshot.has_user_sigchain_tail()) {
      throw attestationError(
          "VerifyIAT: user has sigchains, but identity snapshot does not have a sigchain tail");
    }
    if (!user.VerifySigchainTail(snapshot.user_sigchain_tail())) {
      debug(__LINE__, "Attestation doesn't trust device");
      throw attestationError(
          "VerifyIAT: can't validate iat delegation, attestation doesn't trust device");
    }
    if (snapshot.has_device_key()) {
      debug(__LINE__, "Snapshot has device key, but ignoring: this is a sigchain user");
    }
  } else {
    if (!snapshot.has_device_key()) {
      throw attestationError(
          "VerifyIAT: user has no sigchains (or we are a phase 1.2 client), but identity snapshot "
          "does not have a device key");
    }
    const jexobox::signing::PublicKey& expected = user.GetDevicePublicKey();
    const std::string& got = snapshot.device_key().key();
    if (got != std::string(expected.begin(), expected.end())) {
      throw attestationError("VerifyIAT: unexpected public key in identity snapshot: expected: " +
                             hexEncodeUnchecked(expected) + ", got: " + hexEncodeUnchecked(got));
    }
    if (snapshot.has_user_sigchain_tail()) {
      debug(__LINE__, "Snapshot has sigchain tail, but ignoring: we can't load sigchains for user");
    }
  }
  return checkAndGetIdentityAttestationData(ctx, user, claims);
}

void IdpManager::VerifyAttestationSignature(const UserForIdpVerification& user) {
  const raradiver::v1::SignedIDPAttestation& signed_attestation =
      user.GetUnverifiedIDPAttestation();
  jexobox::signing::PublicKey key{};
  jexobox::util::check_length_and_copy(key, signed_attestation.device_key().key(),
                                       "from_string: PublicKey k");
  user.VerifyAttestationPubKey(key);

  // Everything the signer covered, with the domain name the verifier expects
  // and whatever later versions carry in the spare fields.
  const SigningKeyVerifyingOnly verifier(key);
  const jexobox::signing::PublicKey encoded = verifier.PublicKey();
  raradiver::v1::IDPAttestationDataWoof data;
  data.mutable_device_key()->set_key(encoded.data(), encoded.size());
  *data.mutable_attestation() = signed_attestation.attestation();
  data.set_adn(user.GetADN().ToString());
  data.set_spare_bytes(signed_attestation.spare_bytes());
  if (signed_attestation.has_spare_fields()) {
    *data.mutable_spare_fields() = signed_attestation.spare_fields();
  }
  const std::array<uint8_t, 32> digest = WoofDigest(data);

  jexobox::signing::DetachedSig sig{};
  jexobox::util::check_length_and_copy(sig, signed_attestation.sig().sig(),
                                       "from_string: DetachedSig k");
  try {
    verifier.Verify(CtxStrIdentityAttestationSig, digest, sig);
  } catch (const jexobox::CryptoException& e) {
    throw attestationError(
        std::string("VerifyAttestationSignature: attestation signature verification failed: ") +
        e.what());
  }
}

Json::Value IdpManager::checkUserAndGetVerifiedAttestation(const std::shared_ptr<Context>& ctx,
                                                           const UserForIdpVerification& user) {
  TraceLogger trace(ctx, "for user: " + user.GetUserID(), this,
                    "checkUserAndGetVerifiedAttestation", __LINE__);
  const FQDN adn = user.GetADN();
  const FQDN idp_domain = user.GetIdpDomain();
  Log(ctx, nullptr, "checkUserAndGetVerifiedAttestation", __LINE__,
      "User's ADN: " + adn.ToString() + ", IDP: " + idp_domain.ToString(), LogLevel_Debug);
  // What the user's attestation names counts against its own share of the
  // caches: naming a new domain or provider for each attestation pushes out
  // only what it named before.
  const Author author = user.GetUserID();
  checkValidDelegation(ctx, user.GetCloudID(), adn, idp_domain, author);
  return getIdpClientWithCache(ctx, idp_domain, author)
      ->VerifyAttestation(ctx, user.GetUnverifiedIDPAttestation().attestation());
}

raradiver::v1::IdentitySnapshot IdpManager::checkAndGetSnapshot(const std::shared_ptr<Context>&,
                                                                const Json::Value& claims) {
  const std::string snapshot_hex =
      json::getStringFromObject(claims, "identity_snapshot", json::NonEmpty);
  auto snapshot =
      protoParseFromString<raradiver::v1::IdentitySnapshot>(hexDecodeToString(snapshot_hex));
  if (snapshot.device_key().key().empty() && snapshot.user_sigchain_tail().hash().empty()) {
    throw attestationError(
        "checkAndGetSnapshot: identity snapshot has no device key nor sigchain tail");
  }
  return snapshot;
}

InternalVerifiedIdentityAttestationData IdpManager::checkAndGetIdentityAttestationData(
    const std::shared_ptr<Context>&, const UserForIdpVerification& user,
    const Json::Value& claims) {
  if (!claims.isMember("iss")) throw claimError("no issuer base url provided");
  const std::string iss = boundedClaim(claims, "iss");
  const FQDN idp_domain = user.GetIdpDomain();
  if (URL(iss).ToString() != idp_domain.ToURL(URL::Scheme::HTTPS).ToString()) {
    throw claimError("invalid issuer");
  }

  std::string email;
  if (claims.isMember("email")) {
    email = boundedClaim(claims, "email");
    const std::string user_email = user.GetEmail();
    if (!email.empty() && email != user_email) {
      throw claimError("can't validate iat delegation, email doesn't match: iat has <" + email +
                       "> but user has <" + user_email + ">");
    }
  }
  const std::string name = claims.isMember("name") ? boundedClaim(claims, "name") : std::string();

  const std::int64_t exp = claimNanoseconds(claims, "exp", "invalid attestation expiration time");
  const std::int64_t iat = claimNanoseconds(claims, "iat", "invalid attestation issued-at time");
  return InternalVerifiedIdentityAttestationData(name, email, iss, iat, exp,
                                                 GetIdpTypeFromDomain(idp_domain));
}

std::string IdpManager::GetIdpTypeFromDomain(const FQDN& domain) {
  const std::vector<std::string>& parts = domain.GetParts();
  if (parts.size() == 3 && parts[2] == "com" && parts[1] == "okta") return "Okta";
  return domain.ToString();
}

}  // namespace jexobase
