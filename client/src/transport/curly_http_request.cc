#include "transport/curly_http_request.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "transport/request_id.h"
#include "transport/web_service_frame.h"
#include "util/ascii.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

namespace {

using HeaderMap = google::protobuf::Map<std::string, std::string>;

void putHeaders(HTTPHeaders const& headers, HeaderMap* into) {
  for (auto const& [name, value] : headers.GetAll()) {
    (*into)[name] = value;
  }
}

void wipeHeaders(HeaderMap* headers) {
  for (auto& entry : *headers) jexobox::util::WipeString(&entry.second);
}

// Through Set, so that names read from a frame come out lower-cased.
HTTPHeaders readHeaders(HeaderMap const& from) {
  HTTPHeaders headers;
  for (auto const& [name, value] : from) {
    headers.Set(name, value);
  }
  return headers;
}

jexobase_web_service::Request makeFrame(std::string&& url, HTTPHeaders const& headers,
                                        char const* method) {
  jexobase_web_service::Request frame;
  auto* http = frame.mutable_http_request();
  http->set_req_id(makeRequestID());
  http->set_method(method);
  http->set_url(std::move(url));
  putHeaders(headers, http->mutable_request_headers());
  return frame;
}

}  // namespace

CurlyHTTPRequest::CurlyHTTPRequest(std::shared_ptr<Context> ctx,
                                   jexobase_web_service::Request frame)
    : ctx_(std::move(ctx)), frame_(std::move(frame)) {}

CurlyHTTPRequest::~CurlyHTTPRequest() {
  auto* http = frame_.mutable_http_request();
  // A key-server request carries the access token, and a posted
  // key-wrapping key, base64url-encoded in its query or its body.
  jexobox::util::WipeString(http->mutable_url());
  jexobox::util::WipeString(http->mutable_payload());
  wipeHeaders(http->mutable_request_headers());
  wipeHeaders(http->mutable_additional_proxy_tunnel_headers());
}

CurlyHTTPRequest CurlyHTTPRequest::Get(std::shared_ptr<Context> ctx, std::string&& url,
                                       HTTPHeaders const& headers) {
  return {std::move(ctx), makeFrame(std::move(url), headers, "GET")};
}

CurlyHTTPRequest CurlyHTTPRequest::Post(std::shared_ptr<Context> ctx, std::string&& url,
                                        HTTPHeaders const& headers, std::string&& payload) {
  auto frame = makeFrame(std::move(url), headers, "POST");
  frame.mutable_http_request()->set_payload(std::move(payload));
  return {std::move(ctx), std::move(frame)};
}

CurlyHTTPRequest CurlyHTTPRequest::ParseFromWebServiceRequest(std::string const& text) {
  return {NewDecodedRequestContext(), decodeWebServiceRequest(text)};
}

void CurlyHTTPRequest::SetPrivacyMode(std::string const& tunnel,
                                      HTTPHeaders const& tunnel_headers) {
  auto* http = frame_.mutable_http_request();
  http->set_privacy_mode(true);
  http->set_additional_proxy_tunnel(tunnel);
  putHeaders(tunnel_headers, http->mutable_additional_proxy_tunnel_headers());
}

void CurlyHTTPRequest::ResetRequestID() {
  frame_.mutable_http_request()->set_req_id(makeRequestID());
}

std::string CurlyHTTPRequest::ReqID() const { return frame_.http_request().req_id(); }

std::string CurlyHTTPRequest::URL() const { return frame_.http_request().url(); }

HTTPMethod CurlyHTTPRequest::Method() const {
  return ascii::to_lower(frame_.http_request().method()) == "get" ? HTTPMethod::GET
                                                                  : HTTPMethod::POST;
}

HTTPHeaders CurlyHTTPRequest::RequestHeaders() const {
  return readHeaders(frame_.http_request().request_headers());
}

bool CurlyHTTPRequest::PrivacyMode() const { return frame_.http_request().privacy_mode(); }

std::string CurlyHTTPRequest::AdditionalProxyTunnel() const {
  return frame_.http_request().additional_proxy_tunnel();
}

HTTPHeaders CurlyHTTPRequest::AdditionalProxyTunnelHeaders() const {
  return readHeaders(frame_.http_request().additional_proxy_tunnel_headers());
}

std::string CurlyHTTPRequest::Payload() const { return frame_.http_request().payload(); }

std::string CurlyHTTPRequest::Desc() const {
  // Without the query, which may carry a token: a description goes to logs,
  // and is built without a copy of it.
  const std::string& url = frame_.http_request().url();
  const std::string_view before_query(url.data(), std::min(url.find('?'), url.size()));
  std::string desc = "HTTP ";
  desc.append(before_query)
      .append(Method() == HTTPMethod::GET ? " GET " : " POST ")
      .append(frame_.http_request().req_id());
  return desc;
}

std::string CurlyHTTPRequest::SerializeToWebServiceRequest() const {
  return encodeWebServiceFrame(frame_);
}

}  // namespace jexobase
