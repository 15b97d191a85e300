// The phone call's messages: their wire bytes (explicit presence, undeclared
// fields kept and written last, malformed input refused), their type names,
// and the WOOF encodings of the four hashed ones, checked by hand and
// against the reference encoder; the five others refuse to be hashed.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/protocol_constants.h"
#include "phone/phone.pb.h"
#include "raradiver/schema_test_support.h"
#include "raradiver/woof_refusal_test_support.h"
#include "support/woof_digests_agree.h"
#include "support/woof_random.h"
#include "support/woof_reference_encoder.h"

namespace jexobase {
namespace {

using schema_test::Bytes;
using schema_test::ExpectWoof;
using schema_test::Parse;
using schema_test::ToHex;
using schema_test::Wire;
namespace ref = woof_reference;

// Hex of a CBOR text string shorter than 24 bytes: its one-byte head, then
// its bytes.
std::string Text(const std::string& text) {
  EXPECT_LT(text.size(), 24u);
  return ToHex(std::string(1, static_cast<char>(0x60 + text.size())) + text);
}

// A 34-byte key in the toolkit's encoded form, filled with one byte value.
std::string Key(char fill) { return std::string(34, fill); }
// Its CBOR byte string: the head 58 22, then the 34 bytes.
std::string KeyHex(char fill) { return "5822" + ToHex(Key(fill)); }

phone::SendUserMessagePayload AckPayload() {
  phone::SendUserMessagePayload payload;
  payload.mutable_ack_pkp()->set_acked(true);
  return payload;
}

TEST(PhoneMessagesTest, WireBytesFollowExplicitPresence) {
  phone::SendUserMessagePayload empty_pkp;
  empty_pkp.mutable_pkp();
  phone::AckParticipantKeyPack ack_false;
  ack_false.set_acked(false);
  phone::DeviceKeyAnnouncement empty_sigs;
  empty_sigs.set_device_sig("");
  empty_sigs.set_server_sig("");

  EXPECT_EQ(ToHex(Wire(AckPayload())), "12020801");
  EXPECT_EQ(ToHex(Wire(empty_pkp)), "0a00");
  EXPECT_EQ(ToHex(Wire(ack_false)), "0800");
  EXPECT_EQ(ToHex(Wire(phone::AckParticipantKeyPack())), "");
  EXPECT_EQ(ToHex(Wire(empty_sigs)), "12001a00");
}

TEST(PhoneMessagesTest, EmptyInputIsAPayloadWithNeitherField) {
  const auto payload = Parse<phone::SendUserMessagePayload>("");
  EXPECT_FALSE(payload.has_pkp());
  EXPECT_FALSE(payload.has_ack_pkp());
}

TEST(PhoneMessagesTest, AnyNonZeroVarintAcknowledges) {
  struct Case {
    const char* value_hex;
    bool acked;
  };
  const Case cases[] = {
      {"00", false},
      {"01", true},
      {"02", true},
      {"ff01", true},
      {"8080808010", true},            // 2^32: nothing in the low 32 bits
      {"80808080808080808001", true},  // 2^63, ten bytes
      {"ffffffffffffffffff01", true},  // ten bytes, all bits
      {"8000", false},                 // zero, not in its shortest form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value_hex);
    const auto ack = Parse<phone::AckParticipantKeyPack>(Bytes(std::string("08") + c.value_hex));
    EXPECT_TRUE(ack.has_acked());
    EXPECT_EQ(ack.acked(), c.acked);
  }
}

TEST(PhoneMessagesTest, UndeclaredFieldsAreKeptAndWrittenLast) {
  // Field 1 of the acknowledgement with the wrong wire type.
  const auto ack = Parse<phone::AckParticipantKeyPack>(Bytes("0a0101"));
  EXPECT_FALSE(ack.has_acked());
  EXPECT_EQ(ToHex(Wire(ack)), "0a0101");

  // Field 7 of a payload, received first.
  const auto payload = Parse<phone::SendUserMessagePayload>(Bytes("3a0158 12020801 0a00"));
  EXPECT_TRUE(payload.has_pkp());
  EXPECT_TRUE(payload.ack_pkp().acked());
  EXPECT_EQ(ToHex(Wire(payload)), "0a00120208013a0158");
}

TEST(PhoneMessagesTest, MergeOverwritesScalarsMergesMessagesAndAppendsUndeclared) {
  auto into = Parse<phone::ParticipantKeyPack>(Bytes("0a 04 1202 6161 3a0101"));
  into.MergeFrom(Parse<phone::ParticipantKeyPack>(Bytes("0a 07 1202 6262 1a0163 3a0102")));
  EXPECT_EQ(into.device_key_announcement().device_sig(), "bb");
  EXPECT_EQ(into.device_key_announcement().server_sig(), "c");
  EXPECT_EQ(ToHex(Wire(into)), ToHex(Bytes("0a07 12026262 1a0163 3a0101 3a0102")));
}

TEST(PhoneMessagesTest, TextIsNotCheckedAsUtf8) {
  phone::CallKeyContext context;
  context.set_uid("\xff\xfe");
  const auto parsed = Parse<phone::CallKeyContext>(Wire(context));
  EXPECT_EQ(parsed.uid(), "\xff\xfe");
  ExpectWoof(context, "a1 01 62 fffe");
}

TEST(PhoneMessagesTest, MalformedInputDoesNotParse) {
  const char* cases[] = {
      "120208",                    // truncated inside the acknowledgement
      "08ffffffffffffffffffff01",  // an eleven-byte varint
      "0a05 00",                   // a length beyond the end
      "0a02 1205",                 // a key pack that does not parse
      "1202 08ff",                 // an acknowledgement whose varint never ends
      "0f",                        // a field of no wire type
  };
  for (const char* hex : cases) {
    phone::SendUserMessagePayload payload;
    EXPECT_FALSE(payload.ParseFromString(Bytes(hex))) << hex;
  }
}

TEST(PhoneMessagesTest, TypeNamesAndTheFiveMessagesWithoutWoofForm) {
  schema_test::ExpectWoofDisabledTypes<phone::SendUserMessagePayload, phone::AckParticipantKeyPack,
                                       phone::ParticipantKeyPack, phone::DeviceKeyAnnouncement,
                                       phone::EncryptionKeyAnnouncement>(
      {"phone.SendUserMessagePayload", "phone.AckParticipantKeyPack", "phone.ParticipantKeyPack",
       "phone.DeviceKeyAnnouncement", "phone.EncryptionKeyAnnouncement"});
  schema_test::ExpectEmptyWoofTypes<phone::EncryptionKeyAnnouncementTransport,
                                    phone::EncryptionKeyAnnouncementSigMaterial,
                                    phone::CallKeyContext, phone::SecurityCodePayload>(
      {"phone.EncryptionKeyAnnouncementTransport", "phone.EncryptionKeyAnnouncementSigMaterial",
       "phone.CallKeyContext", "phone.SecurityCodePayload"});

  // A filled message refuses under its own name too, before feeding a byte.
  phone::SendUserMessagePayload pack_payload;
  pack_payload.mutable_pkp()->mutable_encryption_key_announcement()->set_sig("s");
  schema_test::ExpectWoofRefused(pack_payload, "phone.SendUserMessagePayload");
  schema_test::ExpectWoofRefused(AckPayload().ack_pkp(), "phone.AckParticipantKeyPack");
}

phone::CallKeyContext AbCdEf() {
  phone::CallKeyContext context;
  context.set_uid("ab");
  context.set_hardware_id("cd");
  context.set_call_session_id("ef");
  return context;
}

TEST(PhoneMessagesTest, CallKeyContextEncoding) {
  const auto context = AbCdEf();
  ExpectWoof(context, "a3 01 626162 02 626364 03 626566");
  // SHA-256 of those 13 bytes.
  EXPECT_EQ(ToHex(WoofDigest(context)),
            "71c08b7edf71d73d3638e28d703913078bc54fd94775062daa31e17ef7d422c5");

  // A set but empty text is written on the wire and left out of the hash.
  auto without_hw = context;
  without_hw.set_hardware_id("");
  EXPECT_EQ(ToHex(Wire(without_hw)), ToHex(Bytes("0a026162 1200 1a026566")));
  ExpectWoof(without_hw, "a2 01 626162 03 626566");

  // So is set but empty spare bytes; a set sub-message counts even empty.
  auto with_spares = context;
  with_spares.set_spare_bytes("");
  with_spares.mutable_spare_fields_unused();
  ExpectWoof(with_spares, "a4 01 626162 02 626364 03 626566 0e a0");
}

TEST(PhoneMessagesTest, SecurityCodePayloadEncoding) {
  phone::SecurityCodePayload payload;
  payload.set_label(CtxStrPhoneSecurityCodeWOOF);
  payload.set_caller_public_key(Key('\xaa'));
  payload.set_callee_public_key(Key('\xbb'));
  payload.set_call_session_id("s1");
  ASSERT_EQ(CtxStrPhoneSecurityCodeWOOF.size(), 43u);
  ExpectWoof(payload, "a4 01 782b" + ToHex(CtxStrPhoneSecurityCodeWOOF) + " 02" + KeyHex('\xaa') +
                          " 03" + KeyHex('\xbb') + " 04" + Text("s1"));
}

// The material as the builders fill it: every field non-empty, no spares.
phone::EncryptionKeyAnnouncementSigMaterial FilledSigMaterial() {
  phone::EncryptionKeyAnnouncementSigMaterial material;
  material.mutable_transport()->set_public_key(Key('\x11'));
  material.mutable_call_session_id()->set_id("call-1");
  material.set_uid("user-1");
  material.set_hardware_id("hw-1");
  material.set_device_public_key(Key('\x22'));
  return material;
}

std::string FilledSigMaterialEntries() {
  return "01 a1 01" + KeyHex('\x11') + " 02 a1 01" + Text("call-1") + " 03" + Text("user-1") +
         " 04" + Text("hw-1") + " 05" + KeyHex('\x22');
}

TEST(PhoneMessagesTest, SigMaterialEncoding) {
  ExpectWoof(FilledSigMaterial(), "a5 " + FilledSigMaterialEntries());

  // A set but empty transport or session id is still an entry.
  phone::EncryptionKeyAnnouncementSigMaterial empties;
  empties.mutable_transport();
  empties.mutable_call_session_id();
  ExpectWoof(empties, "a2 01 a0 02 a0");

  // Seven entries at most, when both spares are set.
  auto seven = FilledSigMaterial();
  seven.mutable_spare_fields_unused();
  seven.set_spare_bytes("x");
  ExpectWoof(seven, "a7 " + FilledSigMaterialEntries() + " 0e a0 0f 4178");
}

TEST(PhoneMessagesTest, AReceivedTransportsSparesAreSignedItsUndeclaredFieldsNot) {
  // A transport with the key, an undeclared field 5, one spare bool and
  // spare bytes, as a newer peer might send it.
  const auto transport = Parse<phone::EncryptionKeyAnnouncementTransport>(
      Bytes("0a22" + ToHex(Key('\x11')) + " 2a0100 72020801 7a017a"));
  auto material = FilledSigMaterial();
  *material.mutable_transport() = transport;
  ExpectWoof(material, "a5 01 a3 01" + KeyHex('\x11') + " 0e a1 01 81 f5 0f 417a" + " 02 a1 01" +
                           Text("call-1") + " 03" + Text("user-1") + " 04" + Text("hw-1") + " 05" +
                           KeyHex('\x22'));

  // Undeclared fields of the material itself are not hashed either.
  const auto reparsed = Parse<phone::EncryptionKeyAnnouncementSigMaterial>(
      Wire(FilledSigMaterial()) + Bytes("3a0158 f80601"));
  EXPECT_EQ(ToHex(WoofDigest(reparsed)), ToHex(WoofDigest(FilledSigMaterial())));
}

// Field tables of the four hashed messages, for the reference encoder.
const ref::Schema kStringWrapper{"CallSessionID", {ref::String(1)}};
const ref::Schema kTransport =
    ref::WithSpares("EncryptionKeyAnnouncementTransport", {ref::Bytes(1)});
const ref::Schema kSigMaterial =
    ref::WithSpares("EncryptionKeyAnnouncementSigMaterial",
                    {ref::Message(1, kTransport), ref::Message(2, kStringWrapper), ref::String(3),
                     ref::String(4), ref::Bytes(5)});
const ref::Schema kCallKeyContext =
    ref::WithSpares("CallKeyContext", {ref::String(1), ref::String(2), ref::String(3)});
const ref::Schema kSecurityCodePayload = ref::WithSpares(
    "SecurityCodePayload", {ref::String(1), ref::Bytes(2), ref::Bytes(3), ref::String(4)});

phone::EncryptionKeyAnnouncementTransport RandomTransport(woof_random::Random& r) {
  phone::EncryptionKeyAnnouncementTransport transport;
  woof_random::Maybe(r, [&] { transport.set_public_key(r.Blob()); });
  woof_random::FillSpares(r, transport);
  return transport;
}

TEST(PhoneMessagesTest, HashedMessagesAgreeWithTheReferenceEncoder) {
  using woof_random::Maybe;
  using woof_random::Random;
  woof_differential::ExpectDigestsAgree<phone::EncryptionKeyAnnouncementSigMaterial>(
      kSigMaterial, 2801, 300, [](Random& r) {
        phone::EncryptionKeyAnnouncementSigMaterial m;
        Maybe(r, [&] { *m.mutable_transport() = RandomTransport(r); });
        Maybe(r, [&] { m.mutable_call_session_id()->set_id(r.Blob()); });
        Maybe(r, [&] { m.set_uid(r.Blob()); });
        Maybe(r, [&] { m.set_hardware_id(r.Blob()); });
        Maybe(r, [&] { m.set_device_public_key(r.Blob()); });
        woof_random::FillUnusedSpares(r, m);
        return m;
      });
  woof_differential::ExpectDigestsAgree<phone::CallKeyContext>(
      kCallKeyContext, 2802, 200, [](Random& r) {
        phone::CallKeyContext m;
        Maybe(r, [&] { m.set_uid(r.Blob()); });
        Maybe(r, [&] { m.set_hardware_id(r.Blob()); });
        Maybe(r, [&] { m.set_call_session_id(r.Blob()); });
        woof_random::FillUnusedSpares(r, m);
        return m;
      });
  woof_differential::ExpectDigestsAgree<phone::SecurityCodePayload>(
      kSecurityCodePayload, 2803, 200, [](Random& r) {
        phone::SecurityCodePayload m;
        Maybe(r, [&] { m.set_label(r.Blob()); });
        Maybe(r, [&] { m.set_caller_public_key(r.Blob()); });
        Maybe(r, [&] { m.set_callee_public_key(r.Blob()); });
        Maybe(r, [&] { m.set_call_session_id(r.Blob()); });
        woof_random::FillUnusedSpares(r, m);
        return m;
      });
}

}  // namespace
}  // namespace jexobase
