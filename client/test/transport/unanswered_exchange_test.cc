#include "support/unanswered_exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/recording_logger.h"
#include "support/fake_curly_host.h"
#include "support/key_server_test_env.h"
#include "support/scoped_system_clock.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using testing::ExpectExchangeTimesOut;
using testing::KeyServerTestEnv;

// A request of each kind the key server is asked, the host leaving every
// request unanswered: each ends in its time-out, never a hang, never a
// success.
struct UnansweredCase {
  std::string name;
  std::function<void(RESTRaradiverClient&, const std::shared_ptr<Context>&)> call;
};

class UnansweredKeyServerExchangeTest : public ::testing::TestWithParam<UnansweredCase> {
 protected:
  // Made before the host, so that its request layer waits on this clock.
  testing::ScopedSystemClock library_time_;
  KeyServerTestEnv env_;
};

TEST_P(UnansweredKeyServerExchangeTest, EndsInItsTimeOutAndGivesItsRequestBack) {
  env_.web().LeaveUnanswered();
  const std::shared_ptr<Context> ctx = env_.WorkerCtx();
  ExpectExchangeTimesOut(library_time_.clock(), env_.web(),
                         [&] { GetParam().call(env_.client(), ctx); });
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UnansweredKeyServerExchangeTest,
    ::testing::Values(
        UnansweredCase{"AUserLoad",
                       [](RESTRaradiverClient& client, const std::shared_ptr<Context>& ctx) {
                         client.GetSigchain(ctx, raradiver::v1::GetSigchainRequest());
                       }},
        UnansweredCase{"APost",
                       [](RESTRaradiverClient& client, const std::shared_ptr<Context>& ctx) {
                         client.PostUserRoot(ctx, raradiver::v1::PostUserRootRequest());
                       }},
        UnansweredCase{"ABatch",
                       [](RESTRaradiverClient& client, const std::shared_ptr<Context>& ctx) {
                         client.GetSigchainBatch(ctx, raradiver::v1::GetSigchainBatchRequest());
                       }},
        UnansweredCase{"AProvisioning",
                       [](RESTRaradiverClient& client, const std::shared_ptr<Context>& ctx) {
                         client.PostDeviceAdd(ctx, raradiver::v1::PostDeviceAddRequest());
                       }}),
    [](const ::testing::TestParamInfo<UnansweredCase>& info) { return info.param.name; });

// The request layer itself, for both kinds of frame: past the bound the
// exchange ends, and the answer that comes after is dropped as one nobody
// waits for; a cancel later finds nothing left.
class UnansweredFrameTest : public ::testing::TestWithParam<bool> {
 protected:
  testing::ScopedSystemClock library_time_;
  testing::RecordingLogger logger_;
  testing::FakeCurlyHost host_{&logger_};
  std::shared_ptr<Context> ctx_ = Context::NewWorkerThreadContext(Context::NONE);
};

TEST_P(UnansweredFrameTest, EndsInItsTimeOutAndItsLateAnswerIsDropped) {
  host_.web().LeaveUnanswered();
  const std::string req_id = ExpectExchangeTimesOut(library_time_.clock(), host_.web(), [&] {
    if (GetParam()) {
      host_.curly().Exchange(CurlyDNSTXTLookupRequest::Make(ctx_, "d.example"));
    } else {
      host_.curly().Exchange(CurlyHTTPRequest::Get(ctx_, "https://keys.example/v1/ping", {}));
    }
  });
  bool dropped = false;
  for (auto const& entry : logger_.entries()) {
    dropped = dropped || entry.line.find("req_id not found: " + req_id) != std::string::npos;
  }
  EXPECT_TRUE(dropped) << "the late answer reached a waiter";
  ctx_->Cancel();
  EXPECT_THAT(host_.web().CanceledIDs(), ElementsAre(req_id));
}

INSTANTIATE_TEST_SUITE_P(Frames, UnansweredFrameTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ADNSLookup" : "AnHTTPRequest";
                         });

}  // namespace
}  // namespace jexobase
