#include "support/fake_key_server.h"

#include <gtest/gtest.h>

#include <exception>
#include <utility>

#include "core/base64.h"
#include "core/context.h"
#include "core/protocol_constants.h"
#include "core/raradiver_error_code.h"
#include "raradiver/device_key_auth.h"
#include "support/forged_puk.h"
#include "support/forged_user_chain.h"
#include "support/freed_secret_watch.h"
#include "transport/curly_http_request.h"
#include "util/json.h"
#include "zududur/cpp/signing_key_verifying_only.h"

namespace jexobase::testing {

namespace {

std::string keyBytes(const jexobox::signing::PublicKey& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

std::map<std::string, std::string> parseQuery(const std::string& query) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string item = query.substr(start, end - start);
    const std::size_t eq = item.find('=');
    out[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

// Parses the request message of a route; a message that does not parse is
// the client's fault.
template <typename Message>
std::optional<Message> parseArg(const KeyServerRequest& request) {
  Message message;
  if (!message.ParseFromString(request.arg)) return std::nullopt;
  return message;
}

// The access token a key-wrapping-key request or a device-key post carried.
std::optional<std::string> accessTokenOf(const KeyServerRequest& request) {
  if (request.path == "kwk") {
    if (const auto kwk = parseArg<raradiver::v1::GetKeyWrappingKeyRequest>(request)) {
      return kwk->access_token().token();
    }
  } else if (request.path == "deviceKey") {
    if (const auto post = parseArg<raradiver::v1::PostDeviceKeyRequest>(request)) {
      return post->access_token().token();
    }
  }
  return std::nullopt;
}

FakeHTTPAnswer badRequest(const KeyServerRequest& request, int api_code = -1) {
  return FakeKeyServer::Error(400, api_code, "cannot parse the request of " + request.path);
}

}  // namespace

bool DeviceAuthSignatureVerifies(const raradiver::v1::DeviceKeyAuthBundle& bundle,
                                 const raradiver::v1::DeviceKeyAuthWOOF& description) {
  if (bundle.device_key().key().size() != 34 || bundle.sig().sig().size() != 64) return false;
  jexobox::signing::PublicKey key;
  std::copy_n(bundle.device_key().key().begin(), key.size(), key.begin());
  jexobox::signing::DetachedSig sig;
  std::copy_n(bundle.sig().sig().begin(), sig.size(), sig.begin());
  try {
    SigningKeyVerifyingOnly(key).Verify(CtxSharedClientSigDeviceKeyAuthBundle,
                                        DeviceKeyAuthDigest(description), sig);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

FakeHTTPAnswer FakeKeyServer::Error(std::uint64_t status, int api_code,
                                    const std::string& message) {
  return FakeHTTPAnswer::Status(
      status, json::to_string(json::makeObject({{"code", api_code}, {"message", message}})));
}

FakeKeyServer::FakeKeyServer(std::string address) : address_(std::move(address)) {
  meeting_signature_.mutable_lifespan();
  meeting_signature_.mutable_sig();
  meeting_signature_.mutable_server_key();
  meeting_signature_.mutable_other_server_keys();
  phone_signature_.mutable_lifespan();
  phone_signature_.mutable_sig();
  phone_signature_.mutable_server_key();
  phone_signature_.mutable_other_server_keys();
  addDefaultRoutes();
}

FakeKeyServer::~FakeKeyServer() { host_side_.Enter(); }

FakeWebService::HTTPHandler FakeKeyServer::AsHandler(FakeWebService* web) {
  return [this, web](const CurlyHTTPRequest& request) { return handle(request, web); };
}

FakeWebService::HTTPHandler FakeKeyServer::AsHandlerBeside(FakeKeyServer& other,
                                                           FakeWebService* web) {
  return [this, &other, web](const CurlyHTTPRequest& request) {
    return request.URL().rfind(other.Address(), 0) == 0 ? other.handle(request, web)
                                                        : handle(request, web);
  };
}

void FakeKeyServer::AddRoute(const std::string& method, const std::string& base,
                             const std::string& version, const std::string& path, Auth auth,
                             Handler handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  routes_[RouteKey(method, base, version, path)] = Route{auth, std::move(handler)};
}

std::optional<FakeHTTPAnswer> FakeKeyServer::decode(const CurlyHTTPRequest& request,
                                                    KeyServerRequest& out) {
  out.req_id = request.ReqID();
  out.method = request.Method() == HTTPMethod::GET ? "GET" : "POST";
  out.headers = request.RequestHeaders();
  const std::string url = request.URL();
  if (url.compare(0, address_.size(), address_) != 0) {
    return Error(404, -1, "not this server");
  }
  out.endpoint = url.substr(address_.size());
  const std::size_t question = out.endpoint.find('?');
  const std::string path = out.endpoint.substr(0, question);
  if (question != std::string::npos) out.query = parseQuery(out.endpoint.substr(question + 1));

  // "/keyserver/<version>/<path>", "/jtt/<version>/<path>" or "/v<major>/<path>".
  const std::size_t second = path.find('/', 1);
  if (path.empty() || path[0] != '/' || second == std::string::npos) {
    return Error(404, -1, "no such endpoint");
  }
  const std::string first = path.substr(1, second - 1);
  if (first == "keyserver" || first == "jtt") {
    const std::size_t third = path.find('/', second + 1);
    if (third == std::string::npos) return Error(404, -1, "no such endpoint");
    out.base = first;
    out.version = path.substr(second + 1, third - second - 1);
    out.path = path.substr(third + 1);
  } else if (first.size() > 1 && first[0] == 'v') {
    out.base = "v";
    out.version = first.substr(1);
    out.path = path.substr(second + 1);
  } else {
    return Error(404, -1, "no such endpoint");
  }

  std::string arg_text;
  if (out.method == "GET") {
    const auto it = out.query.find("arg");
    if (it != out.query.end()) arg_text = it->second;
  } else {
    const std::string body = request.Payload();
    if (body.compare(0, 4, "arg=") != 0) return Error(400, -1, "body is not arg=...");
    arg_text = body.substr(4);
  }
  try {
    out.arg = base64::decode_url_strict(arg_text, false);
  } catch (const std::exception&) {
    return Error(400, -1, "arg is not unpadded base64url");
  }
  return std::nullopt;
}

std::optional<std::string> FakeKeyServer::verifyToken(KeyServerRequest& request) const {
  if (!request.headers.Has(XJexobaseAuth)) return "no device token";
  raradiver::v1::DeviceKeyAuthBundle bundle;
  try {
    if (!bundle.ParseFromString(
            base64::decode_url_strict(request.headers.Get(XJexobaseAuth), false))) {
      return "token does not parse";
    }
  } catch (const std::exception&) {
    return "token is not unpadded base64url";
  }
  if (bundle.device_key().key().size() != 34 || bundle.sig().sig().size() != 64 ||
      !bundle.has_user_id() || !bundle.has_time()) {
    return "incomplete token";
  }
  const std::string& uid = bundle.user_id().uid();
  const auto devices = devices_.find(uid);
  if (devices == devices_.end() || devices->second.count(bundle.device_key().key()) == 0) {
    return "device not known for user " + uid;
  }

  // Rebuild the description from the request as received.
  const std::optional<std::string> arg =
      request.arg.empty() ? std::nullopt : std::optional<std::string>(request.arg);
  const raradiver::v1::DeviceKeyAuthWOOF description = MakeDeviceKeyAuthWOOF(
      request.method, request.endpoint, request.headers.GetAll(), arg, bundle.time().time(), uid);
  if (!DeviceAuthSignatureVerifies(bundle, description)) return "token signature does not verify";
  request.auth = bundle;
  return std::nullopt;
}

void FakeKeyServer::runActionOnce(std::map<std::string, std::function<void()>>& actions,
                                  const std::string& path,
                                  std::unique_lock<std::recursive_mutex>& lock) {
  const auto found = actions.find(path);
  if (found == actions.end()) return;
  const std::function<void()> action = std::move(found->second);
  actions.erase(found);
  // A library call of the action's waits for the host, which must find
  // this server free to answer it.
  lock.unlock();
  {
    const testing_util::LibrarySide library;
    action();
  }
  lock.lock();
}

FakeHTTPAnswer FakeKeyServer::Handle(const CurlyHTTPRequest& http) { return handle(http, nullptr); }

FakeHTTPAnswer FakeKeyServer::handle(const CurlyHTTPRequest& http, FakeWebService* web,
                                     bool released) {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  KeyServerRequest request;
  const std::optional<FakeHTTPAnswer> malformed = decode(http, request);
  const std::optional<std::string> token_fault = verifyToken(request);
  if (!released) requests_.push_back(request);
  if (malformed) return *malformed;
  if (!released && held_request_paths_.count(request.path) != 0) {
    if (web == nullptr) {
      ADD_FAILURE() << "FakeKeyServer: cannot hold a request without the host to answer it";
    } else {
      held_.push_back({request.req_id, web, FakeHTTPAnswer(), http});
      held_changed_.notify_all();
      return FakeHTTPAnswer::Fault(FakeAnswerFault::kNoAnswer);
    }
  }
  const auto failure = failures_.find(request.path);
  if (failure != failures_.end()) {
    if (failure->second.answer) {
      FakeHTTPAnswer answer = *failure->second.answer;
      if (failure->second.remaining && --*failure->second.remaining == 0) failures_.erase(failure);
      return answer;
    }
    failure->second.cancel->Cancel();
    return FakeHTTPAnswer::Fault(FakeAnswerFault::kNoAnswer);
  }

  const auto route =
      routes_.find(RouteKey(request.method, request.base, request.version, request.path));
  if (route == routes_.end()) return Error(404, -1, "no route to " + request.endpoint);
  if (route->second.auth == Auth::kDeviceToken && token_fault) {
    return Error(401, -1, "device authentication failed: " + *token_fault);
  }
  runActionOnce(before_answering_, request.path, lock);
  FakeHTTPAnswer answer = route->second.handler(request);
  runActionOnce(after_answering_, request.path, lock);
  if (const auto lost = lost_answers_.find(request.path); lost != lost_answers_.end()) {
    answer = std::move(lost->second);
    lost_answers_.erase(lost);
  }
  const std::optional<std::string> token = accessTokenOf(request);
  const bool held_token = token && held_tokens_.count(*token) != 0;
  if (held_paths_.count(request.path) == 0 && !held_token) return answer;
  if (web == nullptr) {
    ADD_FAILURE() << "FakeKeyServer: cannot hold an answer without the host to deliver it";
    return answer;
  }
  held_.push_back({request.req_id, web, std::move(answer), std::nullopt});
  held_changed_.notify_all();
  return FakeHTTPAnswer::Fault(FakeAnswerFault::kNoAnswer);
}

void FakeKeyServer::holdIn(std::set<std::string>& held, const std::string& key, bool hold) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (hold) {
    held.insert(key);
  } else {
    held.erase(key);
  }
}

void FakeKeyServer::HoldAnswers(const std::string& path, bool hold) {
  holdIn(held_paths_, path, hold);
}

void FakeKeyServer::HoldRequests(const std::string& path, bool hold) {
  holdIn(held_request_paths_, path, hold);
}

void FakeKeyServer::HoldAnswersTo(const std::string& token, bool hold) {
  holdIn(held_tokens_, token, hold);
}

std::vector<std::string> FakeKeyServer::HeldRequestIDs() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::string> ids;
  for (const Held& held : held_) ids.push_back(held.req_id);
  return ids;
}

bool FakeKeyServer::WaitForHeld(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  return held_changed_.wait_for(lock, timeout, [&] { return held_.size() >= count; });
}

std::size_t FakeKeyServer::ReleaseHeld() {
  std::vector<Held> released;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    released.swap(held_);
  }
  // Outside the lock: a delivery wakes a caller that may send again at once.
  for (const Held& held : released) {
    const FakeHTTPAnswer answer =
        held.request ? handle(*held.request, held.web, true) : held.answer;
    held.web->Deliver(FakeWebService::EncodeHTTPAnswer(held.req_id, answer));
  }
  return released.size();
}

template <typename Request, typename Response>
void FakeKeyServer::addChainRoute(const std::string& method, const std::string& path,
                                  FakeChainEndpoint<Request, Response>& endpoint) {
  AddRoute(method, "keyserver", "2.0", path, Auth::kDeviceToken,
           [this, &endpoint](const KeyServerRequest& request) {
             const std::optional<Request> decoded = parseArg<Request>(request);
             if (!decoded) return badRequest(request, kUnparsableChainRequestCode);
             if (request.method == "POST") links_.emplace_back(request.path, request.arg);
             return endpoint.Answer(*decoded, request);
           });
}

template <typename Request, typename Response>
void FakeKeyServer::addAttestationPostRoute(const std::string& version) {
  AddRoute("POST", "keyserver", version, "attestation", Auth::kDeviceToken,
           [this](const KeyServerRequest& request) {
             const auto req = parseArg<Request>(request);
             if (!req) return badRequest(request);
             attestation_ = request.arg;
             FakeAttestationPost post;
             post.uid = request.auth->user_id().uid();
             post.meeting_user_id = req->meeting_user_id().id();
             post.isk = req->isk().key();
             post.exp = req->attestation_exp().time();
             post.show_email = req->id_visibility().identifier().show_email();
             post.show_name = req->id_visibility().identifier().show_name();
             post.signed_attestation = req->signed_attestation().serialized();
             if (const auto refused = attestations_.Post(post)) return Error(400, -1, *refused);
             Response res;
             if (const auto info = attestations_.JakInfo(post.uid)) *res.mutable_info() = *info;
             return Ok(res);
           });
}

void FakeKeyServer::addDefaultRoutes() {
  AddRoute("POST", "keyserver", "1.0", "deviceKey", Auth::kNone, [this](const auto& request) {
    const auto req = parseArg<raradiver::v1::PostDeviceKeyRequest>(request);
    if (!req) return badRequest(request);
    posted_device_keys_.push_back(*req);
    testing_util::WatchSecret(testing_util::SecretKind::kAccessToken, req->access_token().token());
    testing_util::WatchSecret(testing_util::SecretKind::kKeyWrappingKey, req->kwk().key());
    if (!acceptsAccessToken(req->uid().uid(), req->access_token().token())) {
      return Error(401, -1, "access token not valid for this user");
    }
    if (signed_in_device_key_refusal_ && !req->is_ephemeral()) {
      return *signed_in_device_key_refusal_;
    }
    if (!device_keys_.Post(*req)) return Error(400, -1, "device key signature does not verify");
    devices_[req->uid().uid()].insert(req->device_key().key());
    return Ok(raradiver::v1::PostDeviceKeyResponse());
  });
  AddRoute("POST", "keyserver", "1.0", "revokeDeviceKey", Auth::kNone, [this](const auto& request) {
    const auto req = parseArg<raradiver::v1::RevokeDeviceKeyRequest>(request);
    if (!req) return badRequest(request);
    revoked_device_keys_.push_back(*req);
    device_keys_.Revoke(*req);
    devices_[req->uid().uid()].erase(req->device_key_to_revoke().key());
    return Ok(raradiver::v1::RevokeDeviceKeyResponse());
  });
  AddRoute("GET", "keyserver", "1.0", "kwk", Auth::kNone, [this](const auto& request) {
    const auto req = parseArg<raradiver::v1::GetKeyWrappingKeyRequest>(request);
    if (!req) return badRequest(request);
    testing_util::WatchSecret(testing_util::SecretKind::kAccessToken, req->access_token().token());
    if (!acceptsAccessToken(req->uid().uid(), req->access_token().token())) {
      return Error(401, -1, "access token not valid for this user");
    }
    const std::optional<FakeDeviceKeyRecord> record =
        device_keys_.Find(req->uid().uid(), req->device_id().device_id());
    if (!record) {
      return Error(404, RARADIVER_ERROR_CODE_KWK_NOT_FOUND, "KWK not found for this device");
    }
    raradiver::v1::GetKeyWrappingKeyResponse res;
    res.mutable_kwk()->set_key(record->kwk);
    return Ok(res);
  });
  AddRoute("GET", "keyserver", "1.0", "serverKeys", Auth::kNone,
           [this](const auto&) { return Ok(server_keys_); });
  AddRoute("POST", "keyserver", "1.0", "signKeyForMeeting", Auth::kNone,
           [this](const auto& request) {
             if (!parseArg<raradiver::v1::SignKeyForMeetingRequest>(request)) {
               return badRequest(request);
             }
             return Ok(meeting_signature_);
           });
  AddRoute("POST", "keyserver", "1.0", "signKeyForPhoneCall", Auth::kNone,
           [this](const auto& request) {
             if (!parseArg<raradiver::v1::SignKeyForPhoneCallRequest>(request)) {
               return badRequest(request);
             }
             return Ok(phone_signature_);
           });
  AddRoute("POST", "keyserver", "1.0", "event", Auth::kNone, [this](const auto& request) {
    const auto req = parseArg<raradiver::v1::PostEventRequest>(request);
    if (!req) return badRequest(request);
    events_.push_back(*req);
    return Ok(raradiver::v1::PostEventResponse());
  });

  AddRoute(
      "GET", "keyserver", "2.0", "entityInfoViaEmailBatch", Auth::kDeviceToken,
      [this](const auto& request) {
        const auto req = parseArg<raradiver::v1::GetEntityInfoViaEmailBatchRequest>(request);
        if (!req) return badRequest(request);
        entity_info_requests_.push_back(*req);
        if (expected_jak_token_ && (req->auth_token().type() != raradiver::v1::SigchainToken::JAK ||
                                    req->auth_token().token() != *expected_jak_token_)) {
          return Error(403, -1, "entityInfoViaEmailBatch needs the caller's JAK token");
        }
        raradiver::v1::GetEntityInfoViaEmailBatchResponse res;
        for (const std::string& email : req->emails()) {
          const auto it = entity_info_.find(email);
          if (it != entity_info_.end()) (*res.mutable_results())[email] = it->second;
        }
        return Ok(res);
      });
  addChainRoute("GET", "sigchain", chains_.get_sigchain);
  addChainRoute("GET", "sigchainBatch", chains_.get_sigchain_batch);
  AddRoute("GET", "keyserver", "2.0", "userContactInfo", Auth::kDeviceToken,
           [this](const auto& request) {
             const auto req = parseArg<raradiver::v1::GetUserContactInfoRequest>(request);
             if (!req) return badRequest(request);
             testing_util::WatchSecret(testing_util::SecretKind::kAccessToken,
                                       req->access_token().token());
             if (!contacts_by_device_alone_ &&
                 !acceptsAccessToken(req->uid().uid(), req->access_token().token())) {
               return Error(401, -1, "access token not valid for this user");
             }
             return Ok(contact_info_[req->uid().uid()]);
           });
  addChainRoute("POST", "user/root", chains_.post_user_root);
  addChainRoute("POST", "device/add", chains_.post_device_add);
  addChainRoute("POST", "device/approve", chains_.post_device_approve);
  addChainRoute("POST", "device/revoke", chains_.post_device_revoke);
  addChainRoute("POST", "device/rotate", chains_.post_device_rotate);
  addChainRoute("POST", "device/rename", chains_.post_device_rename);
  addChainRoute("POST", "device/addAndApprove", chains_.post_device_add_and_approve);
  addChainRoute("POST", "user/setLockdown", chains_.post_set_lockdown);
  addChainRoute("POST", "puk/rotate", chains_.post_per_user_key_rotate);

  addAttestationPostRoute<raradiver::v1::PostSigchainIDPAttestationRequest,
                          raradiver::v1::PostSigchainIDPAttestationResponse>("2.0");
  addAttestationPostRoute<raradiver::v1::PostIDPAttestationRequest,
                          raradiver::v1::PostIDPAttestationResponse>("1.2");
  AddRoute("GET", "keyserver", "1.2", "attestation", Auth::kDeviceToken,
           [this](const auto& request) {
             const auto req = parseArg<raradiver::v1::GetIDPAttestationRequest>(request);
             if (!req) return badRequest(request);
             raradiver::v1::GetIDPAttestationResponse res;
             if (const auto refused = attestations_.Get(*req, res)) {
               return Error(403, -1, *refused);
             }
             return Ok(res);
           });
}

void FakeKeyServer::RegisterDevice(const std::string& uid, const jexobox::signing::PublicKey& key) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  devices_[uid].insert(keyBytes(key));
}

bool FakeKeyServer::HasDevice(const std::string& uid,
                              const jexobox::signing::PublicKey& key) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto it = devices_.find(uid);
  return it != devices_.end() && it->second.count(keyBytes(key)) != 0;
}

