#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/labeling_logger.h"
#include "identity/i_idp_client.h"
#include "identity/json_web_key.h"
#include "runtime/contextified.h"
#include "transport/curly_response.h"
#include "transport/http_headers.h"
#include "transport/http_method.h"
#include "util/url.h"

namespace jexobase {

class ICurly;

// The client of one identity provider: loads its OpenID discovery document
// and key set, uploads identity snapshots and fetches attestations, and
// verifies the provider's tokens against its key set. Every request goes
// through the host in privacy mode, tunnelled through the identity-provider
// proxy with a device-authentication token, and is tried up to five times.
//
// Construct, LoadOpenIDConfiguration, SetIDPSnapshotPath, then share:
// several threads may use it at once. The key set is the one thing that
// changes once shared: a token that it fails to verify (the set was served
// empty, or the provider rotated its key since, under a kid or none, or
// moved the set) fetches it again, from where the discovery document names
// it then, at most once per kept failure's lifetime (idp_internal::
// kKeptFailureLifetime), so a provider's key set never refuses for good and
// a token it refuses costs one fetch a minute at most. A token refused while
// another asker's fetch is in flight waits for that fetch and is judged by
// the set it brings.
class IdpClient : public Contextified, public LabelingLogger, public IIdpClient {
 public:
  struct Configuration {
    Configuration(URL&& idp_url, URL&& authorization_endpoint, URL&& token_endpoint,
                  URL&& jwks_uri);

    URL idp_url;
    URL authorization_endpoint;
    URL token_endpoint;
    URL jwks_uri;
    std::string snapshot_path;
  };

  static constexpr char kOpenidConfigurationPath[] = "/.well-known/openid-configuration";
  // Another participant's records choose the provider, so what it serves is
  // bounded before it is parsed.
  static constexpr std::size_t kMaxDocumentSize = 1024 * 1024;

  // `curly` is not owned and outlives the client. Contacts nothing.
  IdpClient(GlobalContext* gctx, ICurly& curly);

  // Fetches and installs the discovery document and the key set, replacing
  // earlier ones (and the snapshot path).
  void LoadOpenIDConfiguration(const std::shared_ptr<Context>& ctx, const URL& idp_url);
  void SetIDPSnapshotPath(const std::string& path);

  raradiver::v1::IDPAttestation PutIdentitySnapshot(const std::shared_ptr<Context>& ctx,
                                                    const std::string& access_token,
                                                    const raradiver::v1::IdentitySnapshot& snapshot,
                                                    bool show_email,
                                                    bool show_profile_name) const override;
  raradiver::v1::IDPAttestation GetAttestation(const std::shared_ptr<Context>& ctx,
                                               const std::string& access_token, bool show_email,
                                               bool show_profile_name) const override;
  Json::Value VerifyAttestation(const std::shared_ptr<Context>& ctx,
                                const raradiver::v1::IDPAttestation& attestation) const override;
  Json::Value VerifyIDToken(const std::shared_ptr<Context>& ctx,
                            const std::string& id_token) const override;

 private:
  // The provider's discovery document, as served.
  std::string getDiscoveryDocument(const std::shared_ptr<Context>& ctx, const URL& idp_url) const;
  std::vector<JSONWebKey> getJSONWebKeys(const std::shared_ptr<Context>& ctx,
                                         const URL& jwks_uri) const;
  // The payload of `token` by the key set, fetched again and tried once more
  // when the held set refuses the token and the last fetch is due.
  Json::Value verifyWithKeySet(const std::shared_ptr<Context>& ctx,
                               const JSONWebToken& token) const;
  using KeySet = std::shared_ptr<const std::vector<JSONWebKey>>;
  // The key set to try once more after `refused` refused a token: the one a
  // fetch in flight or since brought (waiting for it, unless `ctx` is
  // cancelled), else the one this caller fetches when the last fetch is due;
  // null when neither. A failed fetch leaves `refused`.
  KeySet keySetAfterRefusal(const std::shared_ptr<Context>& ctx, const KeySet& refused) const;
  // Installs the set fetched from `from`, which later fetches ask.
  KeySet installKeys(std::vector<JSONWebKey> fetched, const URL& from) const;
  // The key set fetched again, installed: from where the provider's
  // discovery document names it now, else from `held`, where it was last
  // fetched from.
  KeySet fetchKeySetAgain(const std::shared_ptr<Context>& ctx, const URL& held) const;
  // A claim on fetching the key set again: when the fetch before it was,
  // when it was claimed, and where the set was last fetched from.
  struct KeySetFetchClaim {
    std::int64_t before;
    std::int64_t at;
    URL from;
  };
  // This caller's claim to fetch the key set again, when the last fetch is
  // due and the client has a configuration; with keys_mutex held.
  std::optional<KeySetFetchClaim> claimKeySetFetch() const;
  // Ends the claimed fetch and wakes its waiters. A fetch its asker gave up
  // is given back, so that the next asker fetches.
  void endKeySetFetch(const KeySetFetchClaim& claim, bool given_up) const;
  URL getSnapshotURL() const;
  raradiver::v1::IDPAttestation putIdentitySnapshotBytes(const std::shared_ptr<Context>& ctx,
                                                         const std::string& access_token,
                                                         const std::string& snapshot_bytes,
                                                         bool show_email,
                                                         bool show_profile_name) const;
  CurlyResponse doPrivateCurlyRequest(const std::shared_ptr<Context>& ctx, HTTPMethod method,
                                      const URL& url, const HTTPHeaders& headers,
                                      std::string&& body,
                                      std::optional<std::uint64_t> expected_status) const;

  ICurly& curly;
  const std::int32_t attempts = 5;
  std::optional<Configuration> config;
  // The key set and when it was fetched, in the clock's monotonic time, and
  // the fetch in flight, if any, with the wait watch of its asker; no lock is
  // held over a fetch.
  mutable std::mutex keys_mutex;
  mutable std::condition_variable keys_fetch_ended;
  mutable KeySet keys = std::make_shared<const std::vector<JSONWebKey>>();
  mutable std::int64_t keys_fetched_at = 0;
  mutable bool keys_fetching = false;
  mutable std::uint64_t keys_fetcher = 0;
  // Where the key set was last fetched from: the address the provider's
  // document named then.
  mutable std::optional<URL> keys_uri;
};

// Replaces the URL's whole query with the userinfo scopes to attest.
void append_userinfo_query(URL& url, bool show_email, bool show_profile_name);

}  // namespace jexobase
