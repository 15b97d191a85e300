#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_web_service.h"
#include "support/freed_secret_watch.h"
#include "support/patience.h"
#include "transport/http_headers.h"
#include "util/json.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::testing {

// One request as the fake identity provider received it, with the proxy
// the host was asked to tunnel it through.
struct IdpRequest {
  std::string req_id;
  std::string method;  // "GET" or "POST"
  std::string url;
  std::string host;
  std::string path;
  std::string query;
  HTTPHeaders headers;
  std::string body;
  bool privacy_mode = false;
  std::string proxy;
  HTTPHeaders proxy_headers;
};

// An identity provider at "https://<host>" behind FakeWebService. It serves
// its discovery document, its key set at kJwksPath and the
// identity-snapshot endpoint at kSnapshotPath: a POST or GET that carries
// "Bearer " and the access token gets the attestation token, any other a
// 401. Every request is recorded; other paths and hosts get a 404. Failure
// knobs replace the answers of a path for a number of requests.
//
// Thread-safe.
class FakeIdp {
 public:
  static constexpr char kJwksPath[] = "/jwks.json";
  static constexpr char kSnapshotPath[] = "/idsnapshot";
  static constexpr char kDiscoveryPath[] = "/.well-known/openid-configuration";
  static inline const std::string kAccessToken = "idp-access-token-of-the-fake-idp";
  static inline const std::string kAttestationToken = "attestation-token-of-the-fake-idp";

  explicit FakeIdp(std::string host = "idp.test");
  ~FakeIdp();
  FakeIdp(const FakeIdp&) = delete;
  FakeIdp& operator=(const FakeIdp&) = delete;

  const std::string& Host() const { return host_; }
  // "https://<host>".
  std::string Origin() const;
  // The document served until SetDiscoveryDocument: the three endpoints
  // (the key set at kJwksPath) and the issuer.
  Json::Value DefaultDiscoveryDocument() const;

  // The handler to give FakeWebService::SetHTTPHandler.
  FakeWebService::HTTPHandler AsHandler();
  FakeHTTPAnswer Handle(const CurlyHTTPRequest& request);

  void SetDiscoveryDocument(std::string body);
  // Served at kJwksPath; {"keys":[]} until set.
  void SetKeySet(std::string body);
  void SetAccessToken(std::string token);
  void SetAttestationToken(std::string token);

  // The next `count` requests to `path` get `answer` (a status, a transport
  // failure, ...) instead of the path's own; they are still recorded.
  void FailRequests(const std::string& path, FakeHTTPAnswer answer,
                    std::size_t count = std::numeric_limits<std::size_t>::max());
  void RestoreAnswers(const std::string& path);

  // From HoldKeySetAnswers on, each request for the key set is recorded and
  // then waits, on the requesting thread, until ReleaseKeySetAnswers; it is
  // answered as the path is answered then.
  void HoldKeySetAnswers();
  void ReleaseKeySetAnswers();
  // Waits (bounded) until `count` key-set requests are held back at once.
  bool WaitForHeldKeySetRequests(std::size_t count,
                                 std::chrono::milliseconds timeout = kPatience) const;

  std::vector<IdpRequest> Requests() const;
  // How many requests to `path` were received.
  std::size_t RequestCount(const std::string& path) const;
  // The "identity_snapshot" texts of the uploads that were answered.
  std::vector<std::string> UploadedSnapshots() const;

 private:
  struct Failure {
    FakeHTTPAnswer answer;
    std::size_t remaining;
  };

  FakeHTTPAnswer answer(const IdpRequest& request);
  FakeHTTPAnswer snapshot(const IdpRequest& request);
  // Registers the access token with the freed-memory watch: it is a bearer
  // credential. The attestation token is not one: it names the device's
  // public key, which must countersign it, and is published to every
  // participant.
  void watchAccessToken() const;

  testing_util::HostSideTeardown host_side_;
  const std::string host_;
  mutable std::mutex mutex_;
  std::string discovery_;
  std::string key_set_ = R"({"keys":[]})";
  std::string access_token_ = kAccessToken;
  std::string attestation_token_ = kAttestationToken;
  std::map<std::string, Failure> failures_;
  mutable std::condition_variable held_changed_;
  bool holding_key_set_ = false;
  std::size_t held_key_set_requests_ = 0;
  std::vector<IdpRequest> requests_;
  std::vector<std::string> snapshots_;
};

// Whether `proxy_headers` carry "Proxy-Authorization: Bearer " and a
// device-authentication token by `uid`'s `key` over a CONNECT to `target`
// ("<host>:<port>"), as the identity-provider proxy checks it.
bool ProxyAuthorizationVerifies(const HTTPHeaders& proxy_headers, const std::string& target,
                                const std::string& uid, const jexobox::signing::PublicKey& key);

}  // namespace jexobase::testing
