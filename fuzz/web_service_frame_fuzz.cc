// Answer frames from the host over arbitrary input. The first byte chooses
// how the rest is used: 0 mod 4, as answer text handed straight to the
// request layer (and to the request-frame parser); 2 mod 4, as frame bytes
// that the target encodes into that text first, as a host would, so that
// mutations reach the frame's fields rather than break its strict base64;
// odd, as the bytes of an answer frame whose ids are pointed at the requests
// waiting, so that resolution runs.
// Nothing may crash or throw, and a resolved request must hold exactly what
// the frame said.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/logger.h"
#include "transport/curl_error.h"
#include "transport/curly.h"
#include "transport/web_service_frame.h"
#include "util/ascii.h"

namespace {

using namespace jexobase;

[[noreturn]] void mismatch() { __builtin_trap(); }

class SilentHost : public IWebService {
 public:
  void WebServiceRequest(std::string const&) override {}
};

std::vector<std::string> names(HTTPHeaders const& headers) {
  std::vector<std::string> out;
  for (auto const& [name, value] : headers.GetAll()) out.push_back(name);
  return out;
}

// A request frame parsed from the text must survive a round trip. Of two
// header names that differ only in case either value may survive, so only
// the names are compared.
void parseAsRequest(std::string const& text) {
  try {
    auto request = CurlyHTTPRequest::ParseFromWebServiceRequest(text);
    auto again =
        CurlyHTTPRequest::ParseFromWebServiceRequest(request.SerializeToWebServiceRequest());
    if (again.ReqID() != request.ReqID() || again.URL() != request.URL() ||
        again.Payload() != request.Payload() ||
        names(again.RequestHeaders()) != names(request.RequestHeaders())) {
      mismatch();
    }
    request.Desc();
  } catch (InternalError const&) {
  }
}

void checkHTTP(AsyncValueReader<CurlyResponse> const& reader,
               jexobase_web_service::HTTPResponse const& frame,
               std::shared_ptr<Context> const& ctx) {
  if (!reader.IsResolved()) mismatch();
  try {
    auto const& value = reader.WaitForResolveAndGet(ctx, std::nullopt);
    if (!frame.error().empty() || value.status_code != frame.status_code() ||
        value.body != frame.body() || value.upload_size != frame.upload_size()) {
      mismatch();
    }
    for (auto const& [name, header] : frame.headers()) {
      if (!value.headers.Has(name)) mismatch();
    }
    for (auto const& [name, header] : value.headers.GetAll()) {
      if (name != ascii::to_lower(name)) mismatch();
    }
  } catch (CurlError const& e) {
    if (frame.error().empty() || e.get_error_msg() != "curl error: " + frame.error()) mismatch();
  }
}

void checkDNS(AsyncValueReader<std::vector<std::string>> const& reader,
              jexobase_web_service::DNSTXTLookupResponse const& frame,
              std::shared_ptr<Context> const& ctx) {
  if (!reader.IsResolved()) mismatch();
  try {
    auto const& records = reader.WaitForResolveAndGet(ctx, std::nullopt);
    if (!frame.error().empty() || records != std::vector<std::string>(frame.txt_records().begin(),
                                                                      frame.txt_records().end())) {
      mismatch();
    }
  } catch (CurlError const&) {
    if (frame.error().empty()) mismatch();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 4 == 2) input = base64::encode_standard(input);
  NoopLogger logger;
  SilentHost host;
  auto ctx = Context::NewWorkerThreadContext(Context::NONE);
  auto http_request = CurlyHTTPRequest::Get(ctx, "https://k/", {});
  auto dns_request = CurlyDNSTXTLookupRequest::Make(ctx, "k.example");
  std::shared_ptr<AsyncValueReader<CurlyResponse>> http;
  std::shared_ptr<AsyncValueReader<std::vector<std::string>>> dns;
  {
    Curly curly(&logger);
    auto deliver = curly.Init(&host);
    http = curly.Do(http_request);
    dns = curly.Do(dns_request);

    if (data[0] % 2 == 0) {
      deliver(input);
      parseAsRequest(input);
    } else {
      jexobase_web_service::Response frame;
      if (!frame.ParseFromString(input)) return 0;
      if (frame.has_http_response())
        frame.mutable_http_response()->set_req_id(http_request.ReqID());
      if (frame.has_dns_txt_lookup_response()) {
        frame.mutable_dns_txt_lookup_response()->set_req_id(dns_request.ReqID());
      }
      deliver(encodeWebServiceFrame(frame));
      if (frame.has_http_response()) {
        checkHTTP(*http, frame.http_response(), ctx);
        if (dns->IsResolved()) mismatch();
      } else if (frame.has_dns_txt_lookup_response()) {
        checkDNS(*dns, frame.dns_txt_lookup_response(), ctx);
        if (http->IsResolved()) mismatch();
      }
      // A second delivery of the same answer finds nobody waiting.
      deliver(encodeWebServiceFrame(frame));
    }
  }
  // Whatever was still waiting failed when the layer went.
  for (bool resolved : {http->IsResolved(), dns->IsResolved()}) {
    if (!resolved) mismatch();
  }
  return 0;
}
