// The identity provider's discovery document and key set, as arbitrary
// bytes (idp_discovery_input.h), loaded by the identity-provider client
// through the fake host from the fake provider. Loading returns or throws a
// library error; it returns only when both documents were served, after
// fetching the key set from the document's https "jwks_uri"; and no key set
// is ever fetched other than over https.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "identity/idp_client_env.h"
#include "idp_discovery_input.h"
#include "util/json.h"
#include "util/url.h"

namespace {

using namespace jexobase;
using fuzz_input::IdpAnswer;
using testing::FakeHTTPAnswer;
using testing::FakeIdp;

// Makes the provider answer `path` as `how` says; whether it serves the
// document there.
bool answerAs(FakeIdp& idp, const std::string& path, IdpAnswer how) {
  switch (how) {
    case IdpAnswer::kBody:
      return true;
    case IdpAnswer::kNotFound:
      idp.FailRequests(path, FakeHTTPAnswer::Status(404));
      break;
    case IdpAnswer::kError:
      idp.FailRequests(path, FakeHTTPAnswer::Status(500, R"({"error":"server_error"})"));
      break;
    case IdpAnswer::kTransport:
      idp.FailRequests(path, FakeHTTPAnswer::TransportError("connection reset"));
      break;
  }
  return false;
}

// The "jwks_uri" a document names, when it is an object that names one.
std::string jwksURI(const std::string& document) {
  try {
    return json::getStringFromObject(json::parseStringAsObject(document), "jwks_uri",
                                     json::NonEmpty);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t length = std::min<size_t>(static_cast<size_t>(data[1]) << 8 | data[2], size - 3);
  const std::string document(reinterpret_cast<const char*>(data + 3), length);
  const std::string key_set(reinterpret_cast<const char*>(data + 3 + length), size - 3 - length);

  testing::IdpClientEnv env;
  if (!document.empty()) env.idp.SetDiscoveryDocument(document);
  env.idp.SetKeySet(key_set);
  const bool discovery_served =
      answerAs(env.idp, FakeIdp::kDiscoveryPath, static_cast<IdpAnswer>(data[0] & 3));
  const bool key_set_served =
      answerAs(env.idp, FakeIdp::kJwksPath, static_cast<IdpAnswer>((data[0] >> 2) & 3));
  bool loaded = false;
  try {
    env.client.LoadOpenIDConfiguration(env.ctx, URL(env.idp.Origin()));
    loaded = true;
  } catch (const std::exception&) {
  }

  // The first request is the discovery document's; every later one fetches
  // the key set.
  const std::vector<testing::IdpRequest> requests = env.idp.Requests();
  for (size_t i = 1; i < requests.size(); ++i) {
    if (requests[i].url.rfind("https://", 0) != 0) __builtin_trap();
  }
  if (loaded) {
    const std::string jwks =
        jwksURI(document.empty() ? json::to_string(env.idp.DefaultDiscoveryDocument()) : document);
    if (!discovery_served || !key_set_served || requests.size() < 2 || jwks.empty() ||
        requests.back().url != URL(jwks).ToString()) {
      __builtin_trap();
    }
  }
  return 0;
}
