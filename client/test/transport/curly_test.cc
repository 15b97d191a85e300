/*
 * Drives a Curly layer against a scripted fake host. Do registers a waiter under the request's id,
 * sends a frame to the host and returns a reader; the host's answer comes back as frame text, is
 * matched by id and resolves that reader. The tests queue answers or faults on the fake before
 * calling Do, then look at the reader, the frames the host saw and the logged lines. Cancelling a
 * context, closing the layer and destroying it are the other ways a waiter can end, and they are
 * tested alone and in races with other threads.
 */
#include "transport/curly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/recording_logger.h"
#include "support/fake_curly_host.h"
#include "support/internal_error_matchers.h"
#include "transport/curl_error.h"
#include "transport/web_service_frame.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using testing::FakeAnswerFault;
using testing::FakeCurlyHost;
using testing::FakeDNSAnswer;
using testing::FakeHTTPAnswer;
using testing::FakeWebService;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::RecordingLogger;
using testing_util::ThrowsInternalError;

// An upper bound, not a pause: a passing test goes on as soon as the reader resolves, and only a
// lost answer takes the full 20 seconds.
constexpr std::chrono::seconds kWait(20);

std::shared_ptr<Context> workerCtx() { return Context::NewWorkerThreadContext(Context::NONE); }

// Returns a copy, so the result outlives the reader. The context passed here governs the waiting,
// not the request: if it is cancelled, the wait itself throws even while the reader is unresolved.
// Tests that want to see the reader's own failure therefore pass a fresh context.
template <typename T>
T await(std::shared_ptr<AsyncValueReader<T>> const& reader, std::shared_ptr<Context> const& ctx) {
  return reader->WaitForResolveAndGet(ctx, std::chrono::nanoseconds(kWait));
}

class CurlyTest : public ::testing::Test {
 protected:
  // Each call makes a new request with its own id. Tests that need the id later keep the request
  // in a variable instead of passing the call straight to Do.
  CurlyHTTPRequest get(std::string url = "https://keys.example/v1/ping") {
    return CurlyHTTPRequest::Get(ctx_, std::move(url), {});
  }

  // Lines logged so far that contain the text.
  std::vector<std::string> logged(std::string const& text) const {
    std::vector<std::string> lines;
    for (auto const& entry : logger_.entries()) {
      if (entry.line.find(text) != std::string::npos) lines.push_back(entry.line);
    }
    return lines;
  }

  FakeWebService& web() { return host_.web(); }
  Curly& curly() { return host_.curly(); }

  // Declared before host_ because host_ is built with its address. Members are destroyed in
  // reverse order, so the logger also outlives the layer that writes to it.
  RecordingLogger logger_;
  FakeCurlyHost host_{&logger_};
  std::shared_ptr<Context> ctx_ = workerCtx();
};

// Tests on this fixture must hold however the answer arrives. A host may answer while Do is still
// running, which works only if the waiter is registered before the frame is sent.
class CurlyDeliveryTest : public CurlyTest,
                          public ::testing::WithParamInterface<FakeWebService::Delivery> {};

TEST_P(CurlyDeliveryTest, AnswersReachTheirWaiter) {
  web().SetDelivery(GetParam());
  // The explicit length of 5 keeps the leading NUL plus the four letters. A 404 is still an
  // answer, so the reader resolves with it and does not throw.
  FakeHTTPAnswer answer = FakeHTTPAnswer::Status(404, std::string("\0body", 5));
  answer.headers = {{"Content-Type", "a"}, {"X-Extra", "b"}};
  answer.upload_size = 77;
  web().PushHTTPAnswer(answer);
  auto const& response = await(curly().Do(get()), ctx_);
  EXPECT_EQ(response.status_code, 404u);
  EXPECT_EQ(response.body, std::string("\0body", 5));
  EXPECT_EQ(response.upload_size, 77u);
  EXPECT_THAT(response.headers.GetAll(),
              ElementsAre(Pair("content-type", "a"), Pair("x-extra", "b")));

  web().PushDNSAnswer(FakeDNSAnswer::Records({"v=one", "v=two"}));
  auto lookup = CurlyDNSTXTLookupRequest::Make(ctx_, "example.com");
  EXPECT_THAT(await(curly().Do(lookup), ctx_), ElementsAre("v=one", "v=two"));
  // An empty record list is a successful lookup and must not be turned into an error.
  web().PushDNSAnswer(FakeDNSAnswer::Records({}));
  EXPECT_THAT(await(curly().Do(CurlyDNSTXTLookupRequest::Make(ctx_, "none.example")), ctx_),
              IsEmpty());
}

