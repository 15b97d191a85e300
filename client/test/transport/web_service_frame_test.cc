#include "transport/web_service_frame.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base64.h"
#include "core/base64_decode_exception.h"
#include "core/protobuf_parse_exception.h"
#include "jexobase_web_service/web_service.pb.h"

namespace jexobase {
namespace {

std::string httpAnswerText(std::string const& req_id) {
  jexobase_web_service::Response frame;
  frame.mutable_http_response()->set_req_id(req_id);
  frame.mutable_http_response()->set_status_code(200);
  return encodeWebServiceFrame(frame);
}

TEST(WebServiceFrame, EncodesAsPaddedStandardBase64) {
  jexobase_web_service::Request frame;
  frame.mutable_cancel_request()->set_req_id("jb|x");
  std::string text = encodeWebServiceFrame(frame);
  EXPECT_EQ(text.size() % 4, 0u);
  EXPECT_EQ(base64::decode_standard_strict(text), frame.SerializeAsString());
}

TEST(WebServiceFrame, ResponseDecodingIsStrict) {
  // A frame of 23 bytes: its text ends in "=" padding.
  std::string good = httpAnswerText("jb|abcdefghijklm");
  ASSERT_EQ(good.back(), '=');
  std::string unpadded = good.substr(0, good.find('='));
  EXPECT_EQ(decodeWebServiceResponse(unpadded).http_response().req_id(), "jb|abcdefghijklm");

  for (std::string bad : {good.substr(0, 4) + "\n" + good.substr(4), good + " ",
                          "-" + good.substr(1), "_" + good.substr(1), good + "=="}) {
    EXPECT_THROW(decodeWebServiceResponse(bad), Base64DecodeException) << bad;
  }
  try {
    decodeWebServiceResponse(base64::encode_standard("\x12\x05"));
    FAIL() << "truncated frame parsed";
  } catch (ProtobufParseException const& e) {
    EXPECT_EQ(e.get_error_msg(), "parsing message error: jexobase_web_service.Response");
  }
}

TEST(WebServiceFrame, EmptyTextIsAnEmptyResponseAndFieldOneIsIgnored) {
  auto empty = decodeWebServiceResponse("");
  EXPECT_FALSE(empty.has_http_response());
  EXPECT_FALSE(empty.has_dns_txt_lookup_response());

  // Field 1 (unassigned) as a length-delimited text, then an HTTP answer.
  std::string bytes =
      std::string("\x0a\x03xyz", 5) + base64::decode_standard_strict(httpAnswerText("jb|id"));
  auto parsed = decodeWebServiceResponse(base64::encode_standard(bytes));
  EXPECT_EQ(parsed.http_response().req_id(), "jb|id");
}

}  // namespace
}  // namespace jexobase
