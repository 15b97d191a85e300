#pragma once

#include <string>
#include <unordered_map>

#include "api/email_identity_status.h"

namespace jexobase::jxmail {

// Whether an e-mail address has an identity that messages can be encrypted to.
struct EmailIdentityResponse {
  // One entity's current signature-chain fingerprint and whether the user
  // verified it.
  struct SigchainFingerprintItem {
    std::string fingerprint;
    FingerprintVerificationStatus verification = FingerprintVerificationStatus::UNVERIFIED;
  };

  std::string email;  // the normalised address answered for
  EmailIdentityStatus status = EmailIdentityStatus::NO_IDENTITY;
  bool is_e2ee = false;
  std::string adn;  // empty unless status is VALID_IDENTITY
  // By entity address; empty unless status is VALID_IDENTITY.
  std::unordered_map<std::string, SigchainFingerprintItem> sigchain_fingerprints;
};

}  // namespace jexobase::jxmail
