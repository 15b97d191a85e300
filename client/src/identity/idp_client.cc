#include "identity/idp_client.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "core/await_unless_canceled.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/hex.h"
#include "core/http_response_exception.h"
#include "core/outside_wait.h"
#include "core/pause_unless_canceled.h"
#include "core/proto_serialize.h"
#include "core/trace_logger.h"
#include "identity/i_idp_manager.h"
#include "identity/iat_jwt_type.h"
#include "identity/idp_cache.h"
#include "identity/json_web_token.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "runtime/global_context.h"
#include "transport/curl_error.h"
#include "transport/curly_http_request.h"
#include "transport/device_auth_token.h"
#include "transport/i_curly.h"
#include "util/json.h"
#include "util/retry_time.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

namespace {

constexpr auto kIdpError = static_cast<InternalErrorExtendedCode>(116);
constexpr auto kSnapshotUploadError = 30002;
constexpr std::uint64_t kStatusOK = 200;

ClientException idpError(const std::string& operation, const std::string& text) {
  return ClientException(1, operation + ": " + text, kIdpError);
}

// What the provider serves is chosen by other participants' records, so it
// is bounded before anything parses it.
void checkDocumentSize(const std::string& body, const std::string& document) {
  if (body.size() > IdpClient::kMaxDocumentSize) {
    throw ClientException(1,
                          document + " of " + std::to_string(body.size()) +
                              " bytes exceeds the limit of " +
                              std::to_string(IdpClient::kMaxDocumentSize) + " bytes",
                          kIdpError);
  }
}

URL readEndpoint(const Json::Value& document, const char* member) {
  return URL::ParseWithErrMsg(json::getStringFromObject(document, member, json::NonEmpty),
                              std::string("Failed to parse URL in \"") + member + "\" field");
}

Json::Value discoveryDocumentOf(const std::string& body) {
  checkDocumentSize(body, "discovery document");
  return json::parseStringAsObject(body);
}

// Where the provider's discovery document says its key set is.
URL keySetAddressOf(const Json::Value& document) {
  URL jwks_uri = readEndpoint(document, "jwks_uri");
  // A key set fetched in the clear could be swapped to vouch for forgeries.
  if (jwks_uri.GetScheme() != "https") {
    throw ClientException(1, "\"jwks_uri\" must be an https URL", kIdpError);
  }
  return jwks_uri;
}

URL withPath(const URL& url, const std::string& path) {
  URL copy(url);
  copy.SetPath(path).ThrowOnError();
  return copy;
}

HTTPHeaders snapshotHeaders(const std::string& access_token) {
  HTTPHeaders headers;
  headers.Set("Content-Type", "application/json;charset=UTF-8");
  headers.Set("Accept", "application/idsnapshot+jwt;charset=UTF-8");
  std::string authorization = "Bearer " + access_token;
  const jexobox::util::StringWiper wiper{&authorization};
  headers.Set("Authorization", authorization);
  return headers;
}

raradiver::v1::IDPAttestation attestationOf(std::string&& token) {
  raradiver::v1::IDPAttestation attestation;
  attestation.set_token(std::move(token));
  return attestation;
}

}  // namespace

IdpClient::Configuration::Configuration(URL&& idp_url, URL&& authorization_endpoint,
                                        URL&& token_endpoint, URL&& jwks_uri)
    : idp_url(std::move(idp_url)),
      authorization_endpoint(std::move(authorization_endpoint)),
      token_endpoint(std::move(token_endpoint)),
      jwks_uri(std::move(jwks_uri)) {}

IdpClient::IdpClient(GlobalContext* gctx, ICurly& curly)
    : Contextified(gctx), LabelingLogger(gctx->GetLog(), "IdpClient"), curly(curly) {}

void append_userinfo_query(URL& url, bool show_email, bool show_profile_name) {
  std::string scopes;
  if (show_profile_name) scopes = "profile";
  if (show_email) scopes += scopes.empty() ? "email" : "+email";
  url.SetQuery("userinfo=" + scopes).ThrowOnError();
}

std::string IdpClient::getDiscoveryDocument(const std::shared_ptr<Context>& ctx,
                                            const URL& idp_url) const {
  return doPrivateCurlyRequest(ctx, HTTPMethod::GET, withPath(idp_url, kOpenidConfigurationPath),
                               HTTPHeaders(), std::string(), kStatusOK)
      .body;
}

