#pragma once

#include <cstddef>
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

enum class PhoneCallSignerFault {
  kNone,
  // An API error (status 503) instead of an answer.
  kApiError,
  // The answer lacks its lifespan.
  kMissingField,
  // The signature cut to kShortSignatureSize bytes.
  kShortSignature,
  // The signature followed by kLongSignatureTail.
  kLongSignature,
  // The server key's chain issued under a root that the test settings do
  // not pin, so that no server key of the answer verifies.
  kUntrustedChains,
};

// The fake key server's "signKeyForPhoneCall" as the real server answers it:
// a request whose device signature verifies gets the phone-call binding
// signed by a test server key for a lifespan around the clock's now, that
// key's record and the chains under which ServerKeys (with
// TestServerKeysSettings) accepts it.
class FakePhoneCallSigner
    : public FakeSigningEndpoint<raradiver::v1::SignKeyForPhoneCallRequest, PhoneCallSignerFault> {
 public:
  using Fault = PhoneCallSignerFault;

  static constexpr int kApiErrorCode = 42;
  static constexpr std::size_t kShortSignatureSize = 40;
  static inline const std::string kLongSignatureTail = std::string(8, '\x77');
  // The binding's lifespan: from a minute before now to an hour after.
  static constexpr int64_t kSecond = 1'000'000'000LL;

  // Installs the route on `server`; the key and the clock are the caller's
  // and outlive the signer.
  FakePhoneCallSigner(FakeKeyServer& server, const TestServerKey& key, const IClock& clock);

 private:
  void verifyDeviceSignature(const raradiver::v1::SignKeyForPhoneCallRequest& req) const override;
  FakeHTTPAnswer sign(const raradiver::v1::SignKeyForPhoneCallRequest& req,
                      Fault fault) const override;

  const TestServerKey& key_;
  const IClock& clock_;
};

}  // namespace jexobase::testing
