// A participant's identity attestation as the identity-provider manager
// verifies it: its first byte says what the rest is.
//   0: the claims of the provider's token, as text. The target signs them
//      with the provider's key and the attestation with the user's device,
//      so that every claim check is reached. As the device key is made
//      anew each run, kOwnSnapshot in the text stands for the hex of the
//      snapshot of the user's own key.
//   1: a serialised signed attestation. One without a signature is signed
//      by the user's device over all it carries (spare fields and bytes
//      too); one with a signature is verified as it came.
// Refusing by throwing is an expected outcome. Findings, besides a crash or
// a sanitizer report: a verified attestation that carries another device's
// key, a signature the device did not make, claims above the bound, an
// issuer other than the provider, an e-mail other than the user's, or times
// other than the claims'; or, from claims, a snapshot of another key.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/hex.h"
#include "identity/iat_verify_env.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "util/json.h"

namespace {

using namespace jexobase;
using testing::IatVerifyEnv;

constexpr std::size_t kMaxClaimBytes = 128;
constexpr std::int64_t kNanoseconds = 1000000000;
constexpr std::string_view kOwnSnapshot = "$OWN_SNAPSHOT";

[[noreturn]] void finding() { __builtin_trap(); }

std::optional<InternalVerifiedIdentityAttestationData> verify(
    IatVerifyEnv& iat, const raradiver::v1::SignedIDPAttestation& attestation) {
  try {
    return iat.Verify(attestation);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What holds of every identity the manager verified for the user.
void checkIdentity(const IatVerifyEnv& iat, const InternalVerifiedIdentityAttestationData& data) {
  if (data.iss.size() > kMaxClaimBytes || data.email.size() > kMaxClaimBytes ||
      data.name.size() > kMaxClaimBytes) {
    finding();
  }
  if (!data.email.empty() && data.email != IatVerifyEnv::kEmail) finding();
  if (data.exp % kNanoseconds != 0 || data.iat % kNanoseconds != 0) finding();
  if (data.idp_type != iat.idp.Host()) finding();
}

void fromClaims(IatVerifyEnv& iat, std::string claims) {
  const std::string own = IatVerifyEnv::SnapshotHex(iat.Snapshot());
  for (std::size_t at = claims.find(kOwnSnapshot); at != std::string::npos;
       at = claims.find(kOwnSnapshot, at + own.size())) {
    claims.replace(at, kOwnSnapshot.size(), own);
  }
  const std::string header =
      R"({"alg":"RS256","kid":")" + iat.signer.kid() + R"(","typ":"idsnapshot+jwt"})";
  const auto data = verify(iat, iat.Attest(iat.signer.SignTexts("RS256", header, claims)));
  if (!data) return;
  checkIdentity(iat, *data);
  // The claims verified, so they read; their times and snapshot are the
  // ones the identity shows.
  Json::Value parsed;
  try {
    parsed = json::parseStringAsObject(claims);
  } catch (const std::exception&) {
    finding();
  }
  if (data->exp != parsed["exp"].asInt64() * kNanoseconds ||
      data->iat != parsed["iat"].asInt64() * kNanoseconds) {
    finding();
  }
  raradiver::v1::IdentitySnapshot snapshot;
  if (!snapshot.ParseFromString(hexDecodeToString(parsed["identity_snapshot"].asString())) ||
      snapshot.device_key().key() != iat.Snapshot().device_key().key()) {
    finding();
  }
}

void fromAttestation(IatVerifyEnv& iat, const std::string& bytes) {
  raradiver::v1::SignedIDPAttestation attestation;
  if (!attestation.ParseFromString(bytes)) return;
  const bool self_signed = attestation.sig().sig().empty();
  if (self_signed) attestation = iat.Attest(attestation.attestation().token(), attestation);
  const auto data = verify(iat, attestation);
  if (!data) return;
  // Only the device signs for itself: no signature that came in verifies.
  if (!self_signed || attestation.device_key().key() != iat.Snapshot().device_key().key()) {
    finding();
  }
  checkIdentity(iat, *data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made once: the provider's RSA key is slow to make.
  static IatVerifyEnv iat;
  static const bool bounded = (iat.env.user.logger.KeepLatest(64), true);
  (void)bounded;
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    fromClaims(iat, rest);
  } else {
    fromAttestation(iat, rest);
  }
  return 0;
}
