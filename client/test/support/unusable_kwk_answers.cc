#include "support/unusable_kwk_answers.h"

#include <string>

#include "raradiver/v1/raradiver.pb.h"
#include "support/fake_key_server.h"

namespace jexobase::testing {

namespace {

std::string responseWithKey(const std::string& key) {
  raradiver::v1::GetKeyWrappingKeyResponse response;
  response.mutable_kwk()->set_key(key);
  return response.SerializeAsString();
}

}  // namespace

std::vector<UnusableKWKAnswer> UnusableKWKAnswers() {
  const std::string whole = responseWithKey(std::string(32, 'k'));
  return {
      {"Garbled", FakeHTTPAnswer::Status(200, "\x01not a kwk")},
      {"ServerError", FakeKeyServer::Error(500, 0, "internal error")},
      // Not found, but not the key-wrapping key's "not found".
      {"NotFoundOtherCode", FakeKeyServer::Error(404, 7, "no such route")},
      {"BadToken", FakeKeyServer::Error(401, -1, "access token not valid for this user")},
      {"NetworkError", FakeHTTPAnswer::TransportError("connection reset")},
      {"Truncated", FakeHTTPAnswer::Status(200, whole.substr(0, whole.size() / 2))},
      {"Empty", FakeHTTPAnswer::Status(200, "")},
      {"WrongLength", FakeHTTPAnswer::Status(200, responseWithKey(std::string(31, 'k')))},
  };
}

}  // namespace jexobase::testing
