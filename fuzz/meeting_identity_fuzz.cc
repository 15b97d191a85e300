// The key server's answer to a meeting participant's attestation read, as
// arbitrary bytes: participant 1 shares its attestation, the meeting
// identities manager reads it from the key server and hands it on for
// verification, and the host is told the outcome. The verification is the
// manager's stub, which passes what it is handed and records it.
//
// Findings, besides a crash or a sanitizer report: no outcome; an outcome
// other than verified or failed; a participant shown verified though the
// verifier never passed its attestation, or under another attestation,
// provider, domain or e-mail than the answer's, or with an identity other
// than the one verified.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "api/verified_identity_attestation_data.h"
#include "core/proto_serialize.h"
#include "identity/meeting_identities_env.h"
#include "identity/user_for_idp_verification.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "util/fqdn.h"

namespace {

using namespace jexobase;
using jexobase::testing::MeetingIdentitiesEnv;

[[noreturn]] void finding() { __builtin_trap(); }

// What the verifier was handed.
struct Handed {
  raradiver::v1::SignedIDPAttestation attestation;
  std::string idp_domain;
  std::string adn;
  std::string email;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  raradiver::v1::GetIDPAttestationResponse answer;
  if (!answer.ParseFromArray(data, static_cast<int>(size))) return 0;

  MeetingIdentitiesEnv env;
  env.user.logger.KeepLatest(64);
  std::optional<Handed> handed;
  env.idp->verify_iat = [&handed](const std::shared_ptr<Context>&,
                                  const UserForIdpVerification& user) {
    handed = Handed{user.GetUnverifiedIDPAttestation(), user.GetIdpDomain().ToString(),
                    user.GetADN().ToString(), user.GetEmail()};
    return InternalVerifiedIdentityAttestationData("Name", user.GetEmail(),
                                                   "https://" + handed->idp_domain, 0, 0, "idp");
  };
  env.answers["uid-1"] = answer;
  env.PostIst(1, MeetingIdentitiesEnv::Sharing(true));
  env.Start();
  env.Send(MeetingIdentitiesEnv::Keyed({MeetingIdentitiesEnv::Entry(1)}));
  const MeetingParticipant participant = MeetingIdentitiesEnv::Participant(1);
  if (!env.PumpUntil([&] { return !env.sender.SentFor(participant).empty(); })) finding();

  const ParticipantInfoUserIdentity identity = env.sender.SentFor(participant).front().identity;
  if (identity.get_verification_status() == ParticipantVerificationStatus::FAILED_VERIFICATION) {
    if (identity.get_has_idp_attestation()) finding();
    return 0;
  }
  if (identity.get_verification_status() != ParticipantVerificationStatus::VERIFIED || !handed ||
      !identity.get_has_idp_attestation()) {
    finding();
  }
  raradiver::v1::SignedIDPAttestation carried;
  if (answer.signed_attestation().serialized().empty() ||
      !carried.ParseFromString(answer.signed_attestation().serialized()) ||
      protoSerializeDeterministic(carried) != protoSerializeDeterministic(handed->attestation)) {
    finding();
  }
  const FQDN idp_domain(answer.info().idp_domain());
  const FQDN adn(answer.info().adn());
  if (handed->idp_domain != idp_domain.ToString() || handed->adn != adn.ToString() ||
      handed->email != answer.info().email()) {
    finding();
  }
  if (!(identity.get_identity_attestation_data() ==
        VerifiedIdentityAttestationData("Name", answer.info().email(), adn.ToString(),
                                        "https://" + handed->idp_domain, "idp"))) {
    finding();
  }
  return 0;
}
