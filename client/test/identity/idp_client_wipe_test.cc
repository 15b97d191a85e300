// The access token the identity-provider client sends in its Authorization
// header must leave no copy in freed memory.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "identity/idp_client_env.h"
#include "support/freed_memory_watch.h"
#include "support/hand_answered_web_service.h"
#include "transport/curly.h"
#include "transport/curly_http_request.h"
#include "util/url.h"

namespace jexobase {
namespace {

using testing::FakeHTTPAnswer;
using testing::FakeIdp;
using testing::FakeWebService;
using testing::HandAnsweredWebService;
using testing::IdpClientEnv;
using testing_util::FreedMemoryWatch;

TEST(IdpClientWipeTest, AnAttestationFetchLeavesNoCopyOfTheTokenInFreedMemory) {
  if (!FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  IdpClientEnv env;
  HandAnsweredWebService host;
  Curly curly(&env.user.logger);
  const Curly::ResponseCallback respond = curly.Init(&host);
  IdpClient client(&env.user.gctx, curly);
  // The configuration and key set, from the fake provider.
  std::thread loader([&] { client.LoadOpenIDConfiguration(env.ctx, URL(env.idp.Origin())); });
  for (int i = 0; i < 2; ++i) {
    const std::string text = host.NextRequest();
    respond(FakeWebService::EncodeHTTPAnswer(
        HandAnsweredWebService::ReqIDOf(text),
        env.idp.Handle(CurlyHTTPRequest::ParseFromWebServiceRequest(text))));
  }
  loader.join();
  client.SetIDPSnapshotPath(FakeIdp::kSnapshotPath);
  // 40 bytes with no repeated run: a freed block that holds them holds a
  // copy of this token.
  std::string token(40, '\0');
  for (size_t i = 0; i < token.size(); ++i) token[i] = static_cast<char>('A' + 2 * i);

  // Named, so that the pattern's own copies are not freed under the watch.
  const std::vector<std::vector<uint8_t>> patterns{{token.begin(), token.end()}};
  FreedMemoryWatch watch(patterns);
  {
    bool fetched = false;
    std::thread worker([&] {
      fetched = client.GetAttestation(env.ctx, token, false, false).token() == "attestation";
    });
    respond(FakeWebService::EncodeHTTPAnswer(HandAnsweredWebService::ReqIDOf(host.NextRequest()),
                                             FakeHTTPAnswer::Status(200, "attestation")));
    worker.join();
    EXPECT_TRUE(fetched);
  }
  EXPECT_EQ(watch.Hits(), 0);
}

}  // namespace
}  // namespace jexobase
