#include <chrono>
#include <exception>
#include <string>

#include "api/meeting_participant.h"
#include "core/client_exception.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/enum_names.h"
#include "core/error_desc.h"
#include "core/exception_to_error_desc.h"
#include "core/hex.h"
#include "core/pause_unless_canceled.h"
#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "core/trace_logger.h"
#include "identity/cached_idp_attestation_types.h"
#include "identity/idp_manager.h"
#include "identity/jak_info_error.h"
#include "identity/user_for_idp_verification.h"
#include "raradiver/i_raradiver_client.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "runtime/global_context.h"
#include "util/fqdn.h"
#include "util/json.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {
namespace {

constexpr char kOperation[] = "ObtainAndPostAttestationDeviceKeyOnly";
constexpr auto kExtCodeNone = static_cast<InternalErrorExtendedCode>(0);
constexpr auto kExtCodeIdp = static_cast<InternalErrorExtendedCode>(116);

using IdentityAttestationOptions = InitUserPersistentAuthOptions::IdpDetails;

ClientException operationError(int code, const std::string& text,
                               InternalErrorExtendedCode ext_code) {
  return ClientException(code, std::string(kOperation) + ": " + text, ext_code);
}

// The key server's record must repeat the user's options byte for byte; the
// first field that differs, in this order, is the one reported.
void checkJakInfo(const raradiver::v1::JakInfo& info, const IdentityAttestationOptions& options) {
  struct Field {
    const std::string& held;
    const std::string& wanted;
    const char* when_empty;
    const char* when_other;
  };
  const Field fields[] = {
      {info.idp_domain(), options.idp_domain, "empty idp domain", "unexpected idp_domain"},
      {info.adn(), options.adn, "empty adn", "unexpected adn"},
      {info.email(), options.login_email, "empty email", "unexpected email"},
  };
  for (const Field& field : fields) {
    if (field.held == field.wanted) continue;
    throw JakInfoError(std::string("IDP options error: ") +
                       (field.held.empty() ? field.when_empty : field.when_other));
  }
}

// The attested identity shows the e-mail address and the name exactly when
// they were asked for.
void checkVisibilitySettings(const InternalVerifiedIdentityAttestationData& attested,
                             bool show_email, bool show_profile_name) {
  const auto check = [](const std::string& value, bool shown, const char* name) {
    if (value.empty() != shown) return;
    throw ClientException(30003,
                          std::string("checkVisibilitySettings: identity attestation visibility "
                                      "settings: ") +
                              name + " unexpectedly " + (shown ? "absent" : "present"),
                          kExtCodeNone);
  };
  check(attested.email, show_email, "email");
  check(attested.name, show_profile_name, "name");
}

}  // namespace

raradiver::v1::IdentitySnapshot IdpManager::getIdentitySnapshot(
    const std::shared_ptr<Context>& ctx, const IIdpClient& idp_client,
    const UserForIdpVerification& user) const {
  const Json::Value claims =
      idp_client.VerifyAttestation(ctx, user.GetUnverifiedIDPAttestation().attestation());
  return protoParseFromString<raradiver::v1::IdentitySnapshot>(
      hexDecodeToString(json::getStringFromObject(claims, "identity_snapshot", json::AllowEmpty)));
}

