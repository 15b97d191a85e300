#pragma once

#include <memory>
#include <string>

#include "jexobase_web_service/web_service.pb.h"
#include "transport/http_headers.h"
#include "transport/http_method.h"

namespace jexobase {

class Context;

// One HTTP request for the host, ready to be framed: the caller's Context
// and a request frame with only its HTTP part set.
class CurlyHTTPRequest {
 public:
  // A request with a new id. Header names are sent in lower case.
  static CurlyHTTPRequest Get(std::shared_ptr<Context> ctx, std::string&& url,
                              HTTPHeaders const& headers);
  // As Get; the payload is always sent, even when empty.
  static CurlyHTTPRequest Post(std::shared_ptr<Context> ctx, std::string&& url,
                               HTTPHeaders const& headers, std::string&& payload);
  // The inverse of SerializeToWebServiceRequest, for hosts and test
  // harnesses; the request gets a new any-thread Context. Throws
  // Base64DecodeException or ProtobufParseException.
  static CurlyHTTPRequest ParseFromWebServiceRequest(std::string const& text);

  CurlyHTTPRequest(CurlyHTTPRequest const&) = default;
  CurlyHTTPRequest(CurlyHTTPRequest&&) = default;
  CurlyHTTPRequest& operator=(CurlyHTTPRequest const&) = default;
  CurlyHTTPRequest& operator=(CurlyHTTPRequest&&) = default;
  // Header values carry tokens, so every copy wipes them.
  ~CurlyHTTPRequest();

  // Has the host send the request through a further proxy, giving it the
  // tunnel headers (these replace values of the same name).
  void SetPrivacyMode(std::string const& tunnel, HTTPHeaders const& tunnel_headers);
  // Gives the request a new id; every attempt of a call needs its own.
  void ResetRequestID();

  std::shared_ptr<Context> const& GetCtx() const { return ctx_; }
  std::string ReqID() const;
  std::string URL() const;
  // GET when the method is "get" in any case, POST for anything else.
  HTTPMethod Method() const;
  HTTPHeaders RequestHeaders() const;
  bool PrivacyMode() const;
  std::string AdditionalProxyTunnel() const;
  HTTPHeaders AdditionalProxyTunnelHeaders() const;
  std::string Payload() const;
  // "HTTP <url without its query> <GET|POST> <request id>", for log lines.
  std::string Desc() const;

  // The standard base64 text, padded, of the serialised frame.
  std::string SerializeToWebServiceRequest() const;

 private:
  CurlyHTTPRequest(std::shared_ptr<Context> ctx, jexobase_web_service::Request frame);

  std::shared_ptr<Context> ctx_;
  jexobase_web_service::Request frame_;
};

}  // namespace jexobase
