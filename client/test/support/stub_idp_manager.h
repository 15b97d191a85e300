#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "identity/i_idp_client.h"
#include "identity/i_idp_manager.h"
#include "identity/internal_verified_identity_attestation_data.h"

namespace jexobase::testing {

// An identity-provider manager that reaches no provider, for tests that only
// need one installed or that script its answers: it names the proxy it was
// given, keeps the access token, and answers VerifyIAT and
// ObtainAndPostAttestationDeviceKeyOnly with the functions a test sets
// (std::logic_error when none is set). The functions are called on the
// caller's thread; a test that sets them while calls run must synchronise.
class StubIdpManager : public IIdpManager {
 public:
  using ObtainAndPostFn = std::function<ObtainAndPostResult(
      const std::shared_ptr<Context>&, const MeetingParticipant&, const std::string& isk,
      bool show_email, bool show_profile_name, const CachedIDPAttestationTypes&, PostDetails*)>;
  using VerifyIATFn = std::function<InternalVerifiedIdentityAttestationData(
      const std::shared_ptr<Context>&, const UserForIdpVerification&)>;

  explicit StubIdpManager(std::string proxy_url = {}) : proxy_url_(std::move(proxy_url)) {}

  void SetIdpAccessToken(const std::string& token) override {
    const std::lock_guard lock(mutex_);
    access_token_ = token;
  }
  void SetIdpIDToken(const std::string&) override {}
  bool HasIdpAccessToken() const override {
    const std::lock_guard lock(mutex_);
    return !access_token_.empty();
  }
  ObtainAndPostResult ObtainAndPostAttestationDeviceKeyOnly(
      const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
      const std::string& isk, bool show_email, bool show_profile_name,
      const CachedIDPAttestationTypes& cached_types, PostDetails* details) override {
    if (!obtain_and_post) throw std::logic_error("StubIdpManager posts no attestation");
    return obtain_and_post(ctx, participant, isk, show_email, show_profile_name, cached_types,
                           details);
  }
  InternalVerifiedIdentityAttestationData VerifyIAT(const std::shared_ptr<Context>& ctx,
                                                    const UserForIdpVerification& user) override {
    if (!verify_iat) throw std::logic_error("StubIdpManager verifies no attestation");
    return verify_iat(ctx, user);
  }
  std::unique_ptr<IIdpClient> MakeIDPClient(const std::shared_ptr<Context>&, const FQDN&) override {
    throw std::logic_error("StubIdpManager makes no identity-provider client");
  }
  std::string GetProxyUrl() const override { return proxy_url_; }

  ObtainAndPostFn obtain_and_post;
  VerifyIATFn verify_iat;

 private:
  std::string proxy_url_;
  mutable std::mutex mutex_;
  std::string access_token_;
};

}  // namespace jexobase::testing
