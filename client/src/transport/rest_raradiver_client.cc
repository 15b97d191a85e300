#include "transport/rest_raradiver_client.h"

#include <utility>

#include "core/base64.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/exception_info.h"
#include "core/exception_to_error_desc.h"
#include "core/http_response_exception.h"
#include "core/internal_error.h"
#include "core/outside_wait.h"
#include "core/pause_unless_canceled.h"
#include "core/proto_serialize.h"
#include "core/protocol_constants.h"
#include "core/sigchain_server_error.h"
#include "instrumenters/performance_instrumenter.h"
#include "runtime/global_context.h"
#include "transport/curl_error.h"
#include "transport/device_auth_token.h"
#include "transport/parse_code_and_message.h"
#include "util/retry_time.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

namespace {

using EndpointBase = RESTRaradiverClient::EndpointBase;
using EndpointVersion = RESTRaradiverClient::EndpointVersion;

struct VersionNames {
  const char* text;
  int major;
};

VersionNames versionNames(EndpointVersion version) {
  switch (version) {
    case EndpointVersion::V1_0:
      return {"1.0", 1};
    case EndpointVersion::V1_2:
      return {"1.2", 0};
    case EndpointVersion::V2_0:
      return {"2.0", 2};
    case EndpointVersion::V3_0:
      return {"3.0", 3};
  }
  return {"", 0};
}

bool takesDeviceAuth(EndpointBase base, EndpointVersion version) {
  if (base == EndpointBase::Keyserver) return version != EndpointVersion::V1_0;
  return version == EndpointVersion::V1_0;
}

bool isSuccess(uint64_t status) { return status >= 200 && status <= 299; }

// The typed error that a mapped API code stands for, when it stands for one.
void throwMappedError(RaradiverErrorCode api_code, const std::string& message) {
  const ErrorDesc desc = APICodeToErrorDesc(api_code, message);
  const std::shared_ptr<ExceptionInfo> info = desc.get_exception_info();
  if (!info) return;
  if (info->get_exception_type() == EXCEPTION_TYPE_HTTP_RESPONSE) {
    const auto& http = static_cast<const HTTPResponseExceptionInfo&>(*info);
    throw HTTPResponseException(desc.get_error_code(), http.get_http_status(), http.get_api_code(),
                                http.get_body());
  }
  if (info->get_exception_type() == EXCEPTION_TYPE_SIGCHAIN_SERVER) {
    const auto& sigchain = static_cast<const SigchainServerErrorInfo&>(*info);
    throw SigchainServerError(sigchain.get_api_code(), desc.get_error_msg());
  }
}

}  // namespace

RESTRaradiverClient::RESTRaradiverClient(GlobalContext* gctx, const std::string& address,
                                         const std::string& access_token, ICurly& curly,
                                         KeyServerDomains domains)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "RESTRaradiverClient"),
      address_(address, std::move(domains)),
      access_token_(access_token),
      version_(g_semversion),
      curly_(curly) {}

void RESTRaradiverClient::EndCallsAtRefusal() { refusal_ends_call_ = true; }
void RESTRaradiverClient::UpdateAccessToken(const std::string& token) { access_token_ = token; }
void RESTRaradiverClient::UpdateAddress(const std::string& address) { address_ = address; }
std::string RESTRaradiverClient::GetAccessToken() const { return access_token_; }
int32_t RESTRaradiverClient::GetCloudID() const { return address_.GetCloudID(); }
std::string RESTRaradiverClient::GetAddress() const { return address_; }
bool RESTRaradiverClient::IsDev() const { return address_.IsDev(); }

