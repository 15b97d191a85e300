// A request to the key server travels as the base64url text of its
// serialised message, in the query of a GET or the body of a POST: the
// access token and a posted key-wrapping key sit in that text, encoded.
// Whatever the library builds from it (the query, the URL, the body, the
// frame handed to the host, the description it logs) must be wiped before
// it is freed. A watch for the raw bytes alone does not see these copies,
// so this one looks for the secret's base64url text at each of its three
// alignments in the encoded stream.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "raradiver/wiped_request.h"
#include "support/encoded_forms.h"
#include "support/freed_memory_watch.h"
#include "support/hand_answered_web_service.h"
#include "transport/hand_answered_key_server_client.h"
#include "transport/web_service_frame.h"

namespace jexobase {
namespace {

using testing::HandAnsweredKeyServerClient;
using testing::HandAnsweredWebService;
using testing_util::Base64UrlForms;
using testing_util::FreedMemoryWatch;

// The secret's base64url text at its three alignments, as the watch's
// patterns.
std::vector<std::vector<uint8_t>> EncodedForms(const std::string& secret) {
  std::vector<std::vector<uint8_t>> forms;
  for (const std::string& text : Base64UrlForms(secret))
    forms.emplace_back(text.begin(), text.end());
  return forms;
}

// An empty 200 answer to `request_text`.
std::string EmptyAnswer(const std::string& request_text) {
  jexobase_web_service::Response frame;
  frame.mutable_http_response()->set_req_id(HandAnsweredWebService::ReqIDOf(request_text));
  frame.mutable_http_response()->set_status_code(200);
  return encodeWebServiceFrame(frame);
}

TEST(RequestEncodedSecretsWipeTest, ARequestLeavesNoEncodedCopyOfItsTokenOrKeyInFreedMemory) {
  if (!FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  HandAnsweredKeyServerClient rig;
  const SecretKeySeedBase kwk(reinterpret_cast<const uint8_t*>(rig.kwk.data()), rig.kwk.size());
  const DeviceKey device = DeviceKey::KeyGen();
  const jexobox::signing::DetachedSig sig{};
  // A request of the current version is signed with the device key, over
  // its path and query among the rest.
  raradiver::v1::GetSigchainRequest chain_request;
  PutAccessToken(chain_request.mutable_sigchain_token(), rig.token);

  struct Case {
    const char* name;
    std::string secret;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"the token in the query of a GET", rig.token,
       [&] {
         try {
           rig.client.GetKeyWrappingKey(rig.ctx, "hw-1");
         } catch (const std::exception&) {
           // The empty answer carries no key; only the request matters.
         }
       }},
      {"the token in the query of a GET signed with the device key", rig.token,
       [&] {
         try {
           rig.client.GetSigchain(rig.ctx, chain_request);
         } catch (const std::exception&) {
         }
       }},
      {"the token in the body of a POST", rig.token,
       [&] {
         rig.client.PostDeviceKey(rig.ctx, "hw-1", device.PublicSigningKey(), 1, sig, kwk, false,
                                  false);
       }},
      {"the key-wrapping key in the body of a POST", rig.kwk,
       [&] {
         rig.client.PostDeviceKey(rig.ctx, "hw-1", device.PublicSigningKey(), 1, sig, kwk, false,
                                  false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::vector<uint8_t>> patterns = EncodedForms(c.secret);
    const FreedMemoryWatch watch(patterns);
    {
      std::thread worker(c.call);
      rig.respond(EmptyAnswer(rig.host.NextRequest()));
      worker.join();
    }
    EXPECT_EQ(watch.Hits(), 0);
  }
}

}  // namespace
}  // namespace jexobase