TEST_P(CurlyDeliveryTest, TransportErrorsFailWithCurlError) {
  web().SetDelivery(GetParam());
  FakeHTTPAnswer refused = FakeHTTPAnswer::TransportError("connection refused");
  // Error text wins over content: a body that comes with a transport error is dropped and the
  // waiter gets the exception. The DNS half below does the same with its records.
  refused.body = "ignored";
  web().PushHTTPAnswer(refused);
  EXPECT_THAT([&] { await(curly().Do(get()), ctx_); },
              ThrowsInternalError<CurlError>(5001, 0, "curl error: connection refused"));
  FakeDNSAnswer failed = FakeDNSAnswer::Error("SERVFAIL");
  failed.txt_records = {"ignored"};
  web().PushDNSAnswer(failed);
  EXPECT_THAT([&] { await(curly().Do(CurlyDNSTXTLookupRequest::Make(ctx_, "x.example")), ctx_); },
              ThrowsInternalError<CurlError>(5001, 0, "curl error: SERVFAIL"));
}

// Two tests in two modes make four cases. kHostLoop is left out because its answers wait for
// DeliverPending, which these tests do not call, so await would run into its time limit.
INSTANTIATE_TEST_SUITE_P(Delivery, CurlyDeliveryTest,
                         ::testing::Values(FakeWebService::Delivery::kAsync,
                                           FakeWebService::Delivery::kInCall));

TEST_F(CurlyTest, HostLoopDeliveryAnswersOnlyWhenTheHostTurns) {
  web().SetDelivery(FakeWebService::Delivery::kHostLoop);
  web().PushHTTPAnswer(FakeHTTPAnswer::Status(204));
  FakeHTTPAnswer later = FakeHTTPAnswer::Status(200);
  later.delay = std::chrono::hours(1);
  web().PushHTTPAnswer(later);
  auto now = curly().Do(get());
  auto held = curly().Do(get());
  // Both frames must have reached the host before the turn, otherwise the count returned by
  // DeliverPending would depend on timing.
  ASSERT_TRUE(web().WaitForHTTPRequests(2));
  EXPECT_FALSE(now->IsResolved());
  // Only the answer that is due goes, and only on the turn.
  EXPECT_EQ(web().DeliverPending(), 1u);
  EXPECT_EQ(await(now, ctx_).status_code, 204u);
  EXPECT_FALSE(held->IsResolved());
  // A second turn finds nothing due: the 204 is gone and the other answer is still about an hour
  // away.
  EXPECT_EQ(web().DeliverPending(), 0u);
}

// An owner copies the callback, then hands an answer over after another
// thread destroyed the layer: the answer is dropped.
TEST_F(CurlyTest, AnAnswerForALayerThatIsGoneIsDropped) {
  FakeWebService web;
  RecordingLogger logger;
  // Lives outside the block so that it outlasts the layer that made it. The service and the logger
  // outlast the layer too.
  Curly::ResponseCallback callback;
  {
    Curly layer(&logger);
    callback = layer.Init(&web);
  }
  callback(FakeWebService::EncodeHTTPAnswer("jb|gone", FakeHTTPAnswer::Status(200)));
  // A live layer logs "req_id not found" for an id it does not know. An empty log shows that the
  // callback stops before it gets that far.
  EXPECT_TRUE(logger.entries().empty());
}

TEST_F(CurlyTest, HeaderNamesDifferingInCaseCollapse) {
  FakeHTTPAnswer answer;
  answer.headers = {{"ETag", "1"}, {"etag", "2"}};
  web().PushHTTPAnswer(answer);
  auto headers = await(curly().Do(get()), ctx_).headers.GetAll();
  // Only the single lower-case entry is checked. Which of the two values survives is left open, so
  // do not build on it.
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers.begin()->first, "etag");
}

