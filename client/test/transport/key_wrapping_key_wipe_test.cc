// A key-wrapping key and the access token that fetches it must leave no
// copy in freed memory: not in the request the client builds, nor in the
// answer it parses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/freed_memory_watch.h"
#include "support/hand_answered_web_service.h"
#include "support/key_server_test_env.h"
#include "support/telltale.h"
#include "transport/curly.h"
#include "transport/hand_answered_key_server_client.h"
#include "transport/web_service_frame.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {
namespace {

using testing::HandAnsweredKeyServerClient;
using testing::HandAnsweredWebService;
using testing::KeyServerTestEnv;
using testing::Telltale;
using testing_util::FreedMemoryWatch;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The key server's answer to `request_text`, its copies of the key wiped.
std::string AnswerWithKey(const std::string& request_text, const std::string& kwk) {
  raradiver::v1::GetKeyWrappingKeyResponse answer;
  answer.mutable_kwk()->set_key(kwk);
  std::string body = answer.SerializeAsString();
  jexobox::util::WipeString(answer.mutable_kwk()->mutable_key());
  jexobase_web_service::Response frame;
  frame.mutable_http_response()->set_req_id(HandAnsweredWebService::ReqIDOf(request_text));
  frame.mutable_http_response()->set_status_code(200);
  frame.mutable_http_response()->mutable_body()->swap(body);
  const std::string text = encodeWebServiceFrame(frame);
  jexobox::util::WipeString(frame.mutable_http_response()->mutable_body());
  return text;
}

TEST(KeyWrappingKeyWipeTest, AFetchLeavesNoCopyOfTheKeyOrTheTokenInFreedMemory) {
  if (!FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  HandAnsweredKeyServerClient rig;

  // Named, so that the patterns' own copies are not freed under the watch.
  const std::vector<std::vector<uint8_t>> patterns{Bytes(rig.kwk), Bytes(rig.token)};
  FreedMemoryWatch watch(patterns);
  {
    std::optional<SecretKeySeedBase> fetched;
    std::thread worker([&] { fetched.emplace(rig.client.GetKeyWrappingKey(rig.ctx, "hw-1")); });
    rig.respond(AnswerWithKey(rig.host.NextRequest(), rig.kwk));
    worker.join();
    ASSERT_TRUE(fetched.has_value());
    // Compared in place: a string made of the key would be a copy of its own.
    EXPECT_TRUE(
        std::equal(rig.kwk.begin(), rig.kwk.end(), fetched->Seed().begin(), fetched->Seed().end()));
  }
  EXPECT_EQ(watch.Hits(), 0);
}

// The client's own copy of the token, short enough to sit inside the
// client or long enough for the heap, is wiped when another replaces it and
// when the client goes.
TEST(KeyWrappingKeyWipeTest, AClientLeavesNoCopyOfItsTokensWhenOneReplacesAnotherOrItGoes) {
  if (!FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  KeyServerTestEnv env;
  HandAnsweredWebService host;
  Curly curly(&env.log());
  curly.Init(&host);
  struct Case {
    const char* name;
    std::string first;
    std::string second;
  };
  const std::vector<Case> cases = {
      {"short tokens", "tok-5e0f3a9c", "tok-8b27d41f"},
      {"long tokens", Telltale('A', 40), Telltale('a', 48)},
      {"a short token replaced by a long one", "tok-5e0f3a9c", Telltale('A', 40)},
      {"a long token replaced by a short one", Telltale('A', 40), "tok-8b27d41f"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::vector<uint8_t>> patterns{Bytes(c.first), Bytes(c.second)};
    FreedMemoryWatch watch(patterns);
    {
      auto client = std::make_unique<RESTRaradiverClient>(
          &env.gctx(), env.client().GetAddress(), c.first, curly, KeyServerTestEnv::TestDomains());
      client->UpdateAccessToken(c.second);
    }
    EXPECT_EQ(watch.Hits(), 0);
  }
}

}  // namespace
}  // namespace jexobase
