#pragma once

#include <memory>
#include <string>

namespace jexobase {

class CachedIDPAttestationTypes;
class Context;
class FQDN;
class IIdpClient;
class MeetingParticipant;
class UserForIdpVerification;
struct InternalVerifiedIdentityAttestationData;

// The identity-provider manager of one signed-in user; the per-user context
// owns one. Everything but the token setters, HasIdpAccessToken and
// GetProxyUrl waits for the host's answers and must not run on the host's
// main thread. Implementations guard their own state.
class IIdpManager {
 public:
  // What obtaining and posting the own attestation reports on its full
  // path; both names in their normalised text form.
  struct PostDetails {
    std::string idp_domain;
    std::string adn;
  };
  enum class ObtainAndPostResult { ACCOUNT_NOT_IN_IDP = 0, SUCCESS = 1 };

  virtual ~IIdpManager() = default;

  // Called on the host's main thread; an empty token empties the stored one.
  virtual void SetIdpAccessToken(const std::string& token) = 0;
  virtual void SetIdpIDToken(const std::string& token) = 0;
  virtual bool HasIdpAccessToken() const = 0;

  // Has the user's provider attest the own device key, countersigns,
  // verifies and posts the attestation for the meeting under its identity
  // sharing key `isk`, or has the key server re-use the one it holds.
  // `details` may be null. Every failure is an exception.
  virtual ObtainAndPostResult ObtainAndPostAttestationDeviceKeyOnly(
      const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
      const std::string& isk, bool show_email, bool show_profile_name,
      const CachedIDPAttestationTypes& cached_types, PostDetails* details) = 0;
  // Verifies the user's identity attestation; throws on any failure.
  virtual InternalVerifiedIdentityAttestationData VerifyIAT(
      const std::shared_ptr<Context>& ctx, const UserForIdpVerification& user) = 0;

  // A new client of the identity provider at `idp_domain`, its discovery
  // document loaded; owned by the caller. Throws on any failure.
  virtual std::unique_ptr<IIdpClient> MakeIDPClient(const std::shared_ptr<Context>& ctx,
                                                    const FQDN& idp_domain) = 0;
  // The proxy every identity-provider request goes through.
  virtual std::string GetProxyUrl() const = 0;
};

}  // namespace jexobase