TEST_F(CurlyTest, InitOnceWithAServiceAndDoOnlyAfterInit) {
  RecordingLogger logger;
  Curly unbound(&logger);
  EXPECT_THAT([&] { unbound.Do(get()); }, ThrowsInternalError<InternalError>(
                                              1, 30, "developer error: Curly is not initialized"));
  EXPECT_THAT([&] { unbound.Init(nullptr); },
              ThrowsInternalError<InternalError>(1, 30, HasSubstr("web service")));
  // The fixture's layer is already bound by the fake host, so this is its second Init.
  EXPECT_THAT([&] { curly().Init(&web()); },
              ThrowsInternalError<InternalError>(
                  1, 30, "developer error: Curly is initialized more than once"));
  // The first binding stays.
  EXPECT_EQ(await(curly().Do(get()), ctx_).status_code, 200u);
}

// The waiter is registered before the host is called, so an exception from the host has to undo
// that registration on its way out of Do. Otherwise the id would stay taken and a later
// cancellation would send a frame for it.
TEST_F(CurlyTest, HostThatThrowsLeavesNoWaiterAndTheLayerUsable) {
  web().PushHTTPAnswer(FakeHTTPAnswer::Fault(FakeAnswerFault::kThrowInCall));
  auto request = get();
  EXPECT_THROW(curly().Do(request), std::runtime_error);
  // Probes for a leftover waiter: with none registered, the answer yields exactly one "not found"
  // line.
  web().Deliver(FakeWebService::EncodeHTTPAnswer(request.ReqID(), {}));
  EXPECT_THAT(logged("req_id not found: " + request.ReqID()), ::testing::SizeIs(1));
  // No cancel callback stays behind either: cancelling sends nothing.
  ctx_->Cancel();
  EXPECT_EQ(web().CancelCount(), 0u);
  // ctx_ is cancelled by now, so the check that the layer still works needs a new context.
  auto ctx = workerCtx();
  EXPECT_EQ(await(curly().Do(CurlyHTTPRequest::Get(ctx, "https://k/", {})), ctx).status_code, 200u);
}

TEST_F(CurlyTest, DuplicateRequestIDIsRefusedAndTheFirstStillAnswered) {
  web().PushHTTPAnswer(FakeHTTPAnswer::Fault(FakeAnswerFault::kNoAnswer));
  auto request = get();
  auto first = curly().Do(request);
  EXPECT_THAT(
      [&] { curly().Do(request); },
      ThrowsInternalError<InternalError>(1, 31, "developer error: duplicate WebServiceReqID"));
  // The duplicate is refused before anything is sent, so the host has seen one frame. The refusal
  // must also leave the first waiter in place, which the 201 below shows.
  EXPECT_EQ(web().HTTPRequests().size(), 1u);
  web().Deliver(FakeWebService::EncodeHTTPAnswer(request.ReqID(), FakeHTTPAnswer::Status(201)));
  EXPECT_EQ(await(first, ctx_).status_code, 201u);
  // After the answer the same id may be used again.
  EXPECT_EQ(await(curly().Do(request), ctx_).status_code, 200u);
}

TEST_F(CurlyTest, CancellationFailsTheWaiterAndSendsOneCancelFrame) {
  web().PushHTTPAnswer(FakeHTTPAnswer::Fault(FakeAnswerFault::kNoAnswer));
  web().PushDNSAnswer(FakeDNSAnswer::Fault(FakeAnswerFault::kNoAnswer));
  auto httpCtx = workerCtx();
  auto dnsCtx = workerCtx();
  auto request = CurlyHTTPRequest::Get(httpCtx, "https://k/", {});
  auto lookup = CurlyDNSTXTLookupRequest::Make(dnsCtx, "k.example");
  auto http = curly().Do(request);
  auto dns = curly().Do(lookup);

  // Cancels from another thread, as an application might. Joining before the DNS context is
  // cancelled fixes the order of the two cancel frames that is checked below.
  std::thread([&] { httpCtx->Cancel(); }).join();
  dnsCtx->Cancel();
  // Waits under a fresh context, so the exception can only come from the failed waiter and not
  // from the wait.
  EXPECT_THAT([&] { await(http, workerCtx()); },
              ThrowsInternalError<ContextCanceledException>(3, 16, "context canceled"));
  EXPECT_THROW(await(dns, workerCtx()), ContextCanceledException);
  EXPECT_THAT(web().CanceledIDs(), ElementsAre(request.ReqID(), lookup.ReqID()));

  // Cancelling removed both waiters, so late answers are logged and dropped instead of resolving a
  // reader twice.
  web().Deliver(FakeWebService::EncodeHTTPAnswer(request.ReqID(), {}));
  web().Deliver(FakeWebService::EncodeDNSAnswer(lookup.ReqID(), {}));
  EXPECT_THAT(logged("req_id not found: " + request.ReqID()), ::testing::SizeIs(1));
  EXPECT_THAT(logged("req_id not found: " + lookup.ReqID()), ::testing::SizeIs(1));
}