void IdpClient::LoadOpenIDConfiguration(const std::shared_ptr<Context>& ctx, const URL& idp_url) {
  const std::string body = getDiscoveryDocument(ctx, idp_url);
  try {
    const Json::Value document = discoveryDocumentOf(body);
    URL authorization_endpoint = readEndpoint(document, "authorization_endpoint");
    URL token_endpoint = readEndpoint(document, "token_endpoint");
    URL jwks_uri = keySetAddressOf(document);
    config.emplace(URL(idp_url), std::move(authorization_endpoint), std::move(token_endpoint),
                   std::move(jwks_uri));
    installKeys(getJSONWebKeys(ctx, config->jwks_uri), config->jwks_uri);
  } catch (const std::exception& e) {
    throw idpError("LoadOpenIDConfiguration",
                   std::string("can't parse openid configuration: ") + e.what());
  }
}

std::vector<JSONWebKey> IdpClient::getJSONWebKeys(const std::shared_ptr<Context>& ctx,
                                                  const URL& jwks_uri) const {
  const TraceLogger trace(ctx, "Loading JWKs from " + jwks_uri.ToString(), this, "getJSONWebKeys",
                          __LINE__);
  const CurlyResponse response = doPrivateCurlyRequest(ctx, HTTPMethod::GET, jwks_uri,
                                                       HTTPHeaders(), std::string(), kStatusOK);
  Log(ctx, nullptr, "getJSONWebKeys", __LINE__,
      "Got body of length " + std::to_string(response.body.size()), LogLevel_Info);
  try {
    checkDocumentSize(response.body, "key set");
    return JSONWebKey::LoadJWKSetFromJSON(response.body);
  } catch (const std::exception& e) {
    throw idpError("getJSONWebKeys", std::string("can't extract JSON web keys: ") + e.what());
  }
}

IdpClient::KeySet IdpClient::installKeys(std::vector<JSONWebKey> fetched, const URL& from) const {
  auto installed = std::make_shared<const std::vector<JSONWebKey>>(std::move(fetched));
  const std::lock_guard<std::mutex> lock(keys_mutex);
  keys = installed;
  keys_uri.emplace(from);
  keys_fetched_at = GetClock()->MonotonicTime();
  return installed;
}

IdpClient::KeySet IdpClient::fetchKeySetAgain(const std::shared_ptr<Context>& ctx,
                                              const URL& held) const {
  // Where the key set is is the provider's word, read again with the set:
  // a provider that moved it would otherwise be asked at its old address
  // until the next sign-in. A document that cannot be read leaves the
  // address the set was last fetched from.
  std::optional<URL> from;
  try {
    from.emplace(keySetAddressOf(discoveryDocumentOf(getDiscoveryDocument(ctx, config->idp_url))));
  } catch (const std::exception& e) {
    ctx->ThrowOnCanceled();
    Log(ctx, nullptr, "fetchKeySetAgain", __LINE__,
        std::string("reading where the key set is failed: ") + e.what(), LogLevel_Error);
    from.emplace(held);
  }
  return installKeys(getJSONWebKeys(ctx, *from), *from);
}

Json::Value IdpClient::verifyWithKeySet(const std::shared_ptr<Context>& ctx,
                                        const JSONWebToken& token) const {
  KeySet held;
  {
    const std::lock_guard<std::mutex> lock(keys_mutex);
    held = keys;
  }
  try {
    return JSONWebKey::VerifyWithKeySet(*held, token, GetClock());
  } catch (const std::exception&) {
    // Whatever refused it: a key of the set may seem to cover the token and
    // still fail it (a key that names no kid replaced, a kid the provider
    // gave its new key), so any refusal by the held set may be the set's.
    held = keySetAfterRefusal(ctx, held);
    if (!held) throw;
  }
  return JSONWebKey::VerifyWithKeySet(*held, token, GetClock());
}

IdpClient::KeySet IdpClient::keySetAfterRefusal(const std::shared_ptr<Context>& ctx,
                                                const KeySet& refused) const {
  std::optional<KeySetFetchClaim> claim;
  {
    std::unique_lock<std::mutex> lock(keys_mutex);
    // A fetch in flight may bring the key that signed the token: the set it
    // replaces would refuse the token only until it lands.
    AwaitUnlessCanceled(
        *ctx, keys_fetch_ended, lock, [this] { return !keys_fetching; },
        [this] { return keys_fetcher; });
    ctx->ThrowOnCanceled();
    if (keys != refused) return keys;
    claim = claimKeySetFetch();
    if (!claim) return nullptr;
  }
  KeySet brought;
  std::exception_ptr failure;
  try {
    brought = fetchKeySetAgain(ctx, claim->from);
  } catch (...) {
    failure = std::current_exception();
  }
  // Ended however the fetch left, so that its waiters never wait for a fetch
  // nobody makes; one its asker gave up fetched nothing.
  endKeySetFetch(*claim, failure && ctx->IsCanceled());
  if (!failure) return brought;
  ctx->ThrowOnCanceled();
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // The key set held refuses the token again, as it did.
    Log(ctx, nullptr, "keySetAfterRefusal", __LINE__,
        std::string("fetching the key set again failed: ") + e.what(), LogLevel_Error);
  }
  return refused;
}