void FakeKeyServer::SetServerKeys(const raradiver::v1::ServerKeysResponse& keys) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  server_keys_ = keys;
}

void FakeKeyServer::SetSignKeyForMeetingResponse(
    const raradiver::v1::SignKeyForMeetingResponse& response) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  meeting_signature_ = response;
}

void FakeKeyServer::SetSignKeyForPhoneCallResponse(
    const raradiver::v1::SignKeyForPhoneCallResponse& response) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  phone_signature_ = response;
}

void FakeKeyServer::SetUserContactInfo(const std::string& uid,
                                       const raradiver::v1::GetUserContactInfoResponse& info) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  contact_info_[uid] = info;
}

void FakeKeyServer::SetEntityInfo(const std::string& address,
                                  const raradiver::v1::EntityInfoBatchResult& result) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  entity_info_[address] = result;
}

void FakeKeyServer::ExpectAccessToken(const std::string& uid, const std::string& token) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  expected_access_tokens_[uid] = token;
}

bool FakeKeyServer::acceptsAccessToken(const std::string& uid, const std::string& token) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto expected = expected_access_tokens_.find(uid);
  return expected == expected_access_tokens_.end() || token == expected->second;
}

void FakeKeyServer::ExpectJakToken(const std::string& token) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  expected_jak_token_ = token;
}

