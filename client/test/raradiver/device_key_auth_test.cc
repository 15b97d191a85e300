// Device-authentication records and tokens: the signed description of a
// request, the bundle, and a token checked against libsodium directly with
// the signed bytes rebuilt here by hand.

#include "raradiver/device_key_auth.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <map>
#include <optional>
#include <string>

#include "core/base64.h"
#include "core/client_exception.h"
#include "raradiver/v1/types.pb.h"
#include "schema_test_support.h"
#include "signature_test_support.h"
#include "zududur/cpp/curve25519_key_pair.h"
#include "zududur/cpp/ed25519.h"
#include "zududur/cpp/signing_key_pair.h"

namespace jexobase {
namespace {

using namespace schema_test;

const std::string kLabel = "Uwyjslcq-1-FmpkrqTpklvl-Ilk-OmmsboPxvObzjVkdshn";
// 1.7e18 ns: 0x17979cfe362a0000, an eight-byte CBOR argument.
constexpr int64_t kTime = 1'700'000'000'000'000'000;
const char* const kTimeHead = "1b 17 97 9c fe 36 2a 00 00";

std::string HexOf(const std::string& text) { return ToHex(text); }

// libsodium's own check of a signature over SHA-256(kLabel) || digest.
bool SodiumVerifies(const std::string& public_key_34, const std::string& sig,
                    const std::array<uint8_t, 32>& digest) {
  return schema_test::SodiumVerifies(kLabel, public_key_34, sig, digest);
}

TEST(DeviceKeyAuthTest, HeaderEncoding) {
  raradiver::v1::HTTPHeader header;
  EXPECT_EQ(header.GetTypeName(), "raradiver.v1.HTTPHeader");
  header.set_name("x-jexobase-a");
  header.set_value("");
  // Both fields on the wire, only the name in the hash.
  EXPECT_EQ(ToHex(Wire(header)), "0a0c" + HexOf("x-jexobase-a") + "1200");
  ExpectWoof(header, "a1 01 6c" + HexOf("x-jexobase-a"));
  header.set_value("v");
  ExpectWoof(header, "a2 01 6c" + HexOf("x-jexobase-a") + "02 61 76");

  // Moving takes the contents.
  raradiver::v1::HTTPHeader moved(std::move(header));
  EXPECT_EQ(moved.value(), "v");
}

// A key-server request with a message and no headers of the library's own:
// fields 1, 2, 4, 5 and 6.
TEST(DeviceKeyAuthTest, KeyServerRequestDescription) {
  const std::string request = Bytes("0a 01 75");
  const auto description =
      MakeDeviceKeyAuthWOOF("POST", "/v1.2/deviceKey?x=1",
                            {{"content-type", "application/x-protobuf"}}, request, kTime, "alice");
  EXPECT_EQ(description.GetTypeName(), "raradiver.v1.DeviceKeyAuthWOOF");
  EXPECT_EQ(description.headers_size(), 0);
  const std::string expected =
      "a5 01 64" + HexOf("POST") + " 02 73" + HexOf("/v1.2/deviceKey?x=1") + " 04 a1 01 58 20" +
      ToHex(Sha256(request)) + " 05 a1 01" + kTimeHead + " 06 a1 01 65" + HexOf("alice");
  ExpectWoof(description, expected);
  EXPECT_EQ(DeviceKeyAuthDigest(description), Sha256(Bytes(expected)));
}

// A proxy tunnel: no request message, no headers: fields 1, 2, 5 and 6.
TEST(DeviceKeyAuthTest, ProxyTunnelDescription) {
  const auto description =
      MakeDeviceKeyAuthWOOF("CONNECT", "idp.example:443", {}, std::nullopt, kTime, "u");
  EXPECT_FALSE(description.has_arg_hash());
  ExpectWoof(description, "a4 01 67" + HexOf("CONNECT") + " 02 6f" + HexOf("idp.example:443") +
                              " 05 a1 01" + kTimeHead + " 06 a1 01 61 75");
}

TEST(DeviceKeyAuthTest, RequestHashAndTime) {
  // An empty serialisation that is handed in is hashed (the digest of no
  // bytes); none handed in leaves the field out.
  const auto empty = MakeDeviceKeyAuthWOOF("GET", "/p", {}, std::string(), 0, "");
  ASSERT_TRUE(empty.has_arg_hash());
  EXPECT_EQ(ToHex(empty.arg_hash().hash()), ToHex(Sha256("")));
  // Time 0 and the empty user id are set, so their keys are there with a0.
  ExpectWoof(empty, "a5 01 63" + HexOf("GET") + " 02 62 2f70 04 a1 01 58 20" + ToHex(Sha256("")) +
                        " 05 a0 06 a0");

  const auto none = MakeDeviceKeyAuthWOOF("GET", "/p", {}, std::nullopt, 0, "");
  EXPECT_FALSE(none.has_arg_hash());
  ExpectWoof(none, "a4 01 63" + HexOf("GET") + " 02 62 2f70 05 a0 06 a0");
}

TEST(DeviceKeyAuthTest, HeaderSelectionAndOrder) {
  const std::map<std::string, std::string> headers = {
      {"x-jexobase-b", "2"},
      {"x-jexobase-ab", "3"},
      {"x-jexobase-a", "1"},
      {"x-jexobasefoo", "4"},        // the prefix has no trailing hyphen
      {"x-jexobase-auth", "token"},  // the token's own header is never signed
      {"x-jexobase", "5"},           // the prefix itself qualifies
      {"content-type", "text"},
      // The request's header container stores names in lower case; a name
      // that is not stored so does not start with the prefix.
      {"X-Jexobase-Upper", "6"},
      {"x-jexobas", "7"},
  };
  const auto description = MakeDeviceKeyAuthWOOF("GET", "/p", headers, std::nullopt, 0, "u");
  std::vector<std::string> order;
  for (const auto& header : description.headers())
    order.push_back(header.name() + "=" + header.value());
  EXPECT_EQ(order, (std::vector<std::string>{"x-jexobase=5", "x-jexobase-a=1", "x-jexobase-ab=3",
                                             "x-jexobase-b=2", "x-jexobasefoo=4"}));

  auto header_map = [](const std::string& name, const std::string& value) {
    return "a2 01 " + ToHex(std::string(1, static_cast<char>(0x60 + name.size()))) + HexOf(name) +
           " 02 61" + HexOf(value);
  };
  ExpectWoof(description, "a5 01 63" + HexOf("GET") + " 02 62 2f70 03 85" +
                              header_map("x-jexobase", "5") + header_map("x-jexobase-a", "1") +
                              header_map("x-jexobase-ab", "3") + header_map("x-jexobase-b", "2") +
                              header_map("x-jexobasefoo", "4") + " 05 a0 06 a1 01 61 75");
}

TEST(DeviceKeyAuthTest, UnknownAndSpareFields) {
  const auto description =
      MakeDeviceKeyAuthWOOF("GET", "/p", {{"x-jexobase-a", "1"}}, std::string("r"), kTime, "u");
  // A field number the schema does not define: kept, written back, not hashed.
  const std::string wire = Wire(description) + Bytes("38 01");
  const auto back = Parse<raradiver::v1::DeviceKeyAuthWOOF>(wire);
  EXPECT_EQ(Wire(back), wire);
  EXPECT_EQ(WoofHash(back), WoofHash(description));

  // Spare fields are covered.
  auto spared = back;
  spared.mutable_spare_fields_unused();
  EXPECT_NE(WoofHash(spared), WoofHash(description));
  auto spare_bytes = back;
  spare_bytes.set_spare_bytes("x");
  EXPECT_NE(WoofHash(spare_bytes), WoofHash(description));
}

TEST(DeviceKeyAuthTest, TokenVerifiesIndependently) {
  const DeviceKey key = TestDeviceKey(0x42);
  const std::string request = Bytes("0a 01 75");
  const auto description =
      MakeDeviceKeyAuthWOOF("POST", "/v1.2/deviceKey", {}, request, kTime, "alice");
  const std::string token = EncodeDeviceAuthToken(SignDeviceKeyAuth(description, key));

  EXPECT_EQ(token.find('='), std::string::npos);
  const auto bundle = Parse<raradiver::v1::DeviceKeyAuthBundle>(
      base64::decode_url_strict(token, /*padding_allowed=*/false));
  EXPECT_EQ(bundle.GetTypeName(), "raradiver.v1.DeviceKeyAuthBundle");
  const jexobox::signing::PublicKey public_key = key.PublicSigningKey();
  EXPECT_EQ(bundle.device_key().key(), std::string(public_key.begin(), public_key.end()));
  EXPECT_EQ(bundle.device_key().key().substr(0, 2), Bytes("01 01"));
  ASSERT_EQ(bundle.sig().sig().size(), 64u);
  EXPECT_EQ(bundle.time().time(), kTime);
  EXPECT_EQ(bundle.user_id().uid(), "alice");

  // The signed digest rebuilt from the request by hand.
  const std::string description_bytes =
      "a5 01 64" + HexOf("POST") + " 02 6f" + HexOf("/v1.2/deviceKey") + " 04 a1 01 58 20" +
      ToHex(Sha256(request)) + " 05 a1 01" + kTimeHead + " 06 a1 01 65" + HexOf("alice");
  EXPECT_TRUE(SodiumVerifies(bundle.device_key().key(), bundle.sig().sig(),
                             Sha256(Bytes(description_bytes))));
  // Another request (path, or time) does not verify.
  const std::string other_path = "a5 01 64" + HexOf("POST") + " 02 6f" + HexOf("/v1.2/deviceKeY") +
                                 " 04 a1 01 58 20" + ToHex(Sha256(request)) + " 05 a1 01" +
                                 kTimeHead + " 06 a1 01 65" + HexOf("alice");
  EXPECT_FALSE(
      SodiumVerifies(bundle.device_key().key(), bundle.sig().sig(), Sha256(Bytes(other_path))));

  // The bundle's own encoding, in field order.
  ExpectWoof(bundle, "a4 01 a1 01 58 22" + ToHex(bundle.device_key().key()) + " 02 a1 01" +
                         kTimeHead + " 03 a1 01 58 40" + ToHex(bundle.sig().sig()) +
                         " 04 a1 01 65" + HexOf("alice"));
  // And its wire form: fields 1 to 4, nothing else.
  EXPECT_EQ(ToHex(Wire(bundle)),
            ToHex(Bytes("0a24 0a22" + ToHex(bundle.device_key().key()) +
                        "12 0a 08 80 80 a8 b1 e3 9f e7 cb 17" + "1a42 0a40" +
                        ToHex(bundle.sig().sig()) + "2207 0a05" + HexOf("alice"))));

  // Ed25519 is deterministic: the same request in the same second gives the
  // same token; another key another one.
  EXPECT_EQ(EncodeDeviceAuthToken(SignDeviceKeyAuth(description, key)), token);
  EXPECT_NE(EncodeDeviceAuthToken(SignDeviceKeyAuth(description, TestDeviceKey(0x43))), token);
}

TEST(DeviceKeyAuthTest, BundleCopiesPresenceOfTimeAndUser) {
  const DeviceKey key = TestDeviceKey(1);
  raradiver::v1::DeviceKeyAuthWOOF description;
  description.set_method("GET");
  const auto bundle = SignDeviceKeyAuth(description, key);
  EXPECT_FALSE(bundle.has_time());
  EXPECT_FALSE(bundle.has_user_id());
  EXPECT_TRUE(bundle.has_device_key());
  EXPECT_TRUE(SodiumVerifies(bundle.device_key().key(), bundle.sig().sig(),
                             Sha256(Bytes("a1 01 63" + HexOf("GET")))));

  // Time 0 is still copied as present.
  description.mutable_time()->set_time(0);
  EXPECT_TRUE(SignDeviceKeyAuth(description, key).has_time());
}

TEST(DeviceKeyAuthTest, TokenHasNoPadding) {
  const DeviceKey key = TestDeviceKey(7);
  for (const std::string uid : {"", "a", "ab", "abc", "abcd"}) {
    const std::string token = EncodeDeviceAuthToken(
        SignDeviceKeyAuth(MakeDeviceKeyAuthWOOF("GET", "/p", {}, std::nullopt, kTime, uid), key));
    EXPECT_EQ(
        token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << token;
  }
}

}  // namespace
}  // namespace jexobase
