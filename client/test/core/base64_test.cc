#include "core/base64.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/base64_decode_exception.h"

namespace jexobase::base64 {
namespace {

struct EncodeCase {
  std::string bytes;
  std::string url;
  std::string standard;
};

TEST(Base64Test, EncodesInBothAlphabets) {
  const std::vector<EncodeCase> cases = {
      {"", "", ""},
      {"A", "QQ", "QQ=="},
      {"ABC", "QUJD", "QUJD"},
      {"\xfb\xff", "-_8", "+/8="},
      {std::string("\0", 1), "AA", "AA=="},
      // RFC 4648 section 10.
      {"f", "Zg", "Zg=="},
      {"fo", "Zm8", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg", "Zm9vYg=="},
      {"fooba", "Zm9vYmE", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(encode_url(c.bytes), c.url);
    EXPECT_EQ(encode_standard(c.bytes), c.standard);
    EXPECT_EQ(decode_url(c.url), c.bytes);
    EXPECT_EQ(decode_url_strict(c.url, false), c.bytes);
    EXPECT_EQ(decode_url_strict(c.url, true), c.bytes);
    EXPECT_EQ(decode_standard_strict(c.standard), c.bytes);
  }
}

TEST(Base64Test, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    const std::string bytes = all.substr(all.size() - len);
    EXPECT_EQ(decode_url_strict(encode_url(bytes), false), bytes);
    EXPECT_EQ(decode_standard_strict(encode_standard(bytes)), bytes);
  }
}

TEST(Base64Test, PaddingIsOptionalWhereAllowed) {
  EXPECT_EQ(decode_standard_strict("QQ=="), "A");
  EXPECT_EQ(decode_standard_strict("QQ"), "A");
  EXPECT_EQ(decode_url_strict("QQ==", true), "A");
  EXPECT_EQ(decode_standard_strict("Zm8="), "fo");
  EXPECT_EQ(decode_standard_strict("Zm8"), "fo");
}

struct StrictErrorCase {
  std::string text;
  std::string detail;
};

const char kUnexpectedPadding[] = "unexpected padding found";
const char kExcessivePadding[] = "excessive padding after encoding characters";
const char kPaddingLength[] = "if padding is present, must be to exactly length mod 4";
const char kForbidden[] = "forbidden padding character after encoding characters: ";
const char kNonzeroBits[] = "nonzero bits in final encoding characters not decoded to any byte";
const char kExtraChar[] = "extra final encoding character not decoded to any byte";

void ExpectDecodeError(const std::function<std::string()>& decode, const std::string& detail) {
  try {
    std::string result = decode();
    ADD_FAILURE() << "decoded without error to " << result.size() << " bytes";
  } catch (const Base64DecodeException& e) {
    EXPECT_EQ(e.get_error_msg(), "base 64 decode error: " + detail);
    EXPECT_EQ(e.get_error_code(), 1);
    EXPECT_EQ(static_cast<int>(e.get_ext_code()), 4);
  }
}

TEST(Base64Test, StrictDecodersRejectMalformedInput) {
  // Errors that both strict decoders raise alike.
  const std::vector<StrictErrorCase> common = {
      {"QQ=", kPaddingLength},
      {"QQ===", kExcessivePadding},
      {"====", kExcessivePadding},
      {"QQ=A", std::string(kForbidden) + "65"},
      {"QQ= ", std::string(kForbidden) + "32"},
      {"QUJD\nQUJD", kExcessivePadding},  // a line break is never skipped
      {"QUJD\n", kPaddingLength},
      {"QR", kNonzeroBits},
      {"QUJ", kNonzeroBits},
      {"Q", kNonzeroBits},
      {"QUJDA", kExtraChar},
      {"A", kExtraChar},
      {"QUJDQ", kNonzeroBits},  // nonzero bits are reported before the lone character
      {"QQ\xff=", std::string(kForbidden) + "255"},
  };
  for (const auto& c : common) {
    SCOPED_TRACE(c.text);
    ExpectDecodeError([&] { return decode_standard_strict(c.text); }, c.detail);
    ExpectDecodeError([&] { return decode_url_strict(c.text, true); }, c.detail);
  }
}

TEST(Base64Test, StrictDecodersKeepTheirAlphabetApart) {
  ExpectDecodeError([] { return decode_standard_strict("QQ-_"); }, std::string(kForbidden) + "45");
  ExpectDecodeError([] { return decode_standard_strict("-_8="); }, kExcessivePadding);
  ExpectDecodeError([] { return decode_url_strict("QQ+/", true); }, std::string(kForbidden) + "43");
  ExpectDecodeError([] { return decode_url_strict("+/8", true); }, kExcessivePadding);
}

TEST(Base64Test, UrlStrictWithoutPaddingRejectsAnyForeignByte) {
  for (const std::string text : {"QQ==", "QQ=", "QUJD.", "QQ+", " QQ"}) {
    SCOPED_TRACE(text);
    ExpectDecodeError([&] { return decode_url_strict(text, false); }, kUnexpectedPadding);
  }
  EXPECT_EQ(decode_url_strict("QQ", false), "A");
}

TEST(Base64Test, LenientDecoderStopsAtFirstForeignByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},      {"QUJD.xyz", "ABC"}, {"Q", ""},
      {"QR", "A"},   {"QQ==", "A"},       {"QUJD QUJD", "ABC"},
      {"QQ+/", "A"}, {"-_8", "\xfb\xff"}, {"QUJDA", "ABC"},
  };
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode_url(text), bytes);
  }
}

TEST(Base64Test, DecodeTablesMapOnlyTheirAlphabet) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool in_common =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    EXPECT_EQ(base64_url_decode_table[b] >= 0, in_common || c == '-' || c == '_') << b;
    EXPECT_EQ(base64_standard_decode_table[b] >= 0, in_common || c == '+' || c == '/') << b;
  }
  EXPECT_EQ(base64_url_decode_table['-'], 62);
  EXPECT_EQ(base64_url_decode_table['_'], 63);
  EXPECT_EQ(base64_standard_decode_table['+'], 62);
  EXPECT_EQ(base64_standard_decode_table['/'], 63);
  EXPECT_EQ(base64_standard_decode_table['='], -1);
}

}  // namespace
}  // namespace jexobase::base64