TEST_F(CurlyTest, ContextCancelledBeforeDoSendsNoCancelFrame) {
  web().PushHTTPAnswer(FakeHTTPAnswer::Fault(FakeAnswerFault::kNoAnswer));
  ctx_->Cancel();
  auto request = get();
  auto reader = curly().Do(request);
  // This throws because the waiting context is cancelled, not because the reader failed; the
  // reader resolves only with the answer delivered below.
  EXPECT_THROW(await(reader, ctx_), ContextCanceledException);
  EXPECT_EQ(web().CancelCount(), 0u);
  // The waiter stays until the host answers.
  web().Deliver(FakeWebService::EncodeHTTPAnswer(request.ReqID(), {}));
  EXPECT_TRUE(reader->IsResolved());
  EXPECT_THAT(logged("req_id not found"), IsEmpty());
}

TEST_F(CurlyTest, CancellingAfterTheAnswerSendsNothing) {
  auto reader = curly().Do(get());
  EXPECT_EQ(await(reader, ctx_).status_code, 200u);
  ctx_->Cancel();
  EXPECT_EQ(web().CancelCount(), 0u);
  // Not even the log shows a cancel handler running: the answer has to detach the callback from
  // the context along with removing the waiter.
  EXPECT_THAT(logged("onCtxCancel"), IsEmpty());
}

TEST_F(CurlyTest, BadAnswersChangeNoWaiter) {
  web().PushHTTPAnswer(FakeHTTPAnswer::Fault(FakeAnswerFault::kNoAnswer));
  auto request = get();
  auto reader = curly().Do(request);
  std::string good = FakeWebService::EncodeHTTPAnswer(request.ReqID(), {});
  // Four ways to be unreadable: no base64 at all, a line break inside good text, a character of
  // the url-safe alphabet, and valid base64 around a broken message. In the last, 0x12 opens field
  // 2 as length-delimited and 0x7f promises 127 bytes, but none follow.
  for (std::string bad : {std::string("not base64!"), good.substr(0, 8) + "\n" + good.substr(8),
                          "-" + good.substr(1), base64::encode_standard("\x12\x7f")}) {
    curly().onWebServiceResponse(bad);
  }
  EXPECT_THAT(logged("parsing WebServiceResponse error:"), ::testing::SizeIs(4));

  // This one parses well but names an id without a waiter, so it is logged under a different text
  // than the four above.
  web().Deliver(FakeWebService::EncodeHTTPAnswer("jb|nobody", {}));
  EXPECT_THAT(logged("req_id not found: jb|nobody"), ::testing::SizeIs(1));
  web().Deliver("");
  EXPECT_THAT(logged("WebServiceResponse(not found): 0"), ::testing::SizeIs(1));
  EXPECT_FALSE(reader->IsResolved());

  web().Deliver(good);
  EXPECT_EQ(await(reader, ctx_).status_code, 200u);
}

