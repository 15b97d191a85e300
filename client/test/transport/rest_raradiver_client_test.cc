/*
 * Drives the key server client against a scripted web layer and checks the requests it builds, how
 * it sorts answers into success, retry or final error, and what it logs. Tests queue answers or
 * set a handler on `env.web()`, make a call with a worker context, then read back the recorded
 * requests, the log or the thrown error. A request that meets no queued answer goes through to the
 * fake server behind `env.server()`, so the two record different counts when an attempt fails in
 * transport. Loops that make calls build a new environment for each row, as queued answers,
 * recorded requests and client settings would otherwise carry over to the next.
 */
#include "transport/rest_raradiver_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/base64.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/http_response_exception.h"
#include "core/sigchain_server_error.h"
#include "instrumenters/performance_instrumenter.h"
#include "support/clock_waiting_work.h"
#include "support/internal_error_matchers.h"
#include "support/key_server_test_env.h"
#include "support/logged_secrets.h"
#include "transport/curl_error.h"
#include "util/build_switches.h"

namespace jexobase {
namespace {

using testing::ExpectWorkPausesOn;
using testing::FakeAnswerFault;
using testing::FakeHTTPAnswer;
using testing::FakeKeyServer;
using ::testing::HasSubstr;
using testing::KeyServerTestEnv;
using testing::ManualClock;
using ::testing::StartsWith;
using Base = RESTRaradiverClient::EndpointBase;
using Version = RESTRaradiverClient::EndpointVersion;
using namespace std::chrono_literals;

// Any small protobuf message will do for the framing tests. With a non-empty uid it serialises to
// at least one byte, so the `arg` parameter is present.
raradiver::v1::UserID message(const std::string& uid) {
  raradiver::v1::UserID m;
  m.set_uid(uid);
  return m;
}

// Matches by plain substring and keeps log order, so callers can check both how many lines hold
// the needle and which came first.
std::vector<std::string> logLines(KeyServerTestEnv& env, const std::string& needle) {
  std::vector<std::string> lines;
  for (const auto& entry : env.log().entries()) {
    if (entry.line.find(needle) != std::string::npos) lines.push_back(entry.line);
  }
  return lines;
}

TEST(RESTRaradiverClientTest, EndpointsByBaseAndVersion) {
  KeyServerTestEnv env;
  const auto ctx = env.WorkerCtx();
  // The trace is read once and reused for every row, so every call below must be given this same
  // context or the expected strings would not match.
  const std::string trace = "client_trace=" + ctx->LogTrace();
  struct Case {
    Base base;
    Version version;
    std::string arg;
    bool retry;
    std::string endpoint;
  };
  // The key server and tree paths spell the version as major.minor, while the test server keeps
  // only the major number, so 2.0 becomes `/v2/`. An empty `arg` is dropped altogether rather than
  // sent as `arg=`, and `retry=1` comes last, after the trace.
  const Case cases[] = {
      {Base::Keyserver, Version::V2_0, "QQ", false, "/keyserver/2.0/p/q?arg=QQ&" + trace},
      {Base::Keyserver, Version::V1_0, "", false, "/keyserver/1.0/p/q?" + trace},
      {Base::Keyserver, Version::V1_2, "", true, "/keyserver/1.2/p/q?" + trace + "&retry=1"},
      {Base::Keyserver, Version::V3_0, "A", true, "/keyserver/3.0/p/q?arg=A&" + trace + "&retry=1"},
      {Base::Testsrv, Version::V1_0, "", false, "/v1/p/q?" + trace},
      {Base::Testsrv, Version::V2_0, "", false, "/v2/p/q?" + trace},
      {Base::Testsrv, Version::V3_0, "", false, "/v3/p/q?" + trace},
      {Base::TransparencyTree, Version::V1_0, "", false, "/jtt/1.0/p/q?" + trace},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(env.client().normalizeEndpoint(ctx, c.base, c.version, "p/q", c.arg, c.retry),
              c.endpoint);
  }
  // The test server's paths have no place for a minor version, so 1.2 is refused with an error
  // instead of being cut down to `/v1/`.
  EXPECT_THAT(
      [&] { env.client().normalizeEndpoint(ctx, Base::Testsrv, Version::V1_2, "p", "", false); },
      testing_util::ThrowsInternalError<ClientException>(
          1, 0, "Invalid endpoint version 1.2 for testsrv request"));
}

TEST(RESTRaradiverClientTest, FramingCarriesTheMessageAndTheTokenWhereDue) {
  KeyServerTestEnv env;
  const auto ctx = env.WorkerCtx();
  const std::string address = env.server().Address();
  const auto msg = message("bob");
  // The expected parameter is built here independently of the client: the serialised message in
  // URL-safe base64, which can stand in a query without further escaping.
  const std::string arg = base64::encode_url(msg.SerializeAsString());
  struct Case {
    Base base;
    Version version;
    bool with_token;
  };
  // Whether the header is due depends on base and version together: the key server wants it from
  // 1.2 on, but the other two bases want it on 1.0 and not on 2.0. A rule on the version alone
  // would fail half of this table.
  const Case cases[] = {
      {Base::Keyserver, Version::V1_0, false},       {Base::Keyserver, Version::V1_2, true},
      {Base::Keyserver, Version::V2_0, true},        {Base::Keyserver, Version::V3_0, true},
      {Base::Testsrv, Version::V1_0, true},          {Base::Testsrv, Version::V2_0, false},
      {Base::TransparencyTree, Version::V1_0, true}, {Base::TransparencyTree, Version::V2_0, false},
  };
  for (const Case& c : cases) {
    const CurlyHTTPRequest get = env.client().makeCurlyRequest(ctx, HTTPMethod::GET, address,
                                                               c.base, c.version, "p", msg, false);
    const std::string endpoint =
        env.client().normalizeEndpoint(ctx, c.base, c.version, "p", arg, false);
    EXPECT_EQ(get.URL(), address + endpoint);
    EXPECT_EQ(get.Method(), HTTPMethod::GET);
    EXPECT_EQ(get.RequestHeaders().Has("x-jexobase-auth"), c.with_token) << endpoint;
    // Counting the headers as well shows that nothing else is added, whether or not the token is
    // due.
    EXPECT_EQ(get.RequestHeaders().GetAll().size(), c.with_token ? 1u : 0u);

    // For a POST the message moves from the URL to the body, so the expected endpoint below is
    // built with an empty argument.
    const CurlyHTTPRequest post = env.client().makeCurlyRequest(ctx, HTTPMethod::POST, address,
                                                                c.base, c.version, "p", msg, false);
    EXPECT_EQ(post.URL(),
              address + env.client().normalizeEndpoint(ctx, c.base, c.version, "p", "", false));
    EXPECT_EQ(post.Payload(), "arg=" + arg);
    EXPECT_EQ(post.RequestHeaders().Has("x-jexobase-auth"), c.with_token);
  }

  // An empty message: no arg parameter on GET, an empty one on POST.
  const raradiver::v1::UserID empty;
  // A message with no fields set serialises to zero bytes, so its base64 text is empty as well and
  // the GET endpoint goes straight to the trace.
  const CurlyHTTPRequest get = env.client().makeCurlyRequest(
      ctx, HTTPMethod::GET, address, Base::Keyserver, Version::V2_0, "sigchain", empty, false);
  EXPECT_EQ(get.URL(), address + "/keyserver/2.0/sigchain?client_trace=" + ctx->LogTrace());
  const CurlyHTTPRequest post = env.client().makeCurlyRequest(
      ctx, HTTPMethod::POST, address, Base::Keyserver, Version::V2_0, "x", empty, false);
  EXPECT_EQ(post.Payload(), "arg=");

  // Without a device key the request still goes, without the header.
  const CurlyHTTPRequest bare =
      env.client().makeCurlyRequest(env.WorkerCtx(false), HTTPMethod::GET, address, Base::Keyserver,
                                    Version::V2_0, "p", msg, false);
  // The table above shows that key server 2.0 carries the header, so its absence here comes from
  // the missing device key alone.
  EXPECT_FALSE(bare.RequestHeaders().Has("x-jexobase-auth"));
}

TEST(RESTRaradiverClientTest, SuccessIsOnlyTwoHundreds) {
  struct Case {
    uint64_t status;
    std::size_t attempts;
  };
  // Only 2xx returns the body; 1xx and 3xx are retried like unexplained
  // failures, never read as success.
  const Case cases[] = {{200, 1}, {204, 1}, {299, 1}, {100, 5}, {199, 5},
                        {300, 5}, {302, 5}, {399, 5}, {400, 5}, {503, 5}};
  for (const Case& c : cases) {
    KeyServerTestEnv local;
    // Five answers cover the most attempts a call makes. A row that succeeds at once leaves four
    // of them unused.
    for (int i = 0; i < 5; ++i) local.web().PushHTTPAnswer(FakeHTTPAnswer::Status(c.status, "b"));
    std::string body;
    try {
      body = local.client().doCurl(local.WorkerCtx(), HTTPMethod::GET, local.server().Address(),
                                   Base::Keyserver, Version::V1_0, "kwk", message("x"));
      // Reached only when `doCurl` returns, so a status such as 302 taken for success fails here,
      // and a 2xx that throws fails in the handler below.
      EXPECT_TRUE(c.status >= 200 && c.status < 300) << c.status;
      EXPECT_EQ(body, "b");
    } catch (const HTTPResponseException& e) {
      EXPECT_FALSE(c.status >= 200 && c.status < 300) << c.status;
      // The body "b" carries no API error, so the general code 5001 is used and the text joins
      // status and body: 302 gives "http bad response code: 302 | b".
      EXPECT_EQ(e.get_error_code(), 5001);
      EXPECT_EQ(e.get_http_status(), static_cast<int>(c.status));
      EXPECT_EQ(e.get_error_msg(), "http bad response code: " + std::to_string(c.status) + " | b");
    }
    EXPECT_EQ(local.web().HTTPRequests().size(), c.attempts) << c.status;
  }
}

TEST(RESTRaradiverClientTest, ErrorAnswersMapToTheLibrarysErrors) {
  struct Case {
    uint64_t status;
    int api_code;
    const std::type_info* type;
    int error_code;
    std::string message;
    std::size_t attempts;
  };
  // Known API codes end the call at the first answer, even under status 500: 15 passes through, 16
  // gains an upgrade hint, 56 becomes 8005 and 35 becomes a sigchain error. The unknown code 20001
  // leaves the decision to the status: a 404 is final and reports the raw body, while a 500 is
  // tried five times and gets the "http bad response code" prefix.
  std::vector<Case> cases = {
      {500, 15, &typeid(HTTPResponseException), 15, "m", 1},
      {400, 16, &typeid(HTTPResponseException), 16,
       "Client version invalid, please upgrade to the latest to continue (m)", 1},
      {500, 56, &typeid(HTTPResponseException), 8005, "m", 1},
      {404, 35, &typeid(SigchainServerError), 2, "m", 1},
      {404, 20001, &typeid(HTTPResponseException), 5001, R"({"code":20001,"message":"m"})", 1},
      {500, 20001, &typeid(HTTPResponseException), 5001,
       R"(http bad response code: 500 | {"code":20001,"message":"m"})", 5},
  };
  // These codes all become sigchain errors. Within this list 27 alone maps to 2, the same result
  // as 35 above; the others map to 1.
  for (int code : {18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 41, 58}) {
    cases.push_back({500, code, &typeid(SigchainServerError), code == 27 ? 2 : 1, "m", 1});
  }
  for (const Case& c : cases) {
    KeyServerTestEnv env;
    for (int i = 0; i < 5; ++i) {
      env.web().PushHTTPAnswer(FakeKeyServer::Error(c.status, c.api_code, "m"));
    }
    try {
      env.client().GetKeyWrappingKey(env.WorkerCtx(), "hw-1");
      ADD_FAILURE() << "no error for " << c.api_code;
    } catch (const InternalError& e) {
      // `typeid` on the caught reference gives the dynamic type, so the match is exact: a class
      // derived from the expected one would fail.
      EXPECT_EQ(typeid(e), *c.type) << c.api_code;
      EXPECT_EQ(e.get_error_code(), c.error_code) << c.api_code;
      EXPECT_EQ(e.get_error_msg(), c.message) << c.api_code;
      // Worked through: {500, 15} ends after one attempt and expects 200; {404, 20001} also ends
      // after one but keeps 404; {500, 20001} uses all five attempts and keeps 500.
      if (const auto* http = dynamic_cast<const HTTPResponseException*>(&e)) {
        // Mapped API errors record status 200, as the server's own answer
        // to them is not what the caller sees.
        EXPECT_EQ(http->get_http_status(),
                  c.attempts == 1 && c.status != 404 ? 200 : int(c.status));
        EXPECT_EQ(http->get_api_code(), c.api_code);
      }
      if (const auto* sigchain = dynamic_cast<const SigchainServerError*>(&e)) {
        EXPECT_EQ(sigchain->get_api_code(), c.api_code);
      }
    }
    EXPECT_EQ(env.web().HTTPRequests().size(), c.attempts) << c.api_code;
  }
}

TEST(RESTRaradiverClientTest, NotFoundEndsAtOnceWithoutRetryLines) {
  KeyServerTestEnv env;
  // The 500 comes first so that the call is already in its retry loop when the 404 arrives. The
  // single "retrying (" line counted below belongs to the 500.
  env.web().PushHTTPAnswer(FakeHTTPAnswer::Status(500, "busy"));
  env.web().PushHTTPAnswer(FakeKeyServer::Error(404, -1, "gone"));
  EXPECT_THROW(env.client().GetKeyWrappingKey(env.WorkerCtx(), "hw-1"), HTTPResponseException);
  EXPECT_EQ(env.web().HTTPRequests().size(), 2u);
  EXPECT_EQ(logLines(env, "retrying (").size(), 1u);
  EXPECT_EQ(logLines(env, "404 to 'kwk', not retrying").size(), 1u);
}

// A client that only checks a token takes the server's refusal of it as
// final; a failure to answer is still retried.
TEST(RESTRaradiverClientTest, ACheckOfATokenTakesItsRefusalAtOnce) {
  struct Case {
    uint64_t status;
    std::size_t attempts;
  };
  // Only 401 and 403 count as a refusal. A 400 without a known API code is still retried to the
  // end, like a 500.
  for (const Case& c : {Case{401, 1}, Case{403, 1}, Case{500, 5}, Case{400, 5}}) {
    KeyServerTestEnv env;
    // The setting has to be made before the call.
    env.client().EndCallsAtRefusal();
    for (int i = 0; i < 5; ++i) env.web().PushHTTPAnswer(FakeKeyServer::Error(c.status, -1, "no"));
    try {
      env.client().GetKeyWrappingKey(env.WorkerCtx(), "hw-1");
      ADD_FAILURE() << "no error for " << c.status;
    } catch (const HTTPResponseException& e) {
      EXPECT_EQ(e.get_http_status(), static_cast<int>(c.status));
    }
    EXPECT_EQ(env.web().HTTPRequests().size(), c.attempts) << c.status;
  }
}

// The pauses between attempts run on the user's clock: they end when the
// test moves it by them.
TEST(RESTRaradiverClientTest, TransportErrorsAreRetriedOnTheFullSchedule) {
  // Declared before the environment, which is handed a pointer to it: locals are destroyed in
  // reverse order, so the clock outlives its user.
  ManualClock clock;
  KeyServerTestEnv env;
  env.gctx().setClock(&clock);
  setIsTesting(false);  // the real waits
  for (int i = 0; i < 5; ++i) {
    env.web().PushHTTPAnswer(FakeHTTPAnswer::TransportError("reset " + std::to_string(i)));
  }
  // The numbered messages tell the failures apart: "reset 4" is the fifth, so the caller gets the
  // error of the last attempt and not of the first.
  EXPECT_THAT(
      [&] {
        // Five attempts have four pauses between them, each double the one before. No pause
        // follows the last failure.
        ExpectWorkPausesOn(
            clock, {100ms, 200ms, 400ms, 800ms}, [&] { return env.web().HTTPRequests().size(); },
            [&] { env.client().GetKeyWrappingKey(env.WorkerCtx(), "hw-1"); });
      },
      testing_util::ThrowsInternalError<CurlError>(5001, 0, "curl error: reset 4"));

  const std::vector<CurlyHTTPRequest> requests = env.web().HTTPRequests();
  ASSERT_EQ(requests.size(), 5u);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    ids.insert(requests[i].ReqID());
    // The first request has no retry mark, and each of the later four has one.
    EXPECT_EQ(requests[i].URL().find("&retry=1") != std::string::npos, i > 0) << i;
  }
  EXPECT_EQ(ids.size(), 5u);  // every attempt has an id of its own

