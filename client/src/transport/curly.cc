#include "transport/curly.h"

#include <exception>
#include <utility>

#include "core/async_value_timeout_error.h"
#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/frame_object_check.h"
#include "core/internal_error.h"
#include "transport/curl_error.h"
#include "transport/web_service_frame.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

namespace {

constexpr auto kDeveloperError = static_cast<InternalErrorExtendedCode>(30);
constexpr auto kDuplicateRequestID = static_cast<InternalErrorExtendedCode>(31);

}  // namespace

Curly::Curly(ILogger* logger)
    : LabelingLogger(logger, "Curly"),
      clock_(g_systemClock),
      lifeline_(std::make_shared<Lifeline>(*this)) {}

Curly::~Curly() {
  // Cut every cancel callback off from this object, and let those already
  // inside it finish, before the waiters go.
  lifeline_->gate.Close();
  Close();
}

void Curly::Close() {
  WaiterMap<CurlyResponse> http;
  WaiterMap<std::vector<std::string>> dns;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    http.swap(httpWaiters_);
    dns.swap(dnsWaiters_);
  }
  auto fail = [](auto& waiters) {
    for (auto& [req_id, waiter] : waiters) {
      waiter.ctx->RemoveCancelCallback(curlyCtxCbKey(req_id));
      waiter.writer->SetException(std::make_exception_ptr(ContextCanceledException()));
    }
  };
  fail(http);
  fail(dns);
  std::lock_guard<std::mutex> lock(mutex_);
  failedHttpWaiters_.merge(http);
  failedDnsWaiters_.merge(dns);
}

Curly::ResponseCallback Curly::Init(IWebService* service, std::shared_ptr<HostGate> host_calls,
                                    std::shared_ptr<const MailAppSlots> mail_slots) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (initialized_) {
    throw InternalError(1, "developer error: Curly is initialized more than once", kDeveloperError);
  }
  if (service == nullptr) {
    throw InternalError(1, "developer error: Curly needs a web service", kDeveloperError);
  }
  webService_ = service;
  host_calls_ = std::move(host_calls);
  mail_slots_ = std::move(mail_slots);
  initialized_ = true;
  return [lifeline = lifeline_](std::string const& text) {
    throughLifeline(*lifeline, [&text](Curly& curly) { curly.onWebServiceResponse(text); });
  };
}

std::string Curly::curlyCtxCbKey(std::string const& req_id) { return "curly:" + req_id; }

std::shared_ptr<AsyncValueReader<CurlyResponse>> Curly::Do(CurlyHTTPRequest const& request) {
  // The frame's text holds the request's URL and body, encoded.
  std::string frame = request.SerializeToWebServiceRequest();
  const jexobox::util::StringWiper wipe_frame{&frame};
  return doImpl(request.GetCtx(), request.ReqID(), frame, &Curly::httpWaiters_);
}

std::shared_ptr<AsyncValueReader<std::vector<std::string>>> Curly::Do(
    CurlyDNSTXTLookupRequest const& request) {
  return doImpl(request.GetCtx(), request.ReqID(), request.SerializeToWebServiceRequest(),
                &Curly::dnsWaiters_);
}

template <typename T>
std::shared_ptr<AsyncValueReader<T>> Curly::doImpl(std::shared_ptr<Context> const& ctx,
                                                   std::string const& req_id,
                                                   std::string const& frame,
                                                   WaiterMap<T> Curly::*waiters) {
  if (!ctx) {
    throw InternalError(1, "developer error: Curly request without a Context", kDeveloperError);
  }
  auto value = std::make_shared<AsyncValue<T>>(clock_, true);
  const std::optional<SlotHolding> holder =
      mail_slots_ ? mail_slots_->HolderOfCallFor(ctx->GetSrcApp()) : std::nullopt;
  IWebService* service = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
      throw InternalError(1, "developer error: Curly is not initialized", kDeveloperError);
    }
    if (closed_) throw ContextCanceledException();
    // Registered before the frame leaves, so that an answer given from
    // inside WebServiceRequest, or from another thread before it returns,
    // finds its waiter. A duplicate id is refused before anything is sent.
    if (!(this->*waiters).try_emplace(req_id, Waiter<T>{value, ctx, holder}).second) {
      throw InternalError(1, "developer error: duplicate WebServiceReqID", kDuplicateRequestID);
    }
    service = webService_;
  }
  log("doImpl", __LINE__, "WebServiceRequest(" + req_id + "): " + std::to_string(frame.size()),
      LogLevel_Debug);
  try {
    send(*ctx, service, frame, holder);
  } catch (...) {
    takeWaiter(waiters, req_id);
    throw;
  }
  // Added after the call so that a cancel frame never precedes its request.
  // An answer that came meanwhile found no callback to remove: remove it here.
  addCancelCallback(ctx, req_id);
  if (!isWaiting(waiters, req_id)) {
    ctx->RemoveCancelCallback(curlyCtxCbKey(req_id));
  }
  return value;
}

template <typename T>
std::optional<Curly::Waiter<T>> Curly::takeWaiter(WaiterMap<T> Curly::*waiters,
                                                  std::string const& req_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = (this->*waiters).find(req_id);
  if (it == (this->*waiters).end()) {
    return std::nullopt;
  }
  auto waiter = std::move(it->second);
  (this->*waiters).erase(it);
  return waiter;
}

template <typename T>
bool Curly::isWaiting(WaiterMap<T> Curly::*waiters, std::string const& req_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return (this->*waiters).contains(req_id);
}

