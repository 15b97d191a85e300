#pragma once

#include <string>
#include <utility>

#include "api/identity_info.h"
#include "api/identity_visibility.h"
#include "api/participant_contact_history.h"
#include "api/participant_verification_status.h"
#include "api/verified_identity_attestation_data.h"
#include "core/export.h"

namespace jexobase {

// What the identity checks found out about one meeting participant.
class JEXOBASE_EXPORT ParticipantInfoUserIdentity {
 public:
  ParticipantInfoUserIdentity() = default;
  // Everything else starts at its default: status pending, no attestation,
  // no e-mail or domain, an all-zero contact history.
  ParticipantInfoUserIdentity(IdentityVisibility const& id_visibility, IdentityInfo const& id_info)
      : id_visibility(id_visibility), id_info(id_info) {}

  IdentityVisibility get_id_visibility() const { return id_visibility; }
  void set_id_visibility(IdentityVisibility const& value) { id_visibility = value; }
  IdentityInfo get_id_info() const { return id_info; }
  void set_id_info(IdentityInfo const& value) { id_info = value; }
  ParticipantVerificationStatus get_verification_status() const { return verification_status; }
  void set_verification_status(ParticipantVerificationStatus const& value) {
    verification_status = value;
  }
  VerifiedIdentityAttestationData get_identity_attestation_data() const {
    return identity_attestation_data;
  }
  void set_identity_attestation_data(VerifiedIdentityAttestationData&& value) {
    identity_attestation_data = std::move(value);
  }
  std::string get_email() const { return email; }
  void set_email(std::string const& value) { email = value; }
  std::string get_adn() const { return adn; }
  void set_adn(std::string const& value) { adn = value; }
  bool get_has_idp_attestation() const { return has_idp_attestation; }
  void set_has_idp_attestation(bool value) { has_idp_attestation = value; }
  ParticipantContactHistory get_contact_history() const { return contact_history; }
  void set_contact_history(ParticipantContactHistory const& value) { contact_history = value; }

  // The status name, then ", email:", ", adn:" and ", attested:" with their
  // values; no brackets.
  std::string printf() const;

  // Visibility, status, attestation, identity info, the attestation flag and
  // the contact status; the e-mail, the domain and the contact times and
  // count take no part.
  friend bool operator==(ParticipantInfoUserIdentity const& a,
                         ParticipantInfoUserIdentity const& b) {
    return a.id_visibility == b.id_visibility && a.verification_status == b.verification_status &&
           a.identity_attestation_data == b.identity_attestation_data && a.id_info == b.id_info &&
           a.has_idp_attestation == b.has_idp_attestation &&
           a.contact_history.history_status == b.contact_history.history_status;
  }
  friend bool operator!=(ParticipantInfoUserIdentity const& a,
                         ParticipantInfoUserIdentity const& b) {
    return !(a == b);
  }

 private:
  IdentityVisibility id_visibility;
  IdentityInfo id_info;
  ParticipantVerificationStatus verification_status = ParticipantVerificationStatus::PENDING;
  VerifiedIdentityAttestationData identity_attestation_data;
  std::string email;
  std::string adn;
  bool has_idp_attestation = false;
  ParticipantContactHistory contact_history;
};

}  // namespace jexobase