std::vector<raradiver::v1::GetEntityInfoViaEmailBatchRequest> FakeKeyServer::EntityInfoRequests()
    const {
  const testing_util::HostSide host;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return entity_info_requests_;
}

void FakeKeyServer::SetKeyWrappingKey(const std::string& uid, const std::string& device_id,
                                      const std::string& kwk) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  testing_util::WatchSecret(testing_util::SecretKind::kKeyWrappingKey, kwk);
  device_keys_.SetKeyWrappingKey(uid, device_id, kwk);
}

std::optional<FakeDeviceKeyRecord> FakeKeyServer::DeviceKeyRecord(
    const std::string& uid, const std::string& device_id) const {
  const testing_util::HostSide host;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return device_keys_.Find(uid, device_id);
}

void FakeKeyServer::FailRequests(const std::string& path, FakeHTTPAnswer answer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  failures_[path] = Failure{std::move(answer), nullptr, std::nullopt};
}

void FakeKeyServer::FailNextRequests(const std::string& path, FakeHTTPAnswer answer, int count) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (count > 0) failures_[path] = Failure{std::move(answer), nullptr, count};
}

void FakeKeyServer::RefuseSignedInDeviceKeyPosts(std::optional<FakeHTTPAnswer> answer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  signed_in_device_key_refusal_ = std::move(answer);
}

