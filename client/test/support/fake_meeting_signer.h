#pragma once

#include <cstdint>
#include <string>

#include "raradiver/v1/raradiver.pb.h"
#include "support/fake_key_server.h"
#include "support/fake_signing_endpoint.h"
#include "support/test_server_key.h"

namespace jexobase {
class IClock;
}

namespace jexobase::testing {

enum class MeetingSignerFault {
  kNone,
  // An API error (status 503) instead of an answer.
  kApiError,
  // The binding signed under another label, so no server key verifies it.
  kWrongSignature,
  // A lifespan that ended an hour ago; the server key is still valid then.
  kExpiredLifespan,
  // The answer lacks its lifespan.
  kMissingField,
};

// The fake key server's "signKeyForMeeting" as the real server answers it:
// a request whose device signature verifies gets the meeting binding signed
// by a test server key for a lifespan around the clock's now, that key's
// record and the chains under which ServerKeys (with TestServerKeysSettings)
// accepts it, an identity sharing key and the attestation types held.
class FakeMeetingSigner
    : public FakeSigningEndpoint<raradiver::v1::SignKeyForMeetingRequest, MeetingSignerFault> {
 public:
  using Fault = MeetingSignerFault;

  static constexpr int kApiErrorCode = 42;
  static inline const std::string kIdentitySharingKey = std::string(32, '\x5a');
  // The binding's lifespan: from a minute before now to an hour after.
  static constexpr int64_t kSecond = 1'000'000'000LL;

  // Installs the route on `server`; the key and the clock are the caller's
  // and outlive the signer.
  FakeMeetingSigner(FakeKeyServer& server, const TestServerKey& key, const IClock& clock);

 private:
  void verifyDeviceSignature(const raradiver::v1::SignKeyForMeetingRequest& req) const override;
  FakeHTTPAnswer sign(const raradiver::v1::SignKeyForMeetingRequest& req,
                      Fault fault) const override;

  const TestServerKey& key_;
  const IClock& clock_;
};

}  // namespace jexobase::testing
