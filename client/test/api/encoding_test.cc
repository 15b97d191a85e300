// The text forms the host exchanges identifiers and keys in: hex and
// unpadded URL-safe base64, with decoding errors as values.

#include "api/encoding.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/shared_library_path.h"

namespace jexobase {
namespace {

struct Vector {
  std::string bytes;
  std::string hex;
  std::string base64url;
};

// RFC 4648 section 10, base16 in lower case and base64 without its "="
// padding; these inputs use no character that differs between the standard
// and the URL-safe alphabet.
const std::vector<Vector> kRfc4648Vectors = {
    {"", "", ""},
    {"f", "66", "Zg"},
    {"fo", "666f", "Zm8"},
    {"foo", "666f6f", "Zm9v"},
    {"foob", "666f6f62", "Zm9vYg"},
    {"fooba", "666f6f6261", "Zm9vYmE"},
    {"foobar", "666f6f626172", "Zm9vYmFy"},
};

std::string Decoded(const ErrorOrResult<std::string, ErrorDesc>& decoded) {
  EXPECT_TRUE(decoded.is_result()) << decoded.get_error().get_error_msg();
  return decoded.is_result() ? decoded.get_result() : std::string();
}

TEST(EncodingTest, Rfc4648VectorsEncodeAndDecodeBothWays) {
  for (const Vector& v : kRfc4648Vectors) {
    SCOPED_TRACE(v.bytes);
    EXPECT_EQ(EncodeToHex(v.bytes), v.hex);
    EXPECT_EQ(EncodeToBase64URL(v.bytes), v.base64url);
    EXPECT_EQ(Decoded(DecodeFromHex(v.hex)), v.bytes);
    EXPECT_EQ(Decoded(DecodeFromBase64URL(v.base64url)), v.bytes);
  }
}

TEST(EncodingTest, HexIsLowerCaseHighNibbleFirstAndReadsEitherCase) {
  EXPECT_EQ(EncodeToHex(std::string("\x00\xab", 2)), "00ab");
  EXPECT_EQ(Decoded(DecodeFromHex("00AB")), std::string("\x00\xab", 2));
  EXPECT_EQ(Decoded(DecodeFromHex("00ab")), std::string("\x00\xab", 2));
  EXPECT_EQ(Decoded(DecodeFromHex("666F6F626172")), "foobar");
}

TEST(EncodingTest, BadHexFailsWithCodeOneNamedAfterTheCall) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"abc", "error during DecodeFromHex: attempt to decode odd-length hex string"},
      {"0g", "error during DecodeFromHex: invalid hex char: g"},
      {"zz00", "error during DecodeFromHex: invalid hex char: z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ErrorOrResult<std::string, ErrorDesc> decoded = DecodeFromHex(c.text);
    ASSERT_FALSE(decoded.is_result());
    EXPECT_EQ(decoded.get_error().get_error_code(), 1);
    EXPECT_EQ(decoded.get_error().get_error_msg(), c.message);
  }
}

TEST(EncodingTest, Base64URLUsesTheUrlSafeAlphabetWithoutPadding) {
  // 0xfb 0xff is "+/8=" in the standard alphabet.
  const std::string bytes("\xfb\xff", 2);
  EXPECT_EQ(EncodeToBase64URL(bytes), "-_8");
  EXPECT_EQ(Decoded(DecodeFromBase64URL("-_8")), bytes);
}

TEST(EncodingTest, Base64URLDecodingIsLenient) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      // Padding and whatever follows it are ignored.
      {"Zm8==", "fo"},
      {"Zm9vYg==", "foob"},
      {"Zm8=Zm9v", "fo"},
      // A standard-alphabet character ends the decoding there.
      {"Zm9v+Zm9v", "foo"},
      {"Zm9v/Zm9v", "foo"},
      {"+Zm9v", ""},
      // Bits that do not complete a byte are dropped.
      {"Zm9vY", "foo"},
      {"Z", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Decoded(DecodeFromBase64URL(c.text)), c.bytes);
  }
}

TEST(EncodingTest, HostFindsTheFourHelpersInTheSharedLibrary) {
  void* lib = dlopen(testing::SharedLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Encode = std::string (*)(const std::string&);
  using Decode = ErrorOrResult<std::string, ErrorDesc> (*)(const std::string&);
  auto encode_hex = reinterpret_cast<Encode>(dlsym(
      lib, "_ZN8jexobase11EncodeToHexERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"));
  auto decode_hex = reinterpret_cast<Decode>(dlsym(
      lib, "_ZN8jexobase13DecodeFromHexERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"));
  auto encode_base64url = reinterpret_cast<Encode>(dlsym(
      lib,
      "_ZN8jexobase17EncodeToBase64URLERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"));
  auto decode_base64url = reinterpret_cast<Decode>(dlsym(
      lib,
      "_ZN8jexobase19DecodeFromBase64URLERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"));
  ASSERT_NE(encode_hex, nullptr);
  ASSERT_NE(decode_hex, nullptr);
  ASSERT_NE(encode_base64url, nullptr);
  ASSERT_NE(decode_base64url, nullptr);
  EXPECT_EQ(encode_hex("foobar"), "666f6f626172");
  EXPECT_EQ(decode_hex("666f6f626172").get_result(), "foobar");
  EXPECT_EQ(encode_base64url("foobar"), "Zm9vYmFy");
  EXPECT_EQ(decode_base64url("Zm9vYmFy").get_result(), "foobar");
  dlclose(lib);
}

}  // namespace
}  // namespace jexobase