void FakeKeyServer::CancelRequests(const std::string& path, std::shared_ptr<Context> caller) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  failures_[path] = Failure{std::nullopt, std::move(caller), std::nullopt};
}

void FakeKeyServer::RestoreAnswers(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  failures_.erase(path);
}

void FakeKeyServer::AfterAnswering(const std::string& path, std::function<void()> action) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  after_answering_[path] = std::move(action);
}

void FakeKeyServer::BeforeAnswering(const std::string& path, std::function<void()> action) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  before_answering_[path] = std::move(action);
}

void FakeKeyServer::LoseNextAnswer(const std::string& path, FakeHTTPAnswer answer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  lost_answers_[path] = std::move(answer);
}

FakeChainStorage& FakeKeyServer::StoreChains() {
  storage_.Install();
  return storage_;
}

void FakeKeyServer::DenyChain(const std::string& uid, std::optional<NoChain> mode) {
  // The forged fork's keys are the server's, not the library's.
  const testing_util::HostSide host;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  FakeChainStorage& store = StoreChains();
  store.SetUserError(uid, mode == NoChain::kNoSigchainError
                              ? std::optional<FetchError>(FakeChainStorage::kNoSigchain)
                              : std::nullopt);
  if (!mode || *mode == NoChain::kNoSigchainError) {
    store.EditAnswers(nullptr);
    return;
  }
  std::vector<raradiver::v1::LinkGeneric> fork;
  if (*mode == NoChain::kFork) {
    // Distinct bytes for the device and the key: a forged device's public
    // key is its byte repeated, and would hold a seed of the same byte.
    UserChainForger forger(uid);
    fork.push_back(forger.Forge(forger.Root(MakeForgeDevice(0xf0), ForgePuk(0xf1).advert)).link);
  }
  store.EditAnswers([uid, kind = *mode, fork](const std::string& answered,
                                              raradiver::v1::GetSigchainResponse& response) {
    if (answered != uid) return;
    auto* chain = response.mutable_user_chain();
    if (kind == NoChain::kShorter) {
      if (!chain->empty()) chain->RemoveLast();
      return;
    }
    chain->Clear();
    for (const raradiver::v1::LinkGeneric& link : fork) *chain->Add() = link;
  });
}

