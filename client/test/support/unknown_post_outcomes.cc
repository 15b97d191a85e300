#include "support/unknown_post_outcomes.h"

#include "support/fake_key_server.h"

namespace jexobase::testing {

std::vector<UnknownPostOutcome> UnknownPostOutcomes() {
  return {
      {"ServerError", FakeKeyServer::Error(500, 3, "try again later")},
      {"GatewayTimeout", FakeKeyServer::Error(504, -1, "upstream timed out")},
      {"LostInTransport", FakeHTTPAnswer::TransportError("connection reset")},
  };
}

}  // namespace jexobase::testing
