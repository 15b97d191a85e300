/*
 * Checks what requests look like before a Curly layer handles them: request ids, header names and
 * the frames that HTTP and DNS TXT requests turn into. Several tests build a request, serialise it
 * to frame text and decode that text again, so that the getters and the wire form are held against
 * each other. The way back, from frame text to a request, is covered by round trips, hand-filled
 * frames and malformed text. No host takes part.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/base64.h"
#include "core/base64_decode_exception.h"
#include "core/context.h"
#include "core/protobuf_parse_exception.h"
#include "jexobase_web_service/web_service.pb.h"
#include "transport/curl_error.h"
#include "transport/curly_dns_txt_lookup_request.h"
#include "transport/curly_http_request.h"
#include "transport/http_headers.h"
#include "transport/request_id.h"
#include "transport/web_service_frame.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::Pair;

std::shared_ptr<Context> workerCtx() { return Context::NewWorkerThreadContext(Context::NONE); }

// Goes through the serialised text instead of looking into the request, so a test that uses it
// covers the encoding as well.
jexobase_web_service::Request frameOf(CurlyHTTPRequest const& request) {
  return decodeWebServiceRequest(request.SerializeToWebServiceRequest());
}

TEST(RequestID, IsJbAndTwentyTwoUrlSafeCharactersAndFresh) {
  std::string first = makeRequestID();
  // The whole id must match, so padding or a longer tail fails. Unpadded base64 gives 16 bytes 22
  // characters: 128 bits at 6 per character, rounded up. The bar is escaped because a bare one
  // would mean alternation.
  EXPECT_THAT(first, MatchesRegex("jb\\|[A-Za-z0-9_-]{22}"));
  EXPECT_NE(first, makeRequestID());
}

TEST(HTTPHeaders, NamesIgnoreCaseAndAreListedLowerCase) {
  HTTPHeaders headers;
  headers.Set("X-JexoBase-Auth", "one");
  EXPECT_TRUE(headers.Has("x-jexobase-auth"));
  EXPECT_TRUE(headers.Has("X-JEXOBASE-AUTH"));
  EXPECT_EQ(headers.Get("x-JEXObase-auth"), "one");
  EXPECT_EQ(headers.Get("missing"), "");
  EXPECT_FALSE(headers.Has("missing"));
  // Reaches the entry made under the other spelling: "one" becomes "Two", and the value keeps its
  // own case.
  headers.Set("X-JEXOBASE-AUTH", "Two");
  headers.Set("Accept", "*/*");
  // ElementsAre is strict about order and count, so accept has to come first although it was set
  // last.
  EXPECT_THAT(headers.GetAll(), ElementsAre(Pair("accept", "*/*"), Pair("x-jexobase-auth", "Two")));
}

TEST(CurlyHTTPRequest, GetFramesUrlMethodLowerCaseHeadersAndNoPayload) {
  HTTPHeaders headers;
  headers.Set("Content-Type", "application/x-protobuf");
  auto request = CurlyHTTPRequest::Get(workerCtx(), "https://k.example/v1/x?arg=1", headers);
  auto frame = frameOf(request);
  ASSERT_TRUE(frame.has_http_request());
  EXPECT_FALSE(frame.has_cancel_request());
  EXPECT_FALSE(frame.has_dns_txt_lookup_request());
  auto const& http = frame.http_request();
  EXPECT_EQ(http.req_id(), request.ReqID());
  EXPECT_EQ(http.method(), "GET");
  EXPECT_EQ(http.url(), "https://k.example/v1/x?arg=1");
  EXPECT_EQ(http.request_headers().at("content-type"), "application/x-protobuf");
  // Optional fields must be absent here, not present with a default value; only the has_ checks
  // can tell the two apart.
  EXPECT_FALSE(http.has_payload());
  EXPECT_FALSE(http.has_privacy_mode());
  EXPECT_FALSE(http.has_additional_proxy_tunnel());
  EXPECT_TRUE(http.additional_proxy_tunnel_headers().empty());
  EXPECT_EQ(request.Method(), HTTPMethod::GET);
  EXPECT_FALSE(request.PrivacyMode());
}

TEST(CurlyHTTPRequest, PostCarriesPayloadFieldEvenWhenEmpty) {
  auto request = CurlyHTTPRequest::Post(workerCtx(), "https://k.example/p", {}, "");
  auto frame = frameOf(request);
  EXPECT_EQ(frame.http_request().method(), "POST");
  EXPECT_TRUE(frame.http_request().has_payload());
  EXPECT_EQ(request.Payload(), "");
  // The length is passed because the first byte is NUL: without the 3 the constructor would stop
  // there and give an empty string.
  std::string body("\0\x01\xff", 3);
  auto binary = CurlyHTTPRequest::Post(workerCtx(), "https://k.example/p", {}, std::string(body));
  EXPECT_EQ(frameOf(binary).http_request().payload(), body);
}

TEST(CurlyHTTPRequest, PrivacyModeSetsTunnelAndMergesItsHeaders) {
  auto request = CurlyHTTPRequest::Get(workerCtx(), "https://idp.example/", {});
  HTTPHeaders first;
  first.Set("Proxy-Authorization", "a");
  first.Set("X-One", "1");
  request.SetPrivacyMode("proxy.example:443", first);
  HTTPHeaders second;
  second.Set("PROXY-AUTHORIZATION", "b");
  // Merges into the first call's headers: proxy-authorization goes from "a" to "b", matched
  // despite its case, while x-one, which this call does not name, stays at "1".
  request.SetPrivacyMode("proxy.example:443", second);
  EXPECT_TRUE(request.PrivacyMode());
  EXPECT_EQ(request.AdditionalProxyTunnel(), "proxy.example:443");
  EXPECT_THAT(request.AdditionalProxyTunnelHeaders().GetAll(),
              ElementsAre(Pair("proxy-authorization", "b"), Pair("x-one", "1")));
  auto frame = frameOf(request);
  EXPECT_TRUE(frame.http_request().privacy_mode());
}