  // One line per pause, hence four. The fifth failure is logged by the "failed despite" line
  // instead.
  const std::vector<std::string> retries = logLines(env, "retrying (");
  ASSERT_EQ(retries.size(), 4u);
  const char* waits[] = {"(1/5) after 100ms wait", "(2/5) after 200ms wait",
                         "(3/5) after 400ms wait", "(4/5) after 800ms wait"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_THAT(retries[i], HasSubstr(waits[i]));
  EXPECT_EQ(logLines(env, "failed despite 5 retries: for ").size(), 1u);
}

TEST(RESTRaradiverClientTest, RetriedRequestsCarryAFreshTokenOverTheirEndpoint) {
  KeyServerTestEnv env;
  env.web().PushHTTPAnswer(FakeHTTPAnswer::TransportError("down"));
  raradiver::v1::GetSigchainRequest req;
  env.client().GetSigchain(env.WorkerCtx(), req);
  const auto requests = env.server().Requests();
  ASSERT_EQ(requests.size(), 1u);  // the first attempt never reached the server
  // `at` throws if the parameter is missing, which fails the test too.
  EXPECT_EQ(requests[0].query.at("retry"), "1");
  EXPECT_TRUE(requests[0].auth.has_value());
}

TEST(RESTRaradiverClientTest, LogLinesNeverCarryTheQueryOrTheBody) {
  KeyServerTestEnv env;
  // The failed first answer forces a retry, so the lines written on failure and on retry are
  // searched as well as those of a plain success.
  env.web().PushHTTPAnswer(FakeHTTPAnswer::Status(500, "oops"));
  env.client().PostEvent(env.WorkerCtx(), raradiver::v1::PostEventRequest());
  const std::string token = KeyServerTestEnv::kAccessToken;
  for (const auto& entry : env.log().entries()) {
    // A question mark would mean that a URL had been logged together with its query.
    EXPECT_EQ(entry.line.find("?"), std::string::npos) << entry.line;
    EXPECT_EQ(entry.line.find("arg="), std::string::npos) << entry.line;
    EXPECT_EQ(entry.line.find(token), std::string::npos) << entry.line;
    EXPECT_EQ(entry.line.find("x-jexobase-auth"), std::string::npos) << entry.line;
  }
  const auto hitting =
      logLines(env, " hitting: HTTP " + env.server().Address() + "/keyserver/1.0/event POST jb|");
  // One line for each attempt: the one answered with 500 and the one that succeeded.
  EXPECT_EQ(hitting.size(), 2u);
}

TEST(RESTRaradiverClientTest, LogLinesNeverCarryTheAccessToken) {
  // A GET carries the access token in its query; with and without a device
  // key to sign it.
  for (const bool with_device_key : {true, false}) {
    SCOPED_TRACE(with_device_key);
    KeyServerTestEnv env;
    try {
      env.client().GetUserContactInfo(env.WorkerCtx(with_device_key), UserID("bob"));
    } catch (const std::exception&) {
      // Only the log lines matter here.
    }
    testing::ExpectNotLogged(testing::JoinedLines({&env.log()}), KeyServerTestEnv::kAccessToken);
    // Inside the serialised request the token's encoding depends on where
    // it falls, so the query itself must stay out.
    for (const auto& entry : env.log().entries()) {
      // Base64 turns three bytes into four characters, so the same token reads differently when it
      // starts at byte 0, 1 or 2 of a group. A search for one encoded form could miss it.
      EXPECT_EQ(entry.line.find("arg="), std::string::npos) << entry.line;
    }
    // Shows that the line naming the endpoint was really written. Without this, the checks above
    // could pass merely because nothing was logged.
    if (!with_device_key) {
      EXPECT_FALSE(logLines(env, "No device key, omiting DeviceAuthToken: /").empty());
    }
  }
}

TEST(RESTRaradiverClientTest, CancellationEndsTheCallWithoutRetry) {
  KeyServerTestEnv env;
  // The request is taken but never answered, so the call can end only through the cancellation.
  env.web().PushHTTPAnswer(FakeHTTPAnswer::Fault(FakeAnswerFault::kNoAnswer));
  const auto ctx = env.WorkerCtx();
  auto call = std::async(std::launch::async, [&] {
    env.client().GetKeyWrappingKey(ctx, KeyServerTestEnv::kHardwareID);
  });
  // Cancelling before the request is out would test a call that had not started, and the count of
  // one below would not hold.
  ASSERT_TRUE(env.web().WaitForHTTPRequests(1));
  ctx->Cancel();
  // `get` rethrows on this thread what the call threw on its own.
  EXPECT_THROW(call.get(), ContextCanceledException);
  EXPECT_EQ(env.web().HTTPRequests().size(), 1u);
}

TEST(RESTRaradiverClientTest, TransportErrorOnACancelledContextIsNotRetried) {
  KeyServerTestEnv env;
  const auto ctx = env.WorkerCtx();
  env.web().SetDelivery(testing::FakeWebService::Delivery::kInCall);
  // The handler cancels before it returns the failure, so the context is already cancelled when
  // the client decides whether to retry. The caller still sees the transport error, not a
  // cancellation error.
  env.web().SetHTTPHandler([&](const CurlyHTTPRequest&) {
    ctx->Cancel();
    return FakeHTTPAnswer::TransportError("gone");
  });
  EXPECT_THROW(env.client().GetKeyWrappingKey(ctx, "hw-1"), CurlError);
  EXPECT_EQ(env.web().HTTPRequests().size(), 1u);
}

TEST(RESTRaradiverClientTest, ExchangesAreRecordedUnderTheOperationsPath) {
  KeyServerTestEnv env;
  FakeHTTPAnswer answer = FakeHTTPAnswer::Status(200, "");
  answer.upload_size = 77;
  env.web().PushHTTPAnswer(answer);
  env.client().PostEvent(env.WorkerCtx(), raradiver::v1::PostEventRequest());
  const std::string totals = env.gctx().GetPerfInstrumenter()->GetNetInstrumenter()->LogTotal();
  // The record goes under "event", the operation's own path without base or version. With a single
  // exchange, the four figures after the 1 all equal its upload size of 77.
  EXPECT_THAT(totals, HasSubstr("UploadNetInstrumenter::event,1,77,77,77,77,"));
  // An empty body is no download.
  EXPECT_THAT(totals, ::testing::EndsWith("total_dur_ms\n"));
}

TEST(RESTRaradiverClientTest, ServerOperationsRefuseOtherThreads) {
  KeyServerTestEnv env;
  const auto main = Context::NewMainThreadContext(Context::NONE);
  // A main-thread context is refused, and so is an any-thread one below: being allowed on any
  // thread does not make it a worker context.
  EXPECT_THAT(
      [&] { env.client().GetSigchain(main, raradiver::v1::GetSigchainRequest()); },
      testing_util::ThrowsInternalError<InternalError>(
          1, 65,
          ::testing::MatchesRegex("GetSigchain\\([0-9]+\\): must be called from a worker thread")));
  // `ServerKeys` reports the name `ServerKeysExt`, so the error names the inner operation and not
  // the method called here.
  EXPECT_THAT(
      [&] { env.client().ServerKeys(Context::NewAnyThreadContext(Context::NONE)); },
      testing_util::ThrowsInternalError<InternalError>(1, 65, StartsWith("ServerKeysExt(")));
  // The refusal comes before any network traffic.
  EXPECT_TRUE(env.web().HTTPRequests().empty());
}

}  // namespace
}  // namespace jexobase