IIdpManager::ObtainAndPostResult IdpManager::ObtainAndPostAttestationDeviceKeyOnly(
    const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
    const std::string& isk, bool show_email, bool show_profile_name,
    const CachedIDPAttestationTypes& cached_types, PostDetails* details) {
  TraceLogger trace(ctx,
                    "mp: " + participant.printf() + " isk: len=" + std::to_string(isk.size()) +
                        " show_email: " + to_string(show_email) + " show_profile_name: " +
                        to_string(show_profile_name) + " cache: " + cached_types.printf(),
                    this, kOperation, __LINE__);
  const auto debug = [&](int line, const std::string& message) {
    Log(ctx, nullptr, kOperation, line, message, LogLevel_Debug);
  };

  if (!GCtx()->HasIdpInitOptions()) {
    throw operationError(30001, "IDP init auth options are not set", kExtCodeNone);
  }
  const IdentityAttestationOptions options = GetInitAuthOptions().idp_details;
  const FQDN idp_domain =
      FQDN::ParseWithErrMsg(options.idp_domain, "Failed to parse current user's IDP domain");
  const FQDN adn = FQDN::ParseWithErrMsg(options.adn, "Failed to parse current user's ADN");

  std::string access_token = idp_access_token;
  const jexobox::util::StringWiper wiped{&access_token};
  if (access_token.empty()) {
    debug(__LINE__,
          "IDP OAuth2 access token is not set but user is in IDP. Cannot make a new attestation.");
    throw operationError(2, "OAuth2 access token is not set.", kExtCodeIdp);
  }

  const std::shared_ptr<IRaradiverClient> key_server = GetJBClient();
  const auto cloud_id = static_cast<std::uint32_t>(key_server->GetCloudID());
  checkValidDelegation(ctx, cloud_id, adn, idp_domain);
  const std::shared_ptr<IIdpClient> idp_client = getIdpClientWithCache(ctx, idp_domain);

  const bool stored_details_match = checkIdpDetailsInLocalStorage(ctx, options);
  debug(__LINE__, "Can use cached_types: " + to_string(stored_details_match));
  if (stored_details_match && cached_types.IsCached(show_email, show_profile_name)) {
    // An expiry of 0 and no attestation ask the key server to re-use the one
    // it holds for this visibility.
    const auto response = key_server->PostIDPAttestation(ctx, participant, isk, 0, show_email,
                                                         show_profile_name, std::string());
    if (response.has_info()) {
      try {
        checkJakInfo(response.info(), options);
      } catch (const std::exception& e) {
        Log(ctx, nullptr, kOperation, __LINE__,
            std::string("Jak info error (on cached path), aborting: ") + e.what(), LogLevel_Error);
        throw;
      }
    }
    return ObtainAndPostResult::SUCCESS;
  }

  if (details != nullptr) {
    details->idp_domain = idp_domain.ToString();
    details->adn = adn.ToString();
  }
  checkIDToken(ctx, *idp_client, options.login_email);

  const DeviceKey device_key = ctx->GetDeviceKey();
  const jexobox::signing::PublicKey public_key = device_key.PublicSigningKey();
  const std::string public_key_bytes = containerToProtoBytes(public_key);
  raradiver::v1::IdentitySnapshot snapshot;
  snapshot.mutable_device_key()->set_key(public_key_bytes);

  // One attempt: true once posted, false when the provider attested another
  // device key.
  const auto attempt = [&]() {
    const raradiver::v1::IDPAttestation attestation =
        idp_client->PutIdentitySnapshot(ctx, access_token, snapshot, show_email, show_profile_name);
    const raradiver::v1::SignedIDPAttestation signed_attestation =
        MakeSignedAttestation(device_key, attestation, adn);
    UserForIdpVerificationWithoutSigchains user(signed_attestation, GCtx()->GetUID(), public_key,
                                                idp_domain, adn, options.login_email, cloud_id);
    user.SetShowEmail(show_email);
    user.SetShowName(show_profile_name);
    if (getIdentitySnapshot(ctx, *idp_client, user).device_key().key() != public_key_bytes) {
      return false;
    }
    const InternalVerifiedIdentityAttestationData attested = VerifyIAT(ctx, user);
    checkVisibilitySettings(attested, show_email, show_profile_name);
    const auto response =
        key_server->PostIDPAttestation(ctx, participant, isk, attested.exp, show_email,
                                       show_profile_name, signed_attestation.SerializeAsString());
    if (response.has_info()) checkJakInfo(response.info(), options);
    storeIdpDetailsInLocalStorage(ctx, options);
    return true;
  };

  for (int number = 0; number < attestation_attempts; ++number) {
    try {
      if (attempt()) return ObtainAndPostResult::SUCCESS;
    } catch (const JakInfoError& e) {
      Log(ctx, nullptr, kOperation, __LINE__, std::string("Jak info error, aborting: ") + e.what(),
          LogLevel_Error);
      throw;
    } catch (...) {
      if (number == attestation_attempts - 1) throw;
      const ErrorDesc error = ExceptionToErrorDesc(kOperation, std::current_exception());
      debug(__LINE__, "retry " + std::to_string(number) + "/" +
                          std::to_string(attestation_attempts) + " " + error.printf());
      continue;
    }
    PauseUnlessCanceled(ctx, *GetClock(), attestation_retry_wait);
  }
  debug(__LINE__,
        "The device key in the identity snapshot from the idp did not match the current device "
        "key. This could be caused by a race which was not handled during retries or a "
        "purposefully invalid snapshot");
  throw operationError(2, "Snapshot from idp does not match user", kExtCodeIdp);
}

}  // namespace jexobase