std::vector<KeyServerRequest> FakeKeyServer::Requests() const {
  const testing_util::HostSide host;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return {requests_.begin(), requests_.end()};
}

std::vector<std::string> FakeKeyServer::AccessTokensSeen() const {
  const testing_util::HostSide host;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::string> tokens;
  for (const KeyServerRequest& request : requests_) {
    if (std::optional<std::string> token = accessTokenOf(request)) tokens.push_back(*token);
  }
  return tokens;
}

std::vector<SigchainFetch> FakeKeyServer::Fetches() const {
  const testing_util::HostSide host;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<SigchainFetch> fetches;
  for (const KeyServerRequest& request : requests_) {
    if (std::optional<SigchainFetch> fetch = ParseSigchainFetch(request)) {
      fetches.push_back(std::move(*fetch));
    }
  }
  return fetches;
}

std::vector<raradiver::v1::PostDeviceKeyRequest> FakeKeyServer::PostedDeviceKeys() const {
  const testing_util::HostSide host;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return posted_device_keys_;
}

std::vector<raradiver::v1::RevokeDeviceKeyRequest> FakeKeyServer::RevokedDeviceKeys() const {
  const testing_util::HostSide host;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return revoked_device_keys_;
}

std::vector<raradiver::v1::PostEventRequest> FakeKeyServer::Events() const {
  const testing_util::HostSide host;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return events_;
}

void FakeKeyServer::SetJakInfo(const std::string& uid, const raradiver::v1::JakInfo& info) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  attestations_.SetJakInfo(uid, info);
}

std::optional<FakeAttestationPost> FakeKeyServer::HeldAttestation(
    const std::string& uid, const std::string& meeting_user_id, bool show_email,
    bool show_name) const {
  const testing_util::HostSide host;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return attestations_.Held(uid, meeting_user_id, show_email, show_name);
}

std::optional<std::string> FakeKeyServer::PostedAttestation() const {
  const testing_util::HostSide host;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return attestation_;
}

std::vector<std::pair<std::string, std::string>> FakeKeyServer::PostedLinks() const {
  const testing_util::HostSide host;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return links_;
}

}  // namespace jexobase::testing
