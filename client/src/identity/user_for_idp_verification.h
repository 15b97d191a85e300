#pragma once

#include <cstdint>
#include <string>

#include "api/jb_device_id.h"
#include "api/user_id.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "raradiver/v1/types.pb.h"
#include "util/fqdn.h"
#include "zududur/cpp/key_types.h"

namespace jexobase {

// The user whose identity attestation is being verified: the attestation as
// received, the device key it must name, and what the verifier may show.
class UserForIdpVerification {
 public:
  UserForIdpVerification(const raradiver::v1::SignedIDPAttestation& attestation,
                         const jexobox::signing::PublicKey& device_public_key);
  virtual ~UserForIdpVerification() = default;

  const raradiver::v1::SignedIDPAttestation& GetUnverifiedIDPAttestation() const;
  const jexobox::signing::PublicKey& GetDevicePublicKey() const;
  void SetShowEmail(bool show_email);
  void SetShowName(bool show_name);
  bool GetShowEmail() const;
  bool GetShowName() const;

  virtual bool HasSigchain() const = 0;
  virtual JBDeviceID GetJBDeviceID() const = 0;
  virtual UserID GetUserID() const = 0;
  virtual FQDN GetIdpDomain() const = 0;
  virtual FQDN GetADN() const = 0;
  virtual std::string GetEmail() const = 0;
  virtual std::uint32_t GetCloudID() const = 0;
  // Throws when the key is not acceptable for this user.
  virtual void VerifyAttestationPubKey(const jexobox::signing::PublicKey& key) const = 0;
  // Whether the user's chain accepts a device attested at that tail.
  virtual bool VerifySigchainTail(const raradiver::v1::LinkHash& tail) const = 0;

 private:
  raradiver::v1::SignedIDPAttestation attestation_;
  jexobox::signing::PublicKey device_public_key_;
  bool show_email_ = false;
  bool show_name_ = false;
};

// A user whose chains the verifier does not load: everything it knows comes
// from the caller.
class UserForIdpVerificationWithoutSigchains : public UserForIdpVerification {
 public:
  UserForIdpVerificationWithoutSigchains(const raradiver::v1::SignedIDPAttestation& attestation,
                                         const UserID& user_id,
                                         const jexobox::signing::PublicKey& public_key,
                                         const FQDN& idp_domain, const FQDN& adn,
                                         const std::string& email, std::uint32_t cloud_id);

  bool HasSigchain() const override { return false; }
  // Always throws ClientException 1/116.
  JBDeviceID GetJBDeviceID() const override;
  UserID GetUserID() const override;
  FQDN GetIdpDomain() const override;
  FQDN GetADN() const override;
  std::string GetEmail() const override;
  std::uint32_t GetCloudID() const override;
  // Only the stored key is acceptable (ClientException 1/116 otherwise).
  void VerifyAttestationPubKey(const jexobox::signing::PublicKey& key) const override;
  // Always throws ClientException 1/116.
  bool VerifySigchainTail(const raradiver::v1::LinkHash& tail) const override;

 private:
  UserID user_id_;
  FQDN idp_domain_;
  FQDN adn_;
  std::string email_;
  std::uint32_t cloud_id_;
};

}  // namespace jexobase
