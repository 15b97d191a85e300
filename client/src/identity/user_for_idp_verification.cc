#include "identity/user_for_idp_verification.h"

#include "core/client_exception.h"

namespace jexobase {
namespace {

constexpr auto kExtCodeIdp = static_cast<InternalErrorExtendedCode>(116);

}  // namespace

UserForIdpVerification::UserForIdpVerification(
    const raradiver::v1::SignedIDPAttestation& attestation,
    const jexobox::signing::PublicKey& device_public_key)
    : attestation_(attestation), device_public_key_(device_public_key) {}

const raradiver::v1::SignedIDPAttestation& UserForIdpVerification::GetUnverifiedIDPAttestation()
    const {
  return attestation_;
}

const jexobox::signing::PublicKey& UserForIdpVerification::GetDevicePublicKey() const {
  return device_public_key_;
}

void UserForIdpVerification::SetShowEmail(bool show_email) { show_email_ = show_email; }

void UserForIdpVerification::SetShowName(bool show_name) { show_name_ = show_name; }

bool UserForIdpVerification::GetShowEmail() const { return show_email_; }

bool UserForIdpVerification::GetShowName() const { return show_name_; }

UserForIdpVerificationWithoutSigchains::UserForIdpVerificationWithoutSigchains(
    const raradiver::v1::SignedIDPAttestation& attestation, const UserID& user_id,
    const jexobox::signing::PublicKey& public_key, const FQDN& idp_domain, const FQDN& adn,
    const std::string& email, std::uint32_t cloud_id)
    : UserForIdpVerification(attestation, public_key),
      user_id_(user_id),
      idp_domain_(idp_domain),
      adn_(adn),
      email_(email),
      cloud_id_(cloud_id) {}

JBDeviceID UserForIdpVerificationWithoutSigchains::GetJBDeviceID() const {
  throw ClientException(1, "GetJBDeviceID: User has no JBDeviceID", kExtCodeIdp);
}

UserID UserForIdpVerificationWithoutSigchains::GetUserID() const { return user_id_; }

FQDN UserForIdpVerificationWithoutSigchains::GetIdpDomain() const { return idp_domain_; }

FQDN UserForIdpVerificationWithoutSigchains::GetADN() const { return adn_; }

std::string UserForIdpVerificationWithoutSigchains::GetEmail() const { return email_; }

std::uint32_t UserForIdpVerificationWithoutSigchains::GetCloudID() const { return cloud_id_; }

void UserForIdpVerificationWithoutSigchains::VerifyAttestationPubKey(
    const jexobox::signing::PublicKey& key) const {
  if (key == GetDevicePublicKey()) return;
  throw ClientException(
      1, "VerifyAttestationPubKey: attestation signature verification failed: invalid pub key",
      kExtCodeIdp);
}

bool UserForIdpVerificationWithoutSigchains::VerifySigchainTail(
    const raradiver::v1::LinkHash&) const {
  throw ClientException(1, "VerifySigchainTail: User has no sigchain, cannot verify sigchain tail",
                        kExtCodeIdp);
}

}  // namespace jexobase