std::string RESTRaradiverClient::normalizeEndpoint(const std::shared_ptr<Context>& ctx,
                                                   EndpointBase base, EndpointVersion version,
                                                   const std::string& path, const std::string& arg,
                                                   bool retry) const {
  const VersionNames names = versionNames(version);
  std::string endpoint;
  switch (base) {
    case EndpointBase::Keyserver:
      endpoint += std::string("/keyserver/") + names.text;
      break;
    case EndpointBase::Testsrv:
      if (version == EndpointVersion::V1_2) {
        throw ClientException(1, "Invalid endpoint version 1.2 for testsrv request", EXT_CODE_NONE);
      }
      endpoint += "/v" + std::to_string(names.major);
      break;
    case EndpointBase::TransparencyTree:
      endpoint += std::string("/jtt/") + names.text;
      break;
  }
  const std::string trace = ctx->LogTrace();
  // Room for all of it up front: the query holds the access token, and a
  // buffer given up while growing would keep a copy of it.
  endpoint.reserve(endpoint.size() + 1 + path.size() + 5 + arg.size() + 14 + trace.size() + 8);
  endpoint.append("/").append(path);
  char separator = '?';
  if (!arg.empty()) {
    endpoint.append("?arg=").append(arg);
    separator = '&';
  }
  endpoint.append(1, separator).append("client_trace=").append(trace);
  if (retry) endpoint.append("&retry=1");
  return endpoint;
}

CurlyHTTPRequest RESTRaradiverClient::makeCurlyRequest(
    const std::shared_ptr<Context>& ctx, HTTPMethod method, const std::string& address,
    EndpointBase base, EndpointVersion version, const std::string& path,
    const google::protobuf::MessageLite& request, bool retry) const {
  // The serialised request, its query and the endpoint hold the access token.
  std::string serialized = protoSerializeToString(request);
  const jexobox::util::StringWiper serialized_wiper{&serialized};
  std::string arg = base64::encode_url(serialized);
  const jexobox::util::StringWiper arg_wiper{&arg};
  // Both sides of the choice are strings held here: a literal on one side
  // would make the choice a copy of the query.
  const std::string no_query;
  std::string endpoint = normalizeEndpoint(ctx, base, version, path,
                                           method == HTTPMethod::GET ? arg : no_query, retry);
  const jexobox::util::StringWiper endpoint_wiper{&endpoint};
  HTTPHeaders headers;
  if (takesDeviceAuth(base, version)) {
    const std::string token = device_auth_token(ctx, method, endpoint, headers, request);
    if (!token.empty()) headers.Set(XJexobaseAuth, token);
  }
  std::string url = address + endpoint;
  if (method == HTTPMethod::POST) {
    return CurlyHTTPRequest::Post(ctx, std::move(url), headers, "arg=" + arg);
  }
  return CurlyHTTPRequest::Get(ctx, std::move(url), headers);
}

std::string RESTRaradiverClient::device_auth_token(
    const std::shared_ptr<Context>& ctx, HTTPMethod method, const std::string& path,
    const HTTPHeaders& headers, const google::protobuf::MessageLite& request) const {
  if (method != HTTPMethod::GET && method != HTTPMethod::POST) {
    throw InternalError(1, "developer error: unknown http method", EXT_CODE_NONE);
  }
  // The serialised request holds the access token; only its hash is signed.
  std::optional<std::string> serialized = protoSerializeToString(request);
  const jexobox::util::StringWiper serialized_wiper{&*serialized};
  const std::optional<std::string> none;
  const std::optional<std::string> token = deviceAuthToken(
      *this, "device_auth_token", GCtx(), ctx, method == HTTPMethod::GET ? "GET" : "POST", path,
      headers, serialized->empty() ? none : serialized);
  return token.value_or(std::string());
}

bool RESTRaradiverClient::retryStep(const std::shared_ptr<Context>& ctx, CurlyHTTPRequest& request,
                                    int attempt, std::chrono::milliseconds& wait,
                                    const std::string& error) const {
  if (attempt >= attempt_count_ - 1) {
    Log(ctx, nullptr, "doCurl", __LINE__,
        "failed despite " + std::to_string(attempt_count_) + " retries: for " + request.ReqID() +
            " err:" + error,
        LogLevel_Error);
    return true;
  }
  const std::string old_id = request.ReqID();
  request.ResetRequestID();
  Log(ctx, nullptr, "doCurl", __LINE__,
      "retrying (" + std::to_string(attempt + 1) + "/" + std::to_string(attempt_count_) +
          ") after " + std::to_string(wait.count()) + "ms wait. err:" + error +
          " ReqID update: " + old_id + "->" + request.ReqID(),
      LogLevel_Info);
  PauseUnlessCanceled(ctx, *GetClock(), wait);
  wait *= 2;
  return false;
}

