// An answer's body may carry a key-wrapping key or a token: every copy the
// request layer makes of it, from the decoded frame to the value a waiter
// reads, must be wiped before it is freed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/i_web_service.h"
#include "core/context.h"
#include "core/recording_logger.h"
#include "support/freed_memory_watch.h"
#include "transport/curly.h"
#include "transport/web_service_frame.h"

namespace jexobase {
namespace {

using testing_util::FreedMemoryWatch;

// 32 bytes with no repeated run, so that a freed block that holds them can
// only hold a copy of this body.
std::string TelltaleBody() {
  std::string body(32, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(0x21 + 5 * i);
  return body;
}

// A host that keeps every request to itself; the test answers in its place.
class SilentWebService : public IWebService {
 public:
  void WebServiceRequest(std::string const&) override {}
};

TEST(CurlyWipeTest, AnAnswerLeavesNoCopyOfItsBodyInFreedMemory) {
  if (!FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  testing::RecordingLogger logger;
  SilentWebService service;
  Curly curly(&logger);
  const Curly::ResponseCallback respond = curly.Init(&service);
  const auto ctx = Context::NewWorkerThreadContext(Context::NONE);
  const CurlyHTTPRequest request = CurlyHTTPRequest::Get(ctx, "https://keys.example/kwk", {});
  const std::string body = TelltaleBody();
  jexobase_web_service::Response frame;
  frame.mutable_http_response()->set_req_id(request.ReqID());
  frame.mutable_http_response()->set_status_code(200);
  frame.mutable_http_response()->set_body(body);
  // Made before the watch: the host's text is the host's to wipe.
  const std::string text = encodeWebServiceFrame(frame);

  // Named, so that the pattern's own copies are not freed under the watch.
  const std::vector<std::vector<uint8_t>> patterns{{body.begin(), body.end()}};
  FreedMemoryWatch watch(patterns);
  {
    const auto reader = curly.Do(request);
    respond(text);
    const CurlyResponse copy =
        reader->WaitForResolveAndGet(ctx, std::chrono::nanoseconds(std::chrono::seconds(20)));
    EXPECT_EQ(copy.body, body);
  }
  EXPECT_EQ(watch.Hits(), 0);
}

}  // namespace
}  // namespace jexobase
