#include "transport/curly_dns_txt_lookup_request.h"

#include <utility>

#include "core/context.h"
#include "transport/request_id.h"
#include "transport/web_service_frame.h"

namespace jexobase {

CurlyDNSTXTLookupRequest::CurlyDNSTXTLookupRequest(std::shared_ptr<Context> ctx,
                                                   jexobase_web_service::Request frame)
    : ctx_(std::move(ctx)), frame_(std::move(frame)) {}

CurlyDNSTXTLookupRequest CurlyDNSTXTLookupRequest::Make(std::shared_ptr<Context> ctx,
                                                        std::string const& domain) {
  jexobase_web_service::Request frame;
  auto* lookup = frame.mutable_dns_txt_lookup_request();
  lookup->set_req_id(makeRequestID());
  lookup->set_domain(domain);
  return {std::move(ctx), std::move(frame)};
}

CurlyDNSTXTLookupRequest CurlyDNSTXTLookupRequest::ParseFromWebServiceRequest(
    std::string const& text) {
  return {NewDecodedRequestContext(), decodeWebServiceRequest(text)};
}

std::string CurlyDNSTXTLookupRequest::ReqID() const {
  return frame_.dns_txt_lookup_request().req_id();
}

std::string CurlyDNSTXTLookupRequest::Domain() const {
  return frame_.dns_txt_lookup_request().domain();
}

std::string CurlyDNSTXTLookupRequest::Desc() const { return "DNS " + Domain() + " TXT " + ReqID(); }

std::string CurlyDNSTXTLookupRequest::SerializeToWebServiceRequest() const {
  return encodeWebServiceFrame(frame_);
}

}  // namespace jexobase