TEST_F(CurlyTest, ScriptedFaultsOfTheFakeHost) {
  // Scripted answers are used up in the order they are queued, one per Do, so this order must
  // match the three calls below.
  web().PushHTTPAnswer(FakeHTTPAnswer::Fault(FakeAnswerFault::kMalformed));
  web().PushHTTPAnswer(FakeHTTPAnswer::Fault(FakeAnswerFault::kUnknownID));
  FakeHTTPAnswer twice = FakeHTTPAnswer::Status(202);
  twice.fault = FakeAnswerFault::kDuplicate;
  twice.delay = std::chrono::milliseconds(20);
  web().PushHTTPAnswer(twice);
  auto malformed = curly().Do(get());
  auto unknown = curly().Do(get());
  auto duplicate = curly().Do(get());
  EXPECT_EQ(await(duplicate, ctx_).status_code, 202u);
  // The await above returns on the first copy of the duplicate. Without this wait the log could be
  // read before the second copy has arrived.
  web().WaitUntilDelivered();
  EXPECT_FALSE(malformed->IsResolved());
  EXPECT_FALSE(unknown->IsResolved());
  EXPECT_THAT(logged("parsing WebServiceResponse error:"), ::testing::SizeIs(1));
  // One line comes from the unknown id, the other from the second copy of the duplicate, whose
  // waiter went with the first.
  EXPECT_THAT(logged("req_id not found: "), ::testing::SizeIs(2));
}

TEST_F(CurlyTest, FrameWithBothAnswersResolvesOnlyHTTP) {
  web().PushHTTPAnswer(FakeHTTPAnswer::Fault(FakeAnswerFault::kNoAnswer));
  web().PushDNSAnswer(FakeDNSAnswer::Fault(FakeAnswerFault::kNoAnswer));
  auto request = get();
  auto lookup = CurlyDNSTXTLookupRequest::Make(ctx_, "k.example");
  auto http = curly().Do(request);
  auto dns = curly().Do(lookup);
  // Built by hand to put both kinds of answer into one frame. The HTTP part is taken and the DNS
  // part is ignored, although its id has a waiter.
  jexobase_web_service::Response frame;
  frame.mutable_http_response()->set_req_id(request.ReqID());
  frame.mutable_dns_txt_lookup_response()->set_req_id(lookup.ReqID());
  web().Deliver(encodeWebServiceFrame(frame));
  EXPECT_TRUE(http->IsResolved());
  EXPECT_FALSE(dns->IsResolved());
}

TEST_F(CurlyTest, LogLinesNameIdsAndSizesNeverQueriesOrBodies) {
  FakeHTTPAnswer answer = FakeHTTPAnswer::Status(200, "response-secret");
  web().PushHTTPAnswer(answer);
  auto request = CurlyHTTPRequest::Post(ctx_, "https://keys.example/v1/op?token=query-secret", {},
                                        "body-secret");
  await(curly().Do(request), ctx_);
  // The log is read right after await returns, so the layer has to write its response line before
  // it wakes the waiter.
  EXPECT_THAT(logged("WebServiceRequest(" + request.ReqID() + "): "), ::testing::SizeIs(1));
  EXPECT_THAT(logged("WebServiceResponse(" + request.ReqID() + "): "), ::testing::SizeIs(1));
  // The query, the request body and the response body each contain this word, so one search covers
  // all three.
  EXPECT_THAT(logged("secret"), IsEmpty());
}

TEST_F(CurlyTest, CloseFailsWaitersAndLaterRequestsWithoutAFrame) {
  web().PushHTTPAnswer(FakeHTTPAnswer::Fault(FakeAnswerFault::kNoAnswer));
  web().PushDNSAnswer(FakeDNSAnswer::Fault(FakeAnswerFault::kNoAnswer));
  auto request = get();
  auto http = curly().Do(request);
  auto dns = curly().Do(CurlyDNSTXTLookupRequest::Make(ctx_, "k.example"));
  // The thread may start waiting before or after Close runs; it has to end with the same exception
  // either way.
  std::thread waiter([&] { EXPECT_THROW(await(http, workerCtx()), ContextCanceledException); });
  curly().Close();
  waiter.join();
  EXPECT_THROW(await(dns, workerCtx()), ContextCanceledException);

  // After Close, Do throws at once instead of returning a failed reader. The counts below stay at
  // 1, so no frame was sent for these two calls.
  EXPECT_THROW(curly().Do(get()), ContextCanceledException);
  EXPECT_THROW(curly().Do(CurlyDNSTXTLookupRequest::Make(ctx_, "k.example")),
               ContextCanceledException);
  EXPECT_EQ(web().HTTPRequests().size(), 1u);
  EXPECT_EQ(web().DNSRequests().size(), 1u);
  // Nothing is cancelled at the host, and a late answer finds no waiter.
  ctx_->Cancel();
  EXPECT_EQ(web().CancelCount(), 0u);
  web().Deliver(FakeWebService::EncodeHTTPAnswer(request.ReqID(), {}));
  EXPECT_THAT(logged("req_id not found: " + request.ReqID()), ::testing::SizeIs(1));
}

