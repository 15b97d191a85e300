// The device-key messages: their wire form with explicit presence, what
// survives a parse, and their WOOF encodings, written out by hand and
// compared with the reference encoder.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "client/device_key.pb.h"
#include "core/proto_parse.h"
#include "core/protobuf_parse_exception.h"
#include "raradiver/schema_test_support.h"
#include "support/internal_error_matchers.h"
#include "support/woof_digests_agree.h"
#include "support/woof_random.h"
#include "support/woof_reference_encoder.h"

namespace jexobase {
namespace {

using namespace woof_random;
using schema_test::Bytes;
using schema_test::ExpectDefaultsUnhashed;
using schema_test::ExpectWoof;
using schema_test::Parse;
using schema_test::Sha256;
using schema_test::ToHex;
using schema_test::Wire;
using schema_test::WoofHash;
namespace ref = woof_reference;

TEST(DeviceKeyMessagesTest, EmptyMessagesAndTypeNames) {
  schema_test::ExpectEmptyWoofTypes<
      client::Lifespan, client::DeviceKey, client::DeviceKeyAnnouncement,
      client::EncryptionKeyAnnouncement, client::EncryptionKeyAnnouncementSigMaterial>(
      {"client.Lifespan", "client.DeviceKey", "client.DeviceKeyAnnouncement",
       "client.EncryptionKeyAnnouncement", "client.EncryptionKeyAnnouncementSigMaterial"});
}

// Int64 fields are plain varints on the wire (a negative one takes ten
// bytes) and signed CBOR integers in the hash: major type 0 or 1.
TEST(DeviceKeyMessagesTest, LifespanIntegers) {
  struct Case {
    int64_t start;
    int64_t end;
    const char* wire;
    const char* woof;
  };
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const Case kCases[] = {
      {0, 0, "0800 1000", "a0"},
      {-1, 0, "08ffffffffffffffffff01 1000", "a1 0120"},
      {-25, 24, "08e7ffffffffffffffff01 1018", "a2 013818 021818"},
      {1'700'000'000'000'000'000, kMin, "088080a8b1e39fe7cb17 1080808080808080808001",
       "a2 011b17979cfe362a0000 023b7fffffffffffffff"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.wire);
    client::Lifespan lifespan;
    lifespan.set_start(c.start);
    lifespan.set_end(c.end);
    EXPECT_EQ(ToHex(Wire(lifespan)), ToHex(Bytes(c.wire)));
    ExpectWoof(lifespan, c.woof);
    const auto back = Parse<client::Lifespan>(Bytes(c.wire));
    EXPECT_EQ(back.start(), c.start);
    EXPECT_EQ(back.end(), c.end);
  }
}

// Fields set to their empty value are written on the wire but left out of
// the hash: such a message and the empty one share a digest.
TEST(DeviceKeyMessagesTest, EmptyValuesAreSerialisedButNotHashed) {
  ExpectDefaultsUnhashed<client::DeviceKey>("0a00 1200 1a00 2200 7a00", [](auto& m) {
    m.set_signing_public_key("");
    m.set_signing_private_key("");
    m.set_encryption_public_key("");
    m.set_encryption_private_key("");
    m.set_spare_bytes("");
  });
  ExpectDefaultsUnhashed<client::DeviceKeyAnnouncement>("0a00 1200 1a00 2200", [](auto& m) {
    m.set_user_id("");
    m.set_signing_public_key("");
    m.set_binding_request_signature("");
    m.set_server_signature("");
  });
  ExpectDefaultsUnhashed<client::EncryptionKeyAnnouncement>("0a00 1200", [](auto& m) {
    m.set_encryption_public_key("");
    m.set_signature("");
  });
  ExpectDefaultsUnhashed<client::EncryptionKeyAnnouncementSigMaterial>(
      "0a00 1200 1a00 2200 2a00 3200", [](auto& m) {
        m.set_meeting_id("");
        m.set_meeting_uuid("");
        m.set_meeting_user_id("");
        m.set_hardware_id("");
        m.set_signing_public_key("");
        m.set_encryption_public_key("");
      });
}

// A set lifespan is an entry of its own, however empty; an unset one is
// not.
TEST(DeviceKeyMessagesTest, AnnouncementLifespanPresence) {
  client::DeviceKeyAnnouncement announcement;
  announcement.set_user_id("u");
  ExpectWoof(announcement, "a1 016175");
  announcement.mutable_lifespan();
  EXPECT_EQ(ToHex(Wire(announcement)),
            "0a0175"
            "2a00");
  ExpectWoof(announcement, "a2 016175 05a0");
  announcement.mutable_lifespan()->set_start(0);
  announcement.mutable_lifespan()->set_end(0);
  EXPECT_EQ(ToHex(Wire(announcement)),
            "0a0175"
            "2a04"
            "08001000");
  ExpectWoof(announcement, "a2 016175 05a0");
  announcement.mutable_lifespan()->set_end(2);
  ExpectWoof(announcement, "a2 016175 05a10202");
}

TEST(DeviceKeyMessagesTest, FilledEncodings) {
  client::EncryptionKeyAnnouncement eka;
  eka.set_encryption_public_key(std::string(34, '\x04'));
  eka.set_signature(std::string(64, '\x05'));
  ExpectWoof(eka,
             "a2 015822" + ToHex(eka.encryption_public_key()) + " 025840" + ToHex(eka.signature()));

  client::DeviceKey key;
  key.set_signing_public_key("\x01\x01");
  key.set_encryption_private_key("\x01\x02");
  ExpectWoof(key, "a2 01420101 04420102");

  // Text fields are text strings (major type 3) and bytes byte strings
  // (major type 2); a text longer than 23 takes a one-byte length.
  client::EncryptionKeyAnnouncementSigMaterial material;
  material.set_meeting_id(std::string(24, 'm'));
  material.set_meeting_user_id("\x00\xff", 2);
  material.set_hardware_id("h");
  ExpectWoof(material, "a3 017818" + ToHex(std::string(24, 'm')) + " 034200ff 046168");
}

// Strings are taken as bytes: invalid UTF-8 parses, re-serialises and is
// hashed as it came.
TEST(DeviceKeyMessagesTest, TextFieldsAreNotCheckedForUtf8) {
  const std::string wire = Bytes("0a02fffe 2202c328");
  const auto announcement = Parse<client::DeviceKeyAnnouncement>(wire);
  EXPECT_EQ(Wire(announcement), wire);
  ExpectWoof(announcement, "a2 0162fffe 0442c328");
  const auto material = Parse<client::EncryptionKeyAnnouncementSigMaterial>(Bytes("2201ff"));
  ExpectWoof(material, "a1 0461ff");
}

// What each message does with a peer's extras, after its field 1 (`field1`
// on the wire, `entry1` in the hash).
struct Extras {
  const char* type;
  std::function<std::pair<std::string, std::string>(const std::string&)> round_trip;
  const char* field1;
  const char* entry1;
  const char* mistyped_field2;  // field 2 with a wire type it does not have
};

// Parses `wire` as M and returns its re-serialisation and digest (hex).
template <typename M>
std::pair<std::string, std::string> RoundTrip(const std::string& wire) {
  const M message = Parse<M>(wire);
  return {Wire(message), ToHex(WoofHash(message))};
}

const Extras kExtras[] = {
    {"Lifespan", RoundTrip<client::Lifespan>, "0801", "0101", "1200"},
    {"DeviceKey", RoundTrip<client::DeviceKey>, "0a0161", "014161", "1001"},
    {"DeviceKeyAnnouncement", RoundTrip<client::DeviceKeyAnnouncement>, "0a0161", "016161", "1001"},
    {"EncryptionKeyAnnouncement", RoundTrip<client::EncryptionKeyAnnouncement>, "0a0161", "014161",
     "1001"},
    {"EncryptionKeyAnnouncementSigMaterial",
     RoundTrip<client::EncryptionKeyAnnouncementSigMaterial>, "0a0161", "016161", "1001"},
};

TEST(DeviceKeyMessagesTest, SpareFieldsSurviveAndAreHashed) {
  // Field 14 holding one true bool, field 15 the byte "s".
  const std::string spares = "7202 0801 7a01 73";
  for (const Extras& e : kExtras) {
    SCOPED_TRACE(e.type);
    const std::string wire = Bytes(std::string(e.field1) + spares);
    const auto [back, digest] = e.round_trip(wire);
    EXPECT_EQ(ToHex(back), ToHex(wire));
    EXPECT_EQ(digest, ToHex(Sha256(Bytes("a3" + std::string(e.entry1) + "0ea10181f5 0f4173"))));
  }
}

TEST(DeviceKeyMessagesTest, UnknownFieldsSurviveAndAreNotHashed) {
  // A varint field 31, a bytes field 100 and a known number of the wrong
  // wire type, which the parse keeps as unknown too.
  for (const Extras& e : kExtras) {
    SCOPED_TRACE(e.type);
    const std::string unknown = "f80105 a2060268 69" + std::string(e.mistyped_field2);
    const std::string wire = Bytes(std::string(e.field1) + unknown);
    const auto [back, digest] = e.round_trip(wire);
    EXPECT_EQ(ToHex(back), ToHex(wire));
    EXPECT_EQ(digest, ToHex(Sha256(Bytes("a1" + std::string(e.entry1)))));
    // Known fields go out first, unknown ones after them as they came.
    EXPECT_EQ(ToHex(e.round_trip(Bytes(unknown + e.field1)).first), ToHex(wire));
  }
}

TEST(DeviceKeyMessagesTest, BadBytesFailTheParseNamingTheType) {
  const std::pair<const char*, std::function<void(const std::string&)>> kParsers[] = {
      {"client.Lifespan", [](const auto& b) { protoParseFromString<client::Lifespan>(b); }},
      {"client.DeviceKey", [](const auto& b) { protoParseFromString<client::DeviceKey>(b); }},
      {"client.DeviceKeyAnnouncement",
       [](const auto& b) { protoParseFromString<client::DeviceKeyAnnouncement>(b); }},
      {"client.EncryptionKeyAnnouncement",
       [](const auto& b) { protoParseFromString<client::EncryptionKeyAnnouncement>(b); }},
      {"client.EncryptionKeyAnnouncementSigMaterial",
       [](const auto& b) {
         protoParseFromString<client::EncryptionKeyAnnouncementSigMaterial>(b);
       }},
  };
  // A length past the end and a field number 0; then a bad lifespan inside
  // an announcement.
  const char* kBad[] = {"0a0572", "0001"};
  for (const auto& parser : kParsers) {
    for (const char* hex : kBad) {
      EXPECT_THAT([&] { parser.second(Bytes(hex)); },
                  testing_util::ThrowsInternalError<ProtobufParseException>(
                      6001, 2, std::string("parsing message error: ") + parser.first))
          << hex;
    }
  }
  EXPECT_THAT([] { protoParseFromString<client::DeviceKeyAnnouncement>(Bytes("2a02 0001")); },
              testing_util::ThrowsInternalError<ProtobufParseException>(
                  6001, 2, "parsing message error: client.DeviceKeyAnnouncement"));
}

// Set fields overwrite, the lifespan and field 14 merge field by field, and
// unknown fields append.
TEST(DeviceKeyMessagesTest, MergeCombinesNestedMessages) {
  auto into = Parse<client::DeviceKeyAnnouncement>(Bytes("0a0161 2a020801 7202 0801 f80105"));
  const auto from = Parse<client::DeviceKeyAnnouncement>(Bytes("0a0162 2a021002 7202 0800 f80106"));
  into.MergeFrom(from);
  EXPECT_EQ(ToHex(Wire(into)), ToHex(Bytes("0a0162 2a0408011002 7204 08010800 f80105 f80106")));
  ExpectWoof(into, "a3 016162 05a201010202 0ea10182f5f4");
}

// The generated hash against the reference encoder, over random contents.
const ref::Schema kLifespan = ref::WithSpares("Lifespan", {ref::Signed(1), ref::Signed(2)});
const ref::Schema kDeviceKey =
    ref::WithSpares("DeviceKey", {ref::Bytes(1), ref::Bytes(2), ref::Bytes(3), ref::Bytes(4)});
const ref::Schema kSigMaterial = ref::WithSpares(
    "EncryptionKeyAnnouncementSigMaterial",
    {ref::String(1), ref::String(2), ref::Bytes(3), ref::String(4), ref::Bytes(5), ref::Bytes(6)});

client::Lifespan MakeLifespan(Random& r) {
  client::Lifespan m;
  Maybe(r, [&] { m.set_start(r.Int64()); });
  Maybe(r, [&] { m.set_end(r.Int64()); });
  FillBrokenSpares(r, m);
  return m;
}

client::DeviceKey MakeDeviceKey(Random& r) {
  client::DeviceKey m;
  Maybe(r, [&] { m.set_signing_public_key(r.Blob()); });
  Maybe(r, [&] { m.set_signing_private_key(r.Blob()); });
  Maybe(r, [&] { m.set_encryption_public_key(r.Blob()); });
  Maybe(r, [&] { m.set_encryption_private_key(r.Blob()); });
  FillBrokenSpares(r, m);
  return m;
}

client::EncryptionKeyAnnouncementSigMaterial MakeSigMaterial(Random& r) {
  client::EncryptionKeyAnnouncementSigMaterial m;
  Maybe(r, [&] { m.set_meeting_id(r.Blob()); });
  Maybe(r, [&] { m.set_meeting_uuid(r.Blob()); });
  Maybe(r, [&] { m.set_meeting_user_id(r.Blob()); });
  Maybe(r, [&] { m.set_hardware_id(r.Blob()); });
  Maybe(r, [&] { m.set_signing_public_key(r.Blob()); });
  Maybe(r, [&] { m.set_encryption_public_key(r.Blob()); });
  FillBrokenSpares(r, m);
  return m;
}

TEST(DeviceKeyMessagesTest, GeneratedAndReferenceDigestsAgree) {
  woof_differential::ExpectDigestsAgree<client::Lifespan>(kLifespan, 31, 300, MakeLifespan);
  woof_differential::ExpectDigestsAgree<client::DeviceKey>(kDeviceKey, 32, 300, MakeDeviceKey);
  woof_differential::ExpectDigestsAgree<client::EncryptionKeyAnnouncementSigMaterial>(
      kSigMaterial, 33, 300, MakeSigMaterial);
}

}  // namespace
}  // namespace jexobase
