#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_key_server.h"

namespace jexobase::testing {

// What the fake key server's signing endpoints ("signKeyForMeeting",
// "signKeyForPhoneCall") share: a route that decodes each request, keeps
// it, and refuses one whose device signature does not verify; the subclass
// answers the rest. A fault, once set, spoils every later answer in the one
// way the subclass gives it.
template <typename Request, typename Fault>
class FakeSigningEndpoint {
 public:
  FakeSigningEndpoint(const FakeSigningEndpoint&) = delete;
  FakeSigningEndpoint& operator=(const FakeSigningEndpoint&) = delete;

  void SetFault(Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    fault_ = fault;
  }
  // The requests that reached the route, decoded, in order of arrival.
  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 protected:
  // Installs the route of POST "keyserver" 1.0 `path` on `server`, in place
  // of its canned answer.
  FakeSigningEndpoint(FakeKeyServer& server, const std::string& path) {
    server.AddRoute("POST", "keyserver", "1.0", path, FakeKeyServer::Auth::kNone,
                    [this](const KeyServerRequest& request) { return answer(request); });
  }
  virtual ~FakeSigningEndpoint() = default;

  // Returns when the request's device signature verifies, throws otherwise.
  virtual void verifyDeviceSignature(const Request& req) const = 0;
  // The answer to a request whose device signature verifies.
  virtual FakeHTTPAnswer sign(const Request& req, Fault fault) const = 0;

 private:
  FakeHTTPAnswer answer(const KeyServerRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    Request req;
    if (!req.ParseFromString(request.arg)) {
      return FakeKeyServer::Error(400, -1, "cannot parse request");
    }
    requests_.push_back(req);
    try {
      verifyDeviceSignature(req);
    } catch (const std::exception&) {
      return FakeKeyServer::Error(400, -1, "device signature does not verify");
    }
    return sign(req, fault_);
  }

  mutable std::mutex mutex_;
  Fault fault_ = Fault::kNone;
  std::vector<Request> requests_;
};

}  // namespace jexobase::testing
