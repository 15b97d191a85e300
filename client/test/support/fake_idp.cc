#include "support/fake_idp.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/base64.h"
#include "raradiver/device_key_auth.h"
#include "support/fake_key_server.h"
#include "transport/curly_http_request.h"
#include "util/url.h"

namespace jexobase::testing {

namespace {

constexpr char kBearer[] = "Bearer ";

IdpRequest decode(const CurlyHTTPRequest& http) {
  IdpRequest request;
  request.req_id = http.ReqID();
  request.method = http.Method() == HTTPMethod::POST ? "POST" : "GET";
  request.url = http.URL();
  const URL url(request.url);
  request.host = url.GetHost();
  request.path = url.GetPath();
  const ResultOrCurlError<std::string> query = url.TryGetQuery();
  if (query.value) request.query = *query.value;
  request.headers = http.RequestHeaders();
  request.body = http.Payload();
  request.privacy_mode = http.PrivacyMode();
  request.proxy = http.AdditionalProxyTunnel();
  request.proxy_headers = http.AdditionalProxyTunnelHeaders();
  return request;
}

}  // namespace

FakeIdp::FakeIdp(std::string host)
    : host_(std::move(host)), discovery_(json::to_string(DefaultDiscoveryDocument())) {
  watchAccessToken();
}

FakeIdp::~FakeIdp() { host_side_.Enter(); }

void FakeIdp::watchAccessToken() const {
  testing_util::WatchSecret(testing_util::SecretKind::kIdentityProviderToken, access_token_);
}

std::string FakeIdp::Origin() const { return "https://" + host_; }

Json::Value FakeIdp::DefaultDiscoveryDocument() const {
  return json::makeObject({{"issuer", Origin()},
                           {"authorization_endpoint", Origin() + "/authorize"},
                           {"token_endpoint", Origin() + "/token"},
                           {"jwks_uri", Origin() + kJwksPath}});
}

FakeWebService::HTTPHandler FakeIdp::AsHandler() {
  return [this](const CurlyHTTPRequest& request) { return Handle(request); };
}

FakeHTTPAnswer FakeIdp::Handle(const CurlyHTTPRequest& http) {
  const IdpRequest request = decode(http);
  std::unique_lock<std::mutex> lock(mutex_);
  requests_.push_back(request);
  if (request.path == kJwksPath && holding_key_set_) {
    ++held_key_set_requests_;
    held_changed_.notify_all();
    held_changed_.wait(lock, [this] { return !holding_key_set_; });
    --held_key_set_requests_;
  }
  const auto failure = failures_.find(request.path);
  if (failure != failures_.end() && failure->second.remaining > 0) {
    --failure->second.remaining;
    return failure->second.answer;
  }
  return answer(request);
}

FakeHTTPAnswer FakeIdp::answer(const IdpRequest& request) {
  if (request.host != host_) return FakeHTTPAnswer::Status(404, "no such host");
  if (request.method == "GET" && request.path == kDiscoveryPath) {
    return FakeHTTPAnswer::Status(200, discovery_);
  }
  if (request.method == "GET" && request.path == kJwksPath) {
    return FakeHTTPAnswer::Status(200, key_set_);
  }
  if (request.path == kSnapshotPath) return snapshot(request);
  return FakeHTTPAnswer::Status(404, "not found");
}

FakeHTTPAnswer FakeIdp::snapshot(const IdpRequest& request) {
  if (request.headers.Get("authorization") != kBearer + access_token_) {
    return FakeHTTPAnswer::Status(401, "unauthorized");
  }
  if (request.method == "POST") {
    try {
      snapshots_.push_back(json::getStringFromObject(json::parseStringAsObject(request.body),
                                                     "identity_snapshot", json::NonEmpty));
    } catch (const std::exception& e) {
      return FakeHTTPAnswer::Status(400, e.what());
    }
  }
  return FakeHTTPAnswer::Status(200, attestation_token_);
}

void FakeIdp::SetDiscoveryDocument(std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  discovery_ = std::move(body);
}

void FakeIdp::SetKeySet(std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  key_set_ = std::move(body);
}

void FakeIdp::SetAccessToken(std::string token) {
  std::lock_guard<std::mutex> lock(mutex_);
  access_token_ = std::move(token);
  watchAccessToken();
}

void FakeIdp::SetAttestationToken(std::string token) {
  std::lock_guard<std::mutex> lock(mutex_);
  attestation_token_ = std::move(token);
}

void FakeIdp::FailRequests(const std::string& path, FakeHTTPAnswer answer, std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.insert_or_assign(path, Failure{std::move(answer), count});
}

void FakeIdp::RestoreAnswers(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.erase(path);
}

void FakeIdp::HoldKeySetAnswers() {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_key_set_ = true;
}

void FakeIdp::ReleaseKeySetAnswers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_key_set_ = false;
  }
  held_changed_.notify_all();
}

bool FakeIdp::WaitForHeldKeySetRequests(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return held_changed_.wait_for(lock, timeout, [&] { return held_key_set_requests_ >= count; });
}

std::vector<IdpRequest> FakeIdp::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::size_t FakeIdp::RequestCount(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::count_if(requests_.begin(), requests_.end(),
                       [&](const IdpRequest& request) { return request.path == path; });
}

std::vector<std::string> FakeIdp::UploadedSnapshots() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshots_;
}

bool ProxyAuthorizationVerifies(const HTTPHeaders& proxy_headers, const std::string& target,
                                const std::string& uid, const jexobox::signing::PublicKey& key) {
  const std::string value = proxy_headers.Get("proxy-authorization");
  if (value.rfind(kBearer, 0) != 0) return false;
  raradiver::v1::DeviceKeyAuthBundle bundle;
  try {
    if (!bundle.ParseFromString(
            base64::decode_url_strict(value.substr(sizeof(kBearer) - 1), false)))
      return false;
  } catch (const std::exception&) {
    return false;
  }
  if (bundle.user_id().uid() != uid ||
      bundle.device_key().key() != std::string(key.begin(), key.end())) {
    return false;
  }
  const raradiver::v1::DeviceKeyAuthWOOF description =
      MakeDeviceKeyAuthWOOF("CONNECT", target, {}, std::nullopt, bundle.time().time(), uid);
  return DeviceAuthSignatureVerifies(bundle, description);
}

}  // namespace jexobase::testing
