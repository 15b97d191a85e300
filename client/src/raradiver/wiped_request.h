#pragma once

// The key-server requests that carry the user's access token, and the one
// way the library puts it there: moved in, never copied, and wiped with the
// request before its memory goes back to the heap.

#include <string>

#include "raradiver/v1/idp_attestation.pb.h"
#include "raradiver/v1/raradiver_p2.pb.h"
#include "raradiver/v1/types.pb.h"

namespace jexobase {

// The access token as a chain read or post carries it: `access_token` is
// moved into `field`, whose type becomes JAK.
void PutAccessToken(raradiver::v1::SigchainToken* field, std::string access_token);

// Overwrite the tokens a request holds with zeros, in place.
void WipeAccessTokens(raradiver::v1::SigchainToken& token) noexcept;
void WipeAccessTokens(raradiver::v1::GetSigchainRequest& request) noexcept;
void WipeAccessTokens(raradiver::v1::UserRequestArg& request) noexcept;
void WipeAccessTokens(raradiver::v1::GetSigchainBatchRequest& request) noexcept;
void WipeAccessTokens(raradiver::v1::PostUserRootRequest& request) noexcept;
void WipeAccessTokens(raradiver::v1::PostDeviceAddRequest& request) noexcept;
void WipeAccessTokens(raradiver::v1::GetEntityInfoViaEmailBatchRequest& request) noexcept;
void WipeAccessTokens(raradiver::v1::PostSigchainIDPAttestationRequest& request) noexcept;
void WipeAccessTokens(raradiver::v1::PostIDPAttestationRequest& request) noexcept;

// A request whose tokens are wiped when it goes, on every path out. A move
// leaves the moved-from request empty, so only one of the two holds them.
template <typename Request>
class WipedRequest {
 public:
  WipedRequest() = default;
  WipedRequest(WipedRequest&& other) noexcept { message.Swap(&other.message); }
  WipedRequest(const WipedRequest&) = delete;
  WipedRequest& operator=(const WipedRequest&) = delete;
  WipedRequest& operator=(WipedRequest&&) = delete;
  ~WipedRequest() { WipeAccessTokens(message); }

  Request message;
};

}  // namespace jexobase
