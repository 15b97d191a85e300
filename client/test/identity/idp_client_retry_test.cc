#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/context_canceled_exception.h"
#include "core/http_response_exception.h"
#include "identity/idp_client.h"
#include "identity/idp_client_env.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "support/clock_waiting_work.h"
#include "support/fake_idp.h"
#include "support/internal_error_matchers.h"
#include "transport/curl_error.h"
#include "util/build_switches.h"

namespace jexobase {
namespace {

using namespace std::chrono_literals;

using ::testing::ElementsAre;
using testing::ExpectWorkPausesOn;
using testing::FakeHTTPAnswer;
using testing::FakeIdp;
using ::testing::HasSubstr;
using testing::IdpClientEnv;
using testing::IdpRequest;
using testing_util::ThrowsInternalError;

const std::string kSnapshotURL = "https://idp.test/idsnapshot?userinfo=";

std::size_t snapshotRequests(const IdpClientEnv& env) {
  return env.idp.RequestCount(FakeIdp::kSnapshotPath);
}

TEST(IdpClientRetryTest, TransportErrorThenSuccessReturnsTheSecondAnswer) {
  IdpClientEnv env;
  IdpClient& client = env.Loaded();
  setIsTesting(false);  // the real wait, so that the line names it
  env.idp.FailRequests(FakeIdp::kSnapshotPath, FakeHTTPAnswer::TransportError("reset"), 1);

  ExpectWorkPausesOn(
      env.user.clock, {100ms}, [&] { return snapshotRequests(env); },
      [&] {
        EXPECT_EQ(client.GetAttestation(env.ctx, FakeIdp::kAccessToken, false, false).token(),
                  FakeIdp::kAttestationToken);
      });
  EXPECT_EQ(snapshotRequests(env), 2u);
  EXPECT_THAT(env.Logged("doPrivateCurlyRequest"),
              ElementsAre("curl error: reset", "retrying (1 / 5) after 100ms wait to " +
                                                   kSnapshotURL + " curl connection failure"));
}

TEST(IdpClientRetryTest, NotFoundIsAskedFiveTimesOnTheFullSchedule) {
  IdpClientEnv env;
  IdpClient& client = env.Loaded();
  setIsTesting(false);  // the real waits
  env.idp.FailRequests(FakeIdp::kSnapshotPath, FakeHTTPAnswer::Status(404, "gone"));

  EXPECT_THAT(
      [&] {
        ExpectWorkPausesOn(
            env.user.clock, {100ms, 200ms, 400ms, 800ms}, [&] { return snapshotRequests(env); },
            [&] { client.GetAttestation(env.ctx, FakeIdp::kAccessToken, false, false); });
      },
      ThrowsInternalError<HTTPResponseException>(5001, 33, "http bad response code: 404 | gone"));

  std::set<std::string> ids;
  for (const IdpRequest& request : env.idp.Requests()) {
    if (request.path == FakeIdp::kSnapshotPath) ids.insert(request.req_id);
  }
  EXPECT_EQ(snapshotRequests(env), 5u);
  EXPECT_EQ(ids.size(), 1u);  // one request, sent five times
  std::vector<std::string> expected;
  const char* waits[] = {"100", "200", "400", "800"};
  for (int i = 0; i < 5; ++i) {
    expected.push_back("unexpected status code (wanted: 200 got: 404)");
    if (i == 4) break;
    expected.push_back("retrying (" + std::to_string(i + 1) + " / 5) after " + waits[i] +
                       "ms wait to " + kSnapshotURL + " err HTTP status code: 404");
  }
  expected.push_back("failed despite 5 retries, to url: " + kSnapshotURL +
                     " with HTTP status code: 404");
  EXPECT_EQ(env.Logged("doPrivateCurlyRequest"), expected);
}

TEST(IdpClientRetryTest, RefusedUploadIsASnapshotUploadError) {
  IdpClientEnv env;
  IdpClient& client = env.Loaded();
  env.idp.FailRequests(FakeIdp::kSnapshotPath, FakeHTTPAnswer::Status(404, "gone"));

  EXPECT_THAT([&] { client.PutIdentitySnapshot(env.ctx, FakeIdp::kAccessToken, {}, false, false); },
              ThrowsInternalError<ClientException>(
                  30002, 0, "putIdentitySnapshotBytes: http bad response code: 404 | gone"));
  EXPECT_EQ(snapshotRequests(env), 5u);
}

TEST(IdpClientRetryTest, OnlyStatus200Succeeds) {
  for (const std::uint64_t status : {201u, 302u, 500u}) {
    IdpClientEnv env;
    IdpClient& client = env.Loaded();
    env.idp.FailRequests(FakeIdp::kSnapshotPath,
                         FakeHTTPAnswer::Status(status, FakeIdp::kAttestationToken));

    try {
      client.GetAttestation(env.ctx, FakeIdp::kAccessToken, false, false);
      ADD_FAILURE() << status << " was taken for success";
    } catch (const HTTPResponseException& e) {
      EXPECT_EQ(e.get_http_status(), static_cast<int>(status));
      // A body that came with a success status may be a token: kept out.
      EXPECT_EQ(e.get_body().empty(), status < 400) << status;
    }
    EXPECT_EQ(snapshotRequests(env), 5u) << status;
  }
}

TEST(IdpClientRetryTest, TransportFailuresEndWithTheLastOne) {
  IdpClientEnv env;
  IdpClient& client = env.Loaded();
  env.idp.FailRequests(FakeIdp::kSnapshotPath, FakeHTTPAnswer::TransportError("reset"));

  EXPECT_THAT([&] { client.GetAttestation(env.ctx, FakeIdp::kAccessToken, false, false); },
              ThrowsInternalError<CurlError>(5001, 0, "curl error: reset"));
  EXPECT_EQ(snapshotRequests(env), 5u);
  EXPECT_THAT(
      env.Logged("doPrivateCurlyRequest").back(),
      "failed despite 5 retries, to url: " + kSnapshotURL + " with curl connection failure");
}

TEST(IdpClientRetryTest, CancellationDuringATransportErrorStopsTheRetries) {
  IdpClientEnv env;
  IdpClient& client = env.Loaded();
  const std::size_t before = env.host.web().HTTPRequests().size();
  env.host.web().SetHTTPHandler([&](const CurlyHTTPRequest&) {
    env.ctx->Cancel();
    return FakeHTTPAnswer::TransportError("reset");
  });

  EXPECT_THROW(client.GetAttestation(env.ctx, FakeIdp::kAccessToken, false, false),
               ContextCanceledException);
  EXPECT_EQ(env.host.web().HTTPRequests().size(), before + 1);
}

}  // namespace
}  // namespace jexobase