std::optional<IdpClient::KeySetFetchClaim> IdpClient::claimKeySetFetch() const {
  const std::int64_t now = GetClock()->MonotonicTime();
  const std::int64_t lifetime = idp_internal::kKeptFailureLifetime.count();
  // A clock set back since the fetch would put the next one off by as much.
  if (!config || (now >= keys_fetched_at && now - keys_fetched_at < lifetime)) return std::nullopt;
  // Claimed here, so that the askers meanwhile wait for this fetch rather
  // than make their own.
  const KeySetFetchClaim claim{keys_fetched_at, now, keys_uri.value_or(config->jwks_uri)};
  keys_fetched_at = now;
  keys_fetching = true;
  keys_fetcher = OutsideWaitWatch::Running();
  return claim;
}

void IdpClient::endKeySetFetch(const KeySetFetchClaim& claim, bool given_up) const {
  {
    const std::lock_guard<std::mutex> lock(keys_mutex);
    // Unless a fetch came since.
    if (given_up && keys_fetched_at == claim.at) keys_fetched_at = claim.before;
    keys_fetching = false;
    keys_fetcher = 0;
  }
  keys_fetch_ended.notify_all();
}

void IdpClient::SetIDPSnapshotPath(const std::string& path) {
  if (!config) throw idpError("SetIDPSnapshotPath", "config field is not set");
  config->snapshot_path = path;
}

URL IdpClient::getSnapshotURL() const {
  if (!config) throw idpError("getSnapshotURL", "config field is not set");
  if (config->snapshot_path.empty()) throw idpError("getSnapshotURL", "snapshot URL is not set");
  return withPath(config->idp_url, config->snapshot_path);
}

raradiver::v1::IDPAttestation IdpClient::PutIdentitySnapshot(
    const std::shared_ptr<Context>& ctx, const std::string& access_token,
    const raradiver::v1::IdentitySnapshot& snapshot, bool show_email,
    bool show_profile_name) const {
  return putIdentitySnapshotBytes(ctx, access_token, protoSerializeToString(snapshot), show_email,
                                  show_profile_name);
}

raradiver::v1::IDPAttestation IdpClient::putIdentitySnapshotBytes(
    const std::shared_ptr<Context>& ctx, const std::string& access_token,
    const std::string& snapshot_bytes, bool show_email, bool show_profile_name) const {
  URL url = getSnapshotURL();
  if (access_token.empty()) {
    throw ClientException(kSnapshotUploadError,
                          "putIdentitySnapshotBytes: IDP access token is empty", EXT_CODE_NONE);
  }
  append_userinfo_query(url, show_email, show_profile_name);
  const std::string hex = hexEncodeUnchecked(snapshot_bytes);
  Json::Value body(Json::objectValue);
  body["identity_snapshot"] = hex;
  Log(ctx, nullptr, "putIdentitySnapshotBytes", __LINE__, "Posting snapshot: " + hex,
      LogLevel_Debug);
  Log(ctx, nullptr, "putIdentitySnapshotBytes", __LINE__,
      "Identity snapshot length (hex-encoded): " + std::to_string(hex.size()), LogLevel_Debug);
  try {
    CurlyResponse response =
        doPrivateCurlyRequest(ctx, HTTPMethod::POST, url, snapshotHeaders(access_token),
                              Json::writeString(Json::StreamWriterBuilder(), body), kStatusOK);
    return attestationOf(std::move(response.body));
  } catch (const HTTPResponseException& e) {
    throw ClientException(kSnapshotUploadError, "putIdentitySnapshotBytes: " + e.get_error_msg(),
                          EXT_CODE_NONE);
  }
}

raradiver::v1::IDPAttestation IdpClient::GetAttestation(const std::shared_ptr<Context>& ctx,
                                                        const std::string& access_token,
                                                        bool show_email,
                                                        bool show_profile_name) const {
  URL url = getSnapshotURL();
  if (access_token.empty()) throw idpError("GetAttestation", "IDP access token is empty");
  append_userinfo_query(url, show_email, show_profile_name);
  CurlyResponse response = doPrivateCurlyRequest(
      ctx, HTTPMethod::GET, url, snapshotHeaders(access_token), std::string(), kStatusOK);
  return attestationOf(std::move(response.body));
}