void Curly::addCancelCallback(std::shared_ptr<Context> const& ctx, std::string const& req_id) {
  ctx->AddCancelCallback(curlyCtxCbKey(req_id), [lifeline = lifeline_, req_id] {
    throughLifeline(*lifeline, [&req_id](Curly& curly) { curly.onCtxCancel(req_id); });
  });
}

void Curly::throughLifeline(Lifeline& lifeline, std::function<void(Curly&)> const& fn) {
  const CallGate::Pass pass = lifeline.gate.Enter();
  if (pass) fn(lifeline.curly);
}

void Curly::onWebServiceResponse(std::string const& text) {
  jexobase_web_service::Response response;
  try {
    response = decodeWebServiceResponse(text);
    std::string const& req_id = response.has_http_response() ? response.http_response().req_id()
                                : response.has_dns_txt_lookup_response()
                                    ? response.dns_txt_lookup_response().req_id()
                                    : "not found";
    log("onWebServiceResponse", __LINE__,
        "WebServiceResponse(" + req_id + "): " + std::to_string(text.size()), LogLevel_Debug);
  } catch (std::exception const& e) {
    log("onWebServiceResponse", __LINE__,
        std::string("parsing WebServiceResponse error:") + e.what() +
            "; WebServiceResponse: " + std::to_string(text.size()),
        LogLevel_Error);
    return;
  }
  if (response.has_http_response()) {
    const jexobox::util::StringWiper wiper{response.mutable_http_response()->mutable_body()};
    onHTTPResponse(response.http_response());
  } else if (response.has_dns_txt_lookup_response()) {
    onDNSTXTLookupResponse(response.dns_txt_lookup_response());
  }
}

void Curly::onHTTPResponse(jexobase_web_service::HTTPResponse const& response) {
  auto waiter = takeWaiter(&Curly::httpWaiters_, response.req_id());
  if (!waiter) {
    log("onHTTPResponse", __LINE__, "req_id not found: " + response.req_id(), LogLevel_Debug);
    return;
  }
  waiter->ctx->RemoveCancelCallback(curlyCtxCbKey(response.req_id()));
  if (!response.error().empty()) {
    waiter->writer->SetException(std::make_exception_ptr(CurlError(response.error())));
    return;
  }
  CurlyResponse value;
  value.status_code = response.status_code();
  for (auto const& [name, header] : response.headers()) {
    value.headers.Set(name, header);
  }
  value.body = response.body();
  value.upload_size = response.upload_size();
  waiter->writer->SetValue(value);
}

void Curly::onDNSTXTLookupResponse(jexobase_web_service::DNSTXTLookupResponse const& response) {
  auto waiter = takeWaiter(&Curly::dnsWaiters_, response.req_id());
  if (!waiter) {
    log("onDNSTXTLookupResponse", __LINE__, "req_id not found: " + response.req_id(),
        LogLevel_Error);
    return;
  }
  waiter->ctx->RemoveCancelCallback(curlyCtxCbKey(response.req_id()));
  if (!response.error().empty()) {
    waiter->writer->SetException(std::make_exception_ptr(CurlError(response.error())));
    return;
  }
  waiter->writer->SetValue({response.txt_records().begin(), response.txt_records().end()});
}

void Curly::onCtxCancel(std::string const& req_id) {
  if (!dropWaiting(req_id, std::make_exception_ptr(ContextCanceledException()))) {
    log("onCtxCancel", __LINE__, "req_id not found: " + req_id, LogLevel_Error);
  }
}

void Curly::GiveBack(std::string const& req_id) {
  if (const std::shared_ptr<Context> ctx =
          dropWaiting(req_id, std::make_exception_ptr(AsyncValueTimeoutError()))) {
    ctx->RemoveCancelCallback(curlyCtxCbKey(req_id));
    log("GiveBack", __LINE__, "WebServiceRequest(" + req_id + ") timed out unanswered",
        LogLevel_Error);
  }
}

std::shared_ptr<Context> Curly::dropWaiting(std::string const& req_id,
                                            std::exception_ptr const& failure) {
  std::shared_ptr<Context> ctx;
  std::optional<SlotHolding> holder;
  if (auto http = takeWaiter(&Curly::httpWaiters_, req_id)) {
    http->writer->SetException(failure);
    ctx = std::move(http->ctx);
    holder = http->holder;
  } else if (auto dns = takeWaiter(&Curly::dnsWaiters_, req_id)) {
    dns->writer->SetException(failure);
    ctx = std::move(dns->ctx);
    holder = dns->holder;
  } else {
    return nullptr;
  }
  jexobase_web_service::Request frame;
  frame.mutable_cancel_request()->set_req_id(req_id);
  send(*ctx, webService_, encodeWebServiceFrame(frame), holder);
  return ctx;
}

void Curly::send(Context const& ctx, IWebService* service, std::string const& frame,
                 std::optional<SlotHolding> holder) const {
  // Taken first: the owner's pass is the one of the call.
  const std::optional<HostGate::Pass> holder_pass =
      mail_slots_ ? mail_slots_->EnterHolderOf(ctx.GetSrcApp(), holder) : std::nullopt;
  const auto hand_over = [&ctx, service, &frame] {
    CheckFramePassesItsObject(ctx, "WebServiceRequest");
    service->WebServiceRequest(frame);
  };
  if (!host_calls_) {
    hand_over();
    return;
  }
  CallHost(*host_calls_, hand_over);
}

void Curly::log(std::string const& func, int line, std::string const& msg, LogLevel level) const {
  Log(Context::NewAnyThreadContext(Context::NONE), nullptr, func, line, msg, level);
}

}  // namespace jexobase