TEST(CurlyLifetime, DestroyingWithWaitersFailsThemAndDetachesCallbacks) {
  auto httpCtx = workerCtx();
  auto dnsCtx = workerCtx();
  // The readers are declared outside the host and stay usable after it is gone, so a caller can
  // still collect the failure.
  std::shared_ptr<AsyncValueReader<CurlyResponse>> http;
  std::shared_ptr<AsyncValueReader<std::vector<std::string>>> dns;
  std::unique_ptr<testing::FakeCurlyHost> host = std::make_unique<testing::FakeCurlyHost>();
  host->web().PushHTTPAnswer(FakeHTTPAnswer::Fault(FakeAnswerFault::kNoAnswer));
  host->web().PushDNSAnswer(FakeDNSAnswer::Fault(FakeAnswerFault::kNoAnswer));
  http = host->curly().Do(CurlyHTTPRequest::Get(httpCtx, "https://k/", {}));
  dns = host->curly().Do(CurlyDNSTXTLookupRequest::Make(dnsCtx, "k.example"));
  std::thread waiter([&] { EXPECT_THROW(await(http, workerCtx()), ContextCanceledException); });
  host.reset();
  waiter.join();
  EXPECT_THROW(await(dns, workerCtx()), ContextCanceledException);
  // The layer is gone: cancelling must not reach it.
  httpCtx->Cancel();
  dnsCtx->Cancel();
}

// Has no expectation of its own: it passes when no round crashes, hangs or trips a sanitizer.
// Fifty rounds with four contexts each vary how far the cancelling has got when the layer is
// destroyed.
TEST(CurlyLifetime, DestructionRacingCancellationEndsCleanly) {
  for (int round = 0; round < 50; ++round) {
    auto host = std::make_unique<testing::FakeCurlyHost>();
    std::vector<std::shared_ptr<Context>> contexts;
    for (int i = 0; i < 4; ++i) {
      contexts.push_back(workerCtx());
      host->web().PushHTTPAnswer(FakeHTTPAnswer::Fault(FakeAnswerFault::kNoAnswer));
      // The returned reader is dropped on purpose; the registered waiter does not need the caller
      // to hold it.
      host->curly().Do(CurlyHTTPRequest::Get(contexts.back(), "https://k/", {}));
    }
    std::thread canceller([&] {
      for (auto& ctx : contexts) ctx->Cancel();
    });
    host.reset();
    canceller.join();
  }
}

TEST(CurlyThreads, ManyWorkersGetTheirOwnAnswers) {
  constexpr int kThreads = 8;
  constexpr int kRequests = 40;
  testing::FakeCurlyHost host;
  // Echoes the URL as the body, so an answer given to the wrong waiter shows up as a mismatch.
  host.web().SetHTTPHandler([](CurlyHTTPRequest const& request) {
    FakeHTTPAnswer answer = FakeHTTPAnswer::Status(200, request.URL());
    answer.delay = std::chrono::milliseconds(request.URL().size() % 3);
    return answer;
  });
  std::atomic<int> mismatches{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      auto ctx = workerCtx();
      for (int i = 0; i < kRequests; ++i) {
        std::string url = "https://k/" + std::to_string(t) + "/" + std::to_string(i);
        // Every fourth request is cancelled instead of answered.
        if (i % 4 == 3) {
          // A context of its own, so that cancelling ends this request alone and ctx stays usable
          // for the rest of the loop. With i from 0 to 39 this branch runs 10 times per thread,
          // which leaves 30 answers to compare.
          auto own = workerCtx();
          auto reader = host.curly().Do(CurlyHTTPRequest::Get(own, std::string(url), {}));
          own->Cancel();
          // The answer may overtake the cancellation, so a value and the exception are both
          // accepted.
          try {
            await(reader, ctx);
          } catch (ContextCanceledException const&) {
          }
          continue;
        }
        if (await(host.curly().Do(CurlyHTTPRequest::Get(ctx, std::string(url), {})), ctx).body !=
            url) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace jexobase