void RESTRaradiverClient::recordExchange(const std::shared_ptr<Context>& ctx,
                                         const std::string& path, uint64_t upload_size,
                                         uint64_t download_size, int64_t elapsed_ms) const {
  const std::shared_ptr<PerformanceInstrumenter> instrumenter = GetPerfInstrumenter();
  NetInstrumenter* const net = instrumenter->GetNetInstrumenter();
  if (upload_size != 0) {
    Log(ctx, nullptr, "doCurl", __LINE__, net->AddEvent(path, upload_size, true, elapsed_ms),
        LogLevel_Debug);
  }
  if (download_size != 0) {
    Log(ctx, nullptr, "doCurl", __LINE__, net->AddEvent(path, download_size, false, elapsed_ms),
        LogLevel_Debug);
  }
}

std::string RESTRaradiverClient::doCurl(const std::shared_ptr<Context>& ctx, HTTPMethod method,
                                        const std::string& address, EndpointBase base,
                                        EndpointVersion version, const std::string& path,
                                        const google::protobuf::MessageLite& request) const {
  CurlyHTTPRequest curly_request =
      makeCurlyRequest(ctx, method, address, base, version, path, request, false);
  std::chrono::milliseconds wait = retryTimeOrZeroDuringTests(std::chrono::milliseconds(100));
  // Every wait for this exchange, the pauses between attempts too, is a
  // wait at this server.
  const OutsideWaitOrigin at(address);

  for (int attempt = 0; attempt < attempt_count_; ++attempt) {
    // Repeated attempts are framed once more, so that the server sees
    // "&retry=1" and a token over that endpoint.
    if (attempt == 1) {
      curly_request = makeCurlyRequest(ctx, method, address, base, version, path, request, true);
    }
    Log(ctx, nullptr, "doCurl", __LINE__,
        curly_request.ReqID() + " hitting: " + curly_request.Desc(), LogLevel_Info);

    const auto start = std::chrono::steady_clock::now();
    CurlyResponse response;
    try {
      response = curly_.Exchange(curly_request);
    } catch (const CurlError& error) {
      if (ctx->IsCanceled()) throw;
      if (retryStep(ctx, curly_request, attempt, wait, error.get_error_msg())) throw;
      continue;
    }
    const int64_t elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
    recordExchange(ctx, path, response.upload_size, response.body.size(), elapsed_ms);

    const std::string id = curly_request.ReqID();
    Log(ctx, nullptr, "doCurl", __LINE__, id + " complete: " + curly_request.Desc(), LogLevel_Info);
    const std::string status = std::to_string(response.status_code);
    if (isSuccess(response.status_code)) {
      Log(ctx, nullptr, "doCurl", __LINE__, id + " status_code=" + status + "; returning...",
          LogLevel_Info);
      // Moved, so that the answer's one copy is the caller's to wipe.
      return std::move(response.body);
    }

    const auto [api_code, message] = parseCodeAndMessage(response.body);
    Log(ctx, nullptr, "doCurl", __LINE__,
        id + " status_code=" + status + "; code=" + std::to_string(api_code) + "; msg: " + message,
        LogLevel_Info);
    // Only error statuses carry the server's verdict; an informational or
    // redirect answer is retried like any unexplained failure.
    if (response.status_code > 399) {
      throwMappedError(api_code, message);
      if (response.status_code == 404) {
        Log(ctx, nullptr, "doCurl", __LINE__, "404 to '" + path + "', not retrying",
            LogLevel_Error);
        throw HTTPResponseException(5001, 404, api_code, response.body);
      }
      if (refusal_ends_call_ && (response.status_code == 401 || response.status_code == 403)) {
        Log(ctx, nullptr, "doCurl", __LINE__,
            status + " to '" + path + "', the token is refused, not retrying", LogLevel_Error);
        throw HTTPResponseException(static_cast<int>(response.status_code), api_code,
                                    response.body);
      }
    }
    if (retryStep(ctx, curly_request, attempt, wait,
                  "http bad response code: " + status + " | " + response.body)) {
      throw HTTPResponseException(static_cast<int>(response.status_code), api_code, response.body);
    }
  }
  throw ClientException(2, "doCurl: RESTRaradiverClient::doCurl escaped loop", EXT_CODE_NONE);
}

}  // namespace jexobase
