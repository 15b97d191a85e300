#pragma once

#include <json/value.h>

#include <memory>
#include <string>

namespace raradiver::v1 {
class IDPAttestation;
class IdentitySnapshot;
}  // namespace raradiver::v1

namespace jexobase {

class Context;

// The client of one identity provider. Every operation waits for the host's
// answers (so never on the host's main thread) and may run on several
// threads at once.
class IIdpClient {
 public:
  virtual ~IIdpClient() = default;

  // Uploads the snapshot and returns the provider's attestation token.
  virtual raradiver::v1::IDPAttestation PutIdentitySnapshot(
      const std::shared_ptr<Context>& ctx, const std::string& access_token,
      const raradiver::v1::IdentitySnapshot& snapshot, bool show_email,
      bool show_profile_name) const = 0;
  // The attestation the provider holds for the token's user.
  virtual raradiver::v1::IDPAttestation GetAttestation(const std::shared_ptr<Context>& ctx,
                                                       const std::string& access_token,
                                                       bool show_email,
                                                       bool show_profile_name) const = 0;
  // Verifies an attestation token of this provider; returns its payload.
  virtual Json::Value VerifyAttestation(const std::shared_ptr<Context>& ctx,
                                        const raradiver::v1::IDPAttestation& attestation) const = 0;
  // Verifies an OpenID ID token of this provider; returns its payload.
  virtual Json::Value VerifyIDToken(const std::shared_ptr<Context>& ctx,
                                    const std::string& id_token) const = 0;
};

}  // namespace jexobase
