#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace jexobase {

// The identity a verified attestation lets the verifier show. Times are in
// nanoseconds since the epoch.
struct InternalVerifiedIdentityAttestationData {
  InternalVerifiedIdentityAttestationData(std::string name, std::string email, std::string iss,
                                          std::int64_t iat, std::int64_t exp,
                                          std::string idp_type)
      : name(std::move(name)),
        email(std::move(email)),
        iss(std::move(iss)),
        iat(iat),
        exp(exp),
        idp_type(std::move(idp_type)) {}

  std::string name;
  std::string email;
  std::string iss;
  std::int64_t iat;
  std::int64_t exp;
  std::string idp_type;
};

}  // namespace jexobase
