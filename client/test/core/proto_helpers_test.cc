#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "client/meeting_crypto.pb.h"
#include "core/client_exception.h"
#include "core/current_manifest_version.h"
#include "core/hex.h"
#include "core/hton64.h"
#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "core/proto_serialize.h"
#include "raradiver/v1/types.pb.h"
#include "support/internal_error_matchers.h"

namespace jexobase {
namespace {

using testing_util::ThrowsInternalError;

raradiver::v1::SemVer Version(uint32_t major, uint32_t minor, uint32_t patch) {
  raradiver::v1::SemVer v;
  v.set_major(major);
  v.set_minor(minor);
  v.set_patch(patch);
  return v;
}

TEST(ProtoSerializeTest, SerialisesAndEncodesAsHex) {
  const auto v = Version(1, 2, 300);
  EXPECT_EQ(EncodeForExternal(v), "0801100218ac02");
  EXPECT_EQ(protoSerializeToString(v), hexDecodeToString("0801100218ac02"));
  EXPECT_EQ(protoSerializeToString(Version(1, 2, 300)), hexDecodeToString("0801100218ac02"));
  EXPECT_EQ(protoSerializeToString(raradiver::v1::UTCTime()), "");
}

TEST(ProtoSerializeTest, UnserialisableMessageThrows) {
  // SemVer's three numbers are required; without them there is no message.
  raradiver::v1::SemVer incomplete;
  incomplete.set_major(1);
  const auto refused = ThrowsInternalError<ClientException>(1, 36, "SerializeToString failed");
  EXPECT_THAT([&] { protoSerializeToString(incomplete); }, refused);
  EXPECT_THAT([&] { EncodeForExternal(incomplete); }, refused);
}

TEST(ProtoParseTest, ParsesTheWholeString) {
  const auto parsed =
      protoParseFromString<raradiver::v1::SemVer>(hexDecodeToString("0801100218ac02"));
  EXPECT_EQ(parsed.major(), 1u);
  EXPECT_EQ(parsed.patch(), 300u);
  EXPECT_FALSE(protoParseFromString<raradiver::v1::UTCTime>("").has_time());
  // The same bytes held in a byte vector parse alike.
  raradiver::v1::SemVer from_bytes;
  protoParseInto(hexDecode("0801100218ac02"), from_bytes);
  EXPECT_EQ(from_bytes.SerializeAsString(), parsed.SerializeAsString());
}

TEST(ProtoParseTest, BadBytesNameTheMessageType) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"truncated varint", hexDecodeToString("0880")},
      {"truncated length", hexDecodeToString("0a05ab")},
      {"bad wire type", hexDecodeToString("0f")},
      {"required fields missing", hexDecodeToString("0801")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { protoParseFromString<raradiver::v1::SemVer>(c.bytes); },
                ThrowsInternalError<ProtobufParseException>(
                    6001, 2, "parsing message error: raradiver.v1.SemVer"));
    const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    raradiver::v1::SemVer message;
    EXPECT_THAT([&] { protoParseInto(bytes, message); },
                ThrowsInternalError<ProtobufParseException>(
                    6001, 2, "parsing message error: raradiver.v1.SemVer"));
  }
  EXPECT_THAT([] { protoParseFromString<::client::SessionKeyWOOF>(hexDecodeToString("0a05")); },
              ThrowsInternalError<ProtobufParseException>(
                  6001, 2, "parsing message error: client.SessionKeyWOOF"));
}

TEST(ProtoBytesTest, CopiesBytesUnchanged) {
  const std::string raw("\x00\x80\xff", 3);
  const std::vector<unsigned char> bytes = {0x00, 0x80, 0xff};
  EXPECT_EQ(protoBytesToBytes(raw), bytes);
  EXPECT_EQ(bytesToProtoBytes(bytes), raw);
  EXPECT_TRUE(protoBytesToBytes("").empty());

  std::array<unsigned char, 32> hash{};
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<unsigned char>(255 - i);
  const std::string hash_bytes = hashToProtoBytes(hash);
  EXPECT_EQ(hash_bytes.size(), 32u);
  EXPECT_EQ(protoBytesToHash(hash_bytes), hash);
}

TEST(ProtoBytesTest, HashMustHaveThirtyTwoBytes) {
  for (size_t size : {0, 31, 33}) {
    EXPECT_THAT([&] { protoBytesToHash(std::string(size, 'x')); },
                ThrowsInternalError<InternalError>(1, 60,
                                                   "protoBytesToHash: unexpected input length " +
                                                       std::to_string(size) + " expected: 32"));
  }
}

TEST(Hton64Test, BigEndianOrder) {
  EXPECT_EQ(hton64(0x0102030405060708u), 0x0807060504030201u);
  EXPECT_EQ(hton64(0xff00000000000000u), 0xffu);
  EXPECT_EQ(hton64(hton64(0x1122334455667788u)), 0x1122334455667788u);
  EXPECT_EQ(hton64(0), 0u);
}

TEST(ManifestVersionTest, CurrentVersion) {
  EXPECT_EQ(jxmail::get_current_manifest_version(), 22u);
}

}  // namespace
}  // namespace jexobase
