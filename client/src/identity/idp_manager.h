#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/init_user_persistent_auth_options.h"
#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "core/labeling_logger.h"
#include "identity/i_idp_client.h"
#include "identity/i_idp_manager.h"
#include "identity/idp_cache.h"
#include "identity/idp_dns.h"
#include "identity/internal_verified_identity_attestation_data.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "runtime/contextified.h"
#include "transport/thread_safe_address.h"
#include "util/json.h"

namespace jexobase {

class DeviceKey;
class FQDN;
class ICurly;
class UserForIdpVerification;

// The identity-provider manager of one signed-in user: the user's provider
// tokens, the proxy every provider request goes through, and the caches that
// make each provider's client and each associated domain's delegations once
// for the life of the manager.
class IdpManager : public IIdpManager, public Contextified, public LabelingLogger {
 public:
  // The delegations of one associated domain: (cloud id, delegated domain's
  // normalised text).
  using IdpDelegations = std::set<std::pair<std::uint32_t, std::string>>;

  // `curly` is not owned and outlives the manager. Performs no I/O.
  IdpManager(GlobalContext* gctx, ICurly& curly, const std::string& proxy_url,
             std::string commercial_cloud_id = idp_dns::DefaultCommercialCloudID());
  ~IdpManager() override;

  void SetIdpAccessToken(const std::string& token) override;
  void SetIdpIDToken(const std::string& token) override;
  bool HasIdpAccessToken() const override;
  ObtainAndPostResult ObtainAndPostAttestationDeviceKeyOnly(
      const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
      const std::string& isk, bool show_email, bool show_profile_name,
      const CachedIDPAttestationTypes& cached_types, PostDetails* details) override;
  InternalVerifiedIdentityAttestationData VerifyIAT(const std::shared_ptr<Context>& ctx,
                                                    const UserForIdpVerification& user) override;
  std::unique_ptr<IIdpClient> MakeIDPClient(const std::shared_ptr<Context>& ctx,
                                            const FQDN& idp_domain) override;
  std::string GetProxyUrl() const override;

  // The device's countersignature over the provider's attestation and the
  // associated domain, as every verifier rebuilds it.
  static raradiver::v1::SignedIDPAttestation MakeSignedAttestation(
      const DeviceKey& device_key, const raradiver::v1::IDPAttestation& attestation,
      const FQDN& adn);

  // Who asks for a provider's client or a domain's delegations: the user
  // whose attestation named them, whose share of the caches what is kept
  // counts against; none for the signed-in user's own asks.
  using Author = std::optional<std::string>;

  // Whether `adn` delegates to `idp_domain` for the cloud. Throws when the
  // domain's records could not be looked up.
  virtual bool isValidDelegation(const std::shared_ptr<Context>& ctx, std::uint32_t cloud_id,
                                 const FQDN& adn, const FQDN& idp_domain,
                                 const Author& author = std::nullopt);
  // As isValidDelegation; a missing delegation throws ClientException 30005.
  void checkValidDelegation(const std::shared_ptr<Context>& ctx, std::uint32_t cloud_id,
                            const FQDN& adn, const FQDN& idp_domain,
                            const Author& author = std::nullopt);

  // The delegations that the domain's TXT records name, looked up through
  // the host with retries. Throws when every lookup fails.
  IdpDelegations getIdpDelegationsForADN(const std::shared_ptr<Context>& ctx,
                                         const FQDN& adn) const;
  // As getIdpDelegationsForADN, looked up once per domain and provider asked
  // about: an answer delegating to the provider is kept for good; a failure
  // (thrown again) and an answer without that delegation only for a while.
  IdpDelegations getIdpDelegationWithCache(const std::shared_ptr<Context>& ctx,
                                           std::uint32_t cloud_id, const FQDN& adn,
                                           const FQDN& idp_domain,
                                           const Author& author = std::nullopt);

 protected:
  // The client of the provider, made through MakeIDPClient once per domain;
  // a failure is kept and thrown again.
  std::shared_ptr<IIdpClient> getIdpClientWithCache(const std::shared_ptr<Context>& ctx,
                                                    const FQDN& idp_domain,
                                                    const Author& author = std::nullopt);

  // Throws ClientException 30006 when the provider's ID token names an
  // e-mail address other than `login_email`; a token that cannot be
  // verified or read is only logged.
  void checkIDToken(const std::shared_ptr<Context>& ctx, const IIdpClient& client,
                    const std::string& login_email);

  using IdentityAttestationOptions = InitUserPersistentAuthOptions::IdpDetails;

  // Writes the options of the last full post to the host's secret store and
  // waits until the host has handled the write; a write the host failed or
  // dropped throws.
  void storeIdpDetailsInLocalStorage(const std::shared_ptr<Context>& ctx,
                                     const IdentityAttestationOptions& options) const;
  // Whether the stored details equal the options, so that the key server's
  // cached attestation may be re-used. Only a timed-out read throws.
  bool checkIdpDetailsInLocalStorage(const std::shared_ptr<Context>& ctx,
                                     const IdentityAttestationOptions& options) const;

  // When set, both cache getters make every value anew and keep nothing.
  // Nothing in the library sets it.
  bool disable_cache = false;

  // How often the own attestation is obtained before a snapshot naming
  // another device key is an error, and the wait after each such snapshot.
  int attestation_attempts = 5;
  std::chrono::milliseconds attestation_retry_wait{100};

 private:
  // That the device key named in the attestation is the user's and signed
  // the attestation together with the user's associated domain name.
  static void VerifyAttestationSignature(const UserForIdpVerification& user);
  // The claims of the attestation token, once the user's domain delegates
  // to the provider and the provider's keys verify the token.
  Json::Value checkUserAndGetVerifiedAttestation(const std::shared_ptr<Context>& ctx,
                                                 const UserForIdpVerification& user);
  // The snapshot the token attests; refused when it names neither a device
  // key nor a chain tail.
  raradiver::v1::IdentitySnapshot checkAndGetSnapshot(const std::shared_ptr<Context>& ctx,
                                                      const Json::Value& claims);
  // The identity the verified claims let the verifier show.
  InternalVerifiedIdentityAttestationData checkAndGetIdentityAttestationData(
      const std::shared_ptr<Context>& ctx, const UserForIdpVerification& user,
      const Json::Value& claims);
  static std::string GetIdpTypeFromDomain(const FQDN& domain);

  template <typename T>
  using Cache = idp_internal::IdpCache<std::string, ErrorOrResult<T, ErrorDesc>>;

  // The domain's TXT strings, in the host's order; a lookup the host fails
  // is tried dns_lookup_attempts times in all.
  std::vector<std::string> lookupTXTRecords(const std::shared_ptr<Context>& ctx,
                                            const FQDN& adn) const;

  // The snapshot that the provider attested in the user's unverified
  // attestation, read without the checks of a verification.
  raradiver::v1::IdentitySnapshot getIdentitySnapshot(const std::shared_ptr<Context>& ctx,
                                                      const IIdpClient& idp_client,
                                                      const UserForIdpVerification& user) const;

  ICurly& curly;
  // Each wipes every buffer that held its token; a reader wipes its copy.
  ThreadSafeAccessToken idp_access_token{""};
  ThreadSafeAccessToken idp_id_token{""};
  const int dns_lookup_attempts = 5;
  const std::string proxy_url;
  const std::string commercial_cloud_id;
  // Destroyed in reverse order: delegations first, then clients.
  Cache<std::shared_ptr<IIdpClient>> idp_client_cache;
  Cache<IdpDelegations> idp_delegation_cache;
};

}  // namespace jexobase
