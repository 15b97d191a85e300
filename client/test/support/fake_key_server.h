#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "raradiver/v1/idp_attestation.pb.h"
#include "raradiver/v1/raradiver.pb.h"
#include "raradiver/v1/raradiver_p2.pb.h"
#include "raradiver/v1/types.pb.h"
#include "support/fake_attestations.h"
#include "support/fake_chain_endpoints.h"
#include "support/fake_chain_storage.h"
#include "support/fake_device_keys.h"
#include "support/fake_web_service.h"
#include "support/freed_secret_watch.h"
#include "support/sigchain_fetch.h"
#include "transport/curly_http_request.h"
#include "transport/http_headers.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/key_types.h"

namespace jexobase {
class Context;
}

namespace jexobase::testing {

struct ForgeDevice;

// One request as the fake key server received it, decoded.
struct KeyServerRequest {
  std::string req_id;
  std::string method;   // "GET" or "POST"
  std::string base;     // "keyserver", "v" (test server) or "jtt"
  std::string version;  // "1.0", "2.0", ... ("2" for the test server's /v2)
  std::string path;     // "sigchain", "device/add", ...
  // The path and query as sent, without the address: what a device token
  // signs.
  std::string endpoint;
  std::map<std::string, std::string> query;
  HTTPHeaders headers;
  // The request message's bytes from "arg" (query for GET, body for POST).
  std::string arg;
  // The verified device token, when the request carried one that verified.
  std::optional<raradiver::v1::DeviceKeyAuthBundle> auth;
};

// Whether the bundle's signature, by the bundle's own key, covers the
// description (as the key server checks a device token).
bool DeviceAuthSignatureVerifies(const raradiver::v1::DeviceKeyAuthBundle& bundle,
                                 const raradiver::v1::DeviceKeyAuthWOOF& description);

// An in-process key server behind FakeWebService: decodes each request,
// checks its device token as the real server does, routes it by method,
// base, version and path, and answers serialised messages or the server's
// JSON error body. It keeps what is posted to it. Tests and later fixtures
// add or replace routes (AddRoute) on the same object, or answer the chain
// fetches and user-link posts through their endpoints (Chains()) or from
// its chain store (StoreChains()). Answers to a path can be held back until
// the test releases them, so that a caller waits on its request as on a
// slow host and may give up on it.
//
// Thread-safe: handlers run under the server's (recursive) lock, so they may
// read and change its state but must not wait on other threads.
class FakeKeyServer {
 public:
  using Handler = std::function<FakeHTTPAnswer(const KeyServerRequest&)>;
  // Whether a route demands a valid device token.
  enum class Auth { kNone, kDeviceToken };

  // The API code with which the chain endpoints refuse a request that does
  // not parse as its message (status 400): a signature-chain error that the
  // client raises at once, as it does for the real server's verdicts.
  static constexpr int kUnparsableChainRequestCode = 18;

  // The error body the server sends: {"code": api_code, "message": message}.
  static FakeHTTPAnswer Error(std::uint64_t status, int api_code, const std::string& message);
  template <typename Message>
  static FakeHTTPAnswer Ok(const Message& message) {
    return FakeHTTPAnswer::Status(200, message.SerializeAsString());
  }

  // Requests must go to `address` (scheme and host, no trailing slash).
  explicit FakeKeyServer(std::string address = "https://keyserver.test");
  ~FakeKeyServer();
  FakeKeyServer(const FakeKeyServer&) = delete;
  FakeKeyServer& operator=(const FakeKeyServer&) = delete;

  const std::string& Address() const { return address_; }
  // The handler to give `web`'s SetHTTPHandler; held answers are delivered
  // through `web` (without one, none can be held).
  FakeWebService::HTTPHandler AsHandler(FakeWebService* web = nullptr);
  // The same, but requests to `other`'s address go to `other` (not owned:
  // it outlives the handler).
  FakeWebService::HTTPHandler AsHandlerBeside(FakeKeyServer& other, FakeWebService* web = nullptr);
  FakeHTTPAnswer Handle(const CurlyHTTPRequest& request);