TEST(CurlyHTTPRequest, ResetRequestIDShowsInReqIDDescAndFrame) {
  auto request = CurlyHTTPRequest::Get(workerCtx(), "https://k.example/a", {});
  std::string before = request.ReqID();
  request.ResetRequestID();
  EXPECT_NE(request.ReqID(), before);
  EXPECT_THAT(request.ReqID(), MatchesRegex("jb\\|[A-Za-z0-9_-]{22}"));
  // Desc has to use the id that is current after the reset; one kept from construction would fail
  // here.
  EXPECT_EQ(request.Desc(), "HTTP https://k.example/a GET " + request.ReqID());
  EXPECT_EQ(frameOf(request).http_request().req_id(), request.ReqID());
}

TEST(CurlyHTTPRequest, MethodIsGetOnlyForGetInAnyCase) {
  struct Case {
    char const* method;
    HTTPMethod expected;
  };
  for (auto const& c :
       {Case{"GET", HTTPMethod::GET}, Case{"get", HTTPMethod::GET}, Case{"gEt", HTTPMethod::GET},
        Case{"POST", HTTPMethod::POST}, Case{"PUT", HTTPMethod::POST}, Case{"", HTTPMethod::POST},
        Case{"GET ", HTTPMethod::POST}}) {
    // The frame is filled by hand so that the method can be any text, not just what Get and Post
    // write.
    jexobase_web_service::Request frame;
    frame.mutable_http_request()->set_req_id("jb|id");
    frame.mutable_http_request()->set_method(c.method);
    frame.mutable_http_request()->set_url("https://u/");
    auto request = CurlyHTTPRequest::ParseFromWebServiceRequest(encodeWebServiceFrame(frame));
    // The quotes around the method make an empty name or a trailing space visible in a failure
    // message.
    EXPECT_EQ(request.Method(), c.expected) << '"' << c.method << '"';
    if (c.expected == HTTPMethod::POST) {
      // Desc names the parsed method, not the received text, so a frame that said PUT is described
      // as POST.
      EXPECT_EQ(request.Desc(), "HTTP https://u/ POST jb|id");
    }
  }
}

TEST(CurlyHTTPRequest, ParseRoundTripsAndRefusesBadText) {
  HTTPHeaders headers;
  headers.Set("A", "1");
  auto sent = CurlyHTTPRequest::Post(workerCtx(), "https://k.example/p", headers, "body");
  auto parsed = CurlyHTTPRequest::ParseFromWebServiceRequest(sent.SerializeToWebServiceRequest());
  EXPECT_EQ(parsed.ReqID(), sent.ReqID());
  EXPECT_EQ(parsed.URL(), sent.URL());
  EXPECT_EQ(parsed.Payload(), "body");
  EXPECT_EQ(parsed.RequestHeaders(), headers);
  ASSERT_NE(parsed.GetCtx(), nullptr);
  // A frame carries no context, so the parsed request gets one of its own, and it is not the
  // sender's worker thread context.
  EXPECT_FALSE(parsed.GetCtx()->IsWorkerThread());

  EXPECT_THROW(CurlyHTTPRequest::ParseFromWebServiceRequest("a b"), Base64DecodeException);
  // This text is valid base64, so decoding succeeds and the protobuf parser has to refuse it: 0xff
  // has the continuation bit set, which leaves the first field tag unfinished.
  EXPECT_THROW(CurlyHTTPRequest::ParseFromWebServiceRequest(base64::encode_standard("\xff")),
               ProtobufParseException);
}

TEST(CurlyDNSTXTLookupRequest, FramesDomainAndRoundTrips) {
  auto lookup = CurlyDNSTXTLookupRequest::Make(workerCtx(), "_jexo.example.com");
  EXPECT_EQ(lookup.Desc(), "DNS _jexo.example.com TXT " + lookup.ReqID());
  auto frame = decodeWebServiceRequest(lookup.SerializeToWebServiceRequest());
  ASSERT_TRUE(frame.has_dns_txt_lookup_request());
  EXPECT_FALSE(frame.has_http_request());
  EXPECT_EQ(frame.dns_txt_lookup_request().domain(), "_jexo.example.com");
  auto parsed =
      CurlyDNSTXTLookupRequest::ParseFromWebServiceRequest(lookup.SerializeToWebServiceRequest());
  // The lookup was serialised twice by now; equal ids show that serialising does not draw a new
  // one.
  EXPECT_EQ(parsed.ReqID(), lookup.ReqID());
  EXPECT_EQ(parsed.Domain(), lookup.Domain());
}

TEST(CurlError, CarriesCodeAndHostText) {
  CurlError error("timed out");
  EXPECT_EQ(error.get_error_code(), 5001);
  EXPECT_EQ(error.get_ext_code(), EXT_CODE_NONE);
  EXPECT_EQ(error.get_error_msg(), "curl error: timed out");
}

}  // namespace
}  // namespace jexobase