Json::Value IdpClient::VerifyAttestation(const std::shared_ptr<Context>& ctx,
                                         const raradiver::v1::IDPAttestation& attestation) const {
  const JSONWebToken token = JSONWebToken::LoadJWT(attestation.token());
  if (token.typ != kIAT_JWT_Type) {
    throw idpError("VerifyAttestation",
                   std::string("Unexpected \"typ\" field in JWT header. Type must be: \"") +
                       kIAT_JWT_Type + "\"");
  }
  return verifyWithKeySet(ctx, token);
}

Json::Value IdpClient::VerifyIDToken(const std::shared_ptr<Context>& ctx,
                                     const std::string& id_token) const {
  return verifyWithKeySet(ctx, JSONWebToken::LoadJWT(id_token));
}

CurlyResponse IdpClient::doPrivateCurlyRequest(const std::shared_ptr<Context>& ctx,
                                               HTTPMethod method, const URL& url,
                                               const HTTPHeaders& headers, std::string&& body,
                                               std::optional<std::uint64_t> expected_status) const {
  std::chrono::milliseconds wait = retryTimeOrZeroDuringTests(std::chrono::milliseconds(100));
  const std::string url_text = url.ToString();
  CurlyHTTPRequest request =
      method == HTTPMethod::POST
          ? CurlyHTTPRequest::Post(ctx, std::string(url_text), headers, std::move(body))
          : CurlyHTTPRequest::Get(ctx, std::string(url_text), headers);

  const std::string proxy = GCtx()->GetIdpManager()->GetProxyUrl();
  const std::string target = url.GetHost() + ":" + url.GetPortOrDefault();
  const std::optional<std::string> token =
      make_device_auth_token(*this, GCtx(), ctx, "CONNECT", target, HTTPHeaders(), nullptr);
  if (!token) throw idpError("doPrivateCurlyRequest", "cannot create device auth token");
  HTTPHeaders proxy_headers;
  proxy_headers.Set("Proxy-Authorization", "Bearer " + *token);
  if (proxy.empty())
    throw idpError("doPrivateCurlyRequest", "proxy address is not set in IdpManager");
  request.SetPrivacyMode(proxy, proxy_headers);

  CurlyResponse response;
  for (std::int32_t attempt = 1;; ++attempt) {
    std::exception_ptr transport_error;
    try {
      response = curly.Exchange(request);
    } catch (const CurlError& error) {
      ctx->ThrowOnCanceled();
      Log(ctx, nullptr, "doPrivateCurlyRequest", __LINE__, error.get_error_msg(), LogLevel_Error);
      transport_error = std::current_exception();
    }
    if (!transport_error) {
      if (!expected_status) {
        if (response.status_code < 400) return response;
      } else if (response.status_code == *expected_status) {
        return response;
      } else {
        Log(ctx, nullptr, "doPrivateCurlyRequest", __LINE__,
            "unexpected status code (wanted: " + std::to_string(*expected_status) +
                " got: " + std::to_string(response.status_code) + ")",
            LogLevel_Error);
      }
    }
    const std::string failure = transport_error
                                    ? std::string("curl connection failure")
                                    : "HTTP status code: " + std::to_string(response.status_code);
    if (attempt < attempts) {
      Log(ctx, nullptr, "doPrivateCurlyRequest", __LINE__,
          "retrying (" + std::to_string(attempt) + " / " + std::to_string(attempts) + ") after " +
              std::to_string(wait.count()) + "ms wait to " + url_text +
              (transport_error ? " " : " err ") + failure,
          LogLevel_Info);
      PauseUnlessCanceled(ctx, *GetClock(), wait);
      wait *= 2;
      continue;
    }
    Log(ctx, nullptr, "doPrivateCurlyRequest", __LINE__,
        "failed despite " + std::to_string(attempts) + " retries, to url: " + url_text + " with " +
            failure,
        LogLevel_Error);
    if (transport_error) std::rethrow_exception(transport_error);
    // A success status may carry a token; only an error answer's body is
    // worth keeping in the error.
    throw HTTPResponseException(static_cast<int>(response.status_code), RaradiverErrorCode{0},
                                response.status_code >= 400 ? response.body : std::string());
  }
}

}  // namespace jexobase