  // From now on, the answers to requests for `path` (as KeyServerRequest's
  // path: "sigchain", "sigchainBatch", ...) are made when the request
  // arrives but held back until ReleaseHeld; `hold` false answers later
  // ones at once again.
  void HoldAnswers(const std::string& path, bool hold = true);
  // The same for the key-wrapping-key requests and device-key posts that
  // carry `token`, whatever their path: a server slow to refuse one caller.
  void HoldAnswersTo(const std::string& token, bool hold = true);
  // From now on, the requests for `path` are held as they arrive, with no
  // effect on the server, and handled at ReleaseHeld as it then answers
  // (its FailRequests, its state): a request slow to reach the server,
  // whose outcome a row decides while it is under way. `hold` false
  // handles later ones at once again.
  void HoldRequests(const std::string& path, bool hold = true);
  // The request ids of the held answers and requests, in order of arrival.
  std::vector<std::string> HeldRequestIDs() const;
  // Waits (bounded) until that many answers are held.
  bool WaitForHeld(std::size_t count,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Delivers the held answers in order of arrival, each through the host
  // that received its request (which must still be there), handling a held
  // request first, and returns how many. The request layer drops an answer whose caller has already
  // given up.
  std::size_t ReleaseHeld();

  // Adds or replaces the route of (method, base, version, path).
  void AddRoute(const std::string& method, const std::string& base, const std::string& version,
                const std::string& path, Auth auth, Handler handler);

  // Devices the server knows: tokens of other keys are refused. Posting a
  // device key registers it; revoking it removes it.
  void RegisterDevice(const std::string& uid, const jexobox::signing::PublicKey& key);
  bool HasDevice(const std::string& uid, const jexobox::signing::PublicKey& key) const;

  // Answers of the routes that only serve what a test put there.
  void SetServerKeys(const raradiver::v1::ServerKeysResponse& keys);
  void SetSignKeyForMeetingResponse(const raradiver::v1::SignKeyForMeetingResponse& response);
  void SetSignKeyForPhoneCallResponse(const raradiver::v1::SignKeyForPhoneCallResponse& response);
  void SetUserContactInfo(const std::string& uid,
                          const raradiver::v1::GetUserContactInfoResponse& info);
  // What the entityInfoViaEmailBatch GET answers for `address` when asked
  // about it: a response, an error, both or neither, as the result holds
  // them. Addresses without a result are left out of the answer.
  void SetEntityInfo(const std::string& address,
                     const raradiver::v1::EntityInfoBatchResult& result);
  // From now on, an entityInfoViaEmailBatch request whose auth token is not
  // the JAK token with this text is refused (status 403) and answers
  // nothing.
  void ExpectJakToken(const std::string& token);
  // From now on, a kwk fetch, a device-key post or a contact look-up for
  // `uid` whose access token is not `token` is refused (status 401) and
  // leaves nothing, as the real server refuses another user's token.
  void ExpectAccessToken(const std::string& uid, const std::string& token);
  // From now on a contact look-up is answered whenever its signed device
  // header authenticates, whatever access token it carries: a server that
  // takes the header for the caller.
  void AnswerContactsByDeviceAlone() { contacts_by_device_alone_ = true; }
  // The entityInfoViaEmailBatch requests, decoded, in order of arrival
  // (refused ones included).
  std::vector<raradiver::v1::GetEntityInfoViaEmailBatchRequest> EntityInfoRequests() const;
  // A key-wrapping key held for (uid, device id), as a deviceKey post
  // leaves one; any length, so that tests can hand out wrong ones.
  void SetKeyWrappingKey(const std::string& uid, const std::string& device_id,
                         const std::string& kwk);
  // What a verified deviceKey post left for (uid, device id).
  std::optional<FakeDeviceKeyRecord> DeviceKeyRecord(const std::string& uid,
                                                     const std::string& device_id) const;

  // Every later request to `path` gets `answer` (an API error made with
  // Error, a transport failure, ...) instead of its route's answer, until
  // RestoreAnswers. The request is still recorded; the route's state is
  // left as it was.
  void FailRequests(const std::string& path, FakeHTTPAnswer answer);
  // The same for the next `count` requests to `path` only; later ones get
  // their route's answer again: a server that fails a few times, then
  // recovers.
  void FailNextRequests(const std::string& path, FakeHTTPAnswer answer, int count);
  // From now on, a deviceKey post of a signed-in user (one that is not
  // ephemeral) gets `answer` and leaves nothing, while a guest's ephemeral
  // post is kept as usual: a server that refuses the user but lets a guest
  // in. None accepts every post again. The REST client reports an error
  // answer with API code 15 as HTTP status 200 with API code 15, and any
  // other error answer with its own status and code (404 at once, others
  // after its retries).
  void RefuseSignedInDeviceKeyPosts(std::optional<FakeHTTPAnswer> answer);
  // Every later request to `path` cancels `caller` (the Context the caller
  // waits with; the host's copy of a request carries none) and is left
  // unanswered, so that the caller's wait ends as cancelled.
  void CancelRequests(const std::string& path, std::shared_ptr<Context> caller);
  void RestoreAnswers(const std::string& path);
  // Runs `action` once, right after the route has answered the next request
  // to `path` and with the server's lock released (the action may call the
  // library, which waits for the host): the test's way to change the
  // caller's world between two of its requests.
  void AfterAnswering(const std::string& path, std::function<void()> action);
  // The same, right before the route acts on the next request to `path`: a
  // request that reaches the server only after another's.
  void BeforeAnswering(const std::string& path, std::function<void()> action);
  // The next request to `path` is served by its route, which keeps what it
  // keeps (a post is stored), but the caller gets `answer` instead: a
  // server whose answer went astray after it acted.
  void LoseNextAnswer(const std::string& path, FakeHTTPAnswer answer);

  std::vector<KeyServerRequest> Requests() const;
  // The access tokens that key-wrapping-key requests and device-key posts
  // carried, in order.
  std::vector<std::string> AccessTokensSeen() const;
  // The chain fetches among them, decoded, in order of arrival.
  std::vector<SigchainFetch> Fetches() const;
  std::vector<raradiver::v1::PostDeviceKeyRequest> PostedDeviceKeys() const;
  std::vector<raradiver::v1::RevokeDeviceKeyRequest> RevokedDeviceKeys() const;
  std::vector<raradiver::v1::PostEventRequest> Events() const;
  // The record of `uid`'s identity-provider set-up that the attestation
  // endpoints send with every answer to that user's posts and fetches.
  void SetJakInfo(const std::string& uid, const raradiver::v1::JakInfo& info);
  // What the attestation posts left for (user, meeting user id, shown
  // e-mail, shown name); a post with expiry 0 and no attestation re-uses
  // the user's latest one of that visibility.
  std::optional<FakeAttestationPost> HeldAttestation(const std::string& uid,
                                                     const std::string& meeting_user_id,
                                                     bool show_email, bool show_name) const;
  // The last attestation posted (either post form), as its request bytes.
  std::optional<std::string> PostedAttestation() const;
  // Every user-link post that decoded, in order of arrival across the post
  // endpoints, by path, as its bytes.
  std::vector<std::pair<std::string, std::string>> PostedLinks() const;

  // How a hostile server denies a user chain it served before.
  enum class NoChain {
    // The chain without a link.
    kEmpty,
    // The server's error for a user it knows no chain of (API code 35).
    kNoSigchainError,
    // The chain without its last link: a rollback.
    kShorter,
    // Another chain of the user from a root of another device: a fork.
    kFork,
  };
  // From now on, every fetch of `uid` (single and batch), answered from the
  // chain store (StoreChains), denies the chain as `mode` says; the store
  // keeps it. Takes the store's answer editor. None serves the chain again.
  void DenyChain(const std::string& uid, std::optional<NoChain> mode);

  // An escrow device of `uid`, which has no chain yet, boxed for the
  // escrow admin `admin_uid`, whose chain the store holds: `uid`'s chain is
  // rooted by a device of its own and names an e-mail address of its own,
  // then that device adds and approves the escrow device, naming the admin at the latest
  // per-user-key generation of the admin's chain. The escrow device's key is sealed to that
  // generation and served, as the real server serves it, with `uid`'s
  // chains to every device of the admin; the server knows the escrow
  // device (its device tokens verify). No key-wrapping key is held for it:
  // nothing posts one; the root device has one, which only `uid`'s token
  // gets. Takes the chain store (StoreChains).
  struct EscrowDevice {
    DeviceKey key;
    std::string device_id;  // raw bytes
  };
  EscrowDevice GiveEscrowDevice(const std::string& uid, const std::string& admin_uid);
  // The same for `uid` whose chain the store already holds: `approver`, one
  // of its devices, adds and approves the escrow device, boxed for
  // `admin_uid` (who may be `uid` itself).
  EscrowDevice GiveEscrowDevice(const std::string& uid, const std::string& admin_uid,
                                const DeviceKey& approver);

  // The chain fetches and user-link posts.
  FakeChainEndpoints& Chains() { return chains_; }
  // Makes the user-link posts and "sigchain" fetches answer from the
  // server's chain store, and returns the store. A handler a test sets on
  // an endpoint afterwards answers instead.
  FakeChainStorage& StoreChains();

 private:
  // GiveEscrowDevice's last step: `approver` adds and approves a new escrow
  // device at the tail of `uid`'s chain, which is boxed and served for
  // `admin_uid`.
  EscrowDevice addEscrowDevice(const std::string& uid, const std::string& admin_uid,
                               const ForgeDevice& approver);

  struct Route {
    Auth auth;
    Handler handler;
  };
  struct Held {
    std::string req_id;
    FakeWebService* web;
    FakeHTTPAnswer answer;
    // A request held before it was handled.
    std::optional<CurlyHTTPRequest> request;
  };
  using RouteKey = std::tuple<std::string, std::string, std::string, std::string>;

  // Adds `key` to the held paths or tokens `held`, or with `hold` false
  // takes it out.
  void holdIn(std::set<std::string>& held, const std::string& key, bool hold);
  // `released`: a held request, already recorded, handled now.
  FakeHTTPAnswer handle(const CurlyHTTPRequest& request, FakeWebService* web,
                        bool released = false);
  // Runs and forgets the action `actions` holds for `path`, if any, with
  // the server's lock released.
  static void runActionOnce(std::map<std::string, std::function<void()>>& actions,
                            const std::string& path, std::unique_lock<std::recursive_mutex>& lock);
  // Empty when the request is well-formed; otherwise the error answer.
  std::optional<FakeHTTPAnswer> decode(const CurlyHTTPRequest& request, KeyServerRequest& out);
  // Whether `token` may act for `uid`: any token unless ExpectAccessToken
  // named one.
  bool acceptsAccessToken(const std::string& uid, const std::string& token) const;
  // Why the request's token fails, or nothing when it verifies.
  std::optional<std::string> verifyToken(KeyServerRequest& request) const;
  void addDefaultRoutes();
  // Routes POST "attestation" of the API version to the kept attestations.
  template <typename Request, typename Response>
  void addAttestationPostRoute(const std::string& version);
  // Routes (method, "keyserver", "2.0", path) to the endpoint, behind a
  // device token; a request that does not decode is refused.
  template <typename Request, typename Response>
  void addChainRoute(const std::string& method, const std::string& path,
                     FakeChainEndpoint<Request, Response>& endpoint);

  testing_util::HostSideTeardown host_side_;
  mutable std::recursive_mutex mutex_;
  mutable std::condition_variable_any held_changed_;
  const std::string address_;
  std::map<RouteKey, Route> routes_;
  std::deque<KeyServerRequest> requests_;
  std::map<std::string, std::set<std::string>> devices_;  // uid -> key bytes
  FakeDeviceKeys device_keys_;
  // What replaces the answers to a path: an answer, or the cancellation of
  // the caller's Context.
  struct Failure {
    std::optional<FakeHTTPAnswer> answer;
    std::shared_ptr<Context> cancel;
    // How many more requests it replaces; none: until RestoreAnswers.
    std::optional<int> remaining;
  };
  std::map<std::string, Failure> failures_;
  std::optional<FakeHTTPAnswer> signed_in_device_key_refusal_;
  std::map<std::string, std::function<void()>> before_answering_;
  std::map<std::string, std::function<void()>> after_answering_;
  std::map<std::string, FakeHTTPAnswer> lost_answers_;
  std::map<std::string, raradiver::v1::GetUserContactInfoResponse> contact_info_;
  std::atomic<bool> contacts_by_device_alone_{false};
  std::map<std::string, raradiver::v1::EntityInfoBatchResult> entity_info_;
  std::optional<std::string> expected_jak_token_;
  std::map<std::string, std::string> expected_access_tokens_;
  std::vector<raradiver::v1::GetEntityInfoViaEmailBatchRequest> entity_info_requests_;
  raradiver::v1::ServerKeysResponse server_keys_;
  raradiver::v1::SignKeyForMeetingResponse meeting_signature_;
  raradiver::v1::SignKeyForPhoneCallResponse phone_signature_;
  std::vector<raradiver::v1::PostDeviceKeyRequest> posted_device_keys_;
  std::vector<raradiver::v1::RevokeDeviceKeyRequest> revoked_device_keys_;
  std::vector<raradiver::v1::PostEventRequest> events_;
  std::optional<std::string> attestation_;
  FakeAttestations attestations_;
  std::vector<std::pair<std::string, std::string>> links_;
  std::set<std::string> held_paths_;
  std::set<std::string> held_request_paths_;
  std::set<std::string> held_tokens_;
  std::vector<Held> held_;

  FakeChainEndpoints chains_{mutex_};
  FakeChainStorage storage_{mutex_, chains_};
};

}  // namespace jexobase::testing
