// The identity-provider attestation records: wire form, presence, retained
// unknown fields and WOOF encoding.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/proto_parse.h"
#include "core/protobuf_parse_exception.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "schema_test_support.h"
#include "support/internal_error_matchers.h"
#include "woof_refusal_test_support.h"

namespace jexobase {
namespace {

using namespace schema_test;
using raradiver::v1::IdentitySnapshot;
using raradiver::v1::IDPAttestation;
using raradiver::v1::IDPAttestationDataWoof;
using raradiver::v1::SerializedSignedIDPAttestation;
using raradiver::v1::SignedIDPAttestation;
using testing_util::ThrowsInternalError;

// A 34-byte encoded public signing key, as the device key writes it.
const std::string kDeviceKey = Bytes("0101") + std::string(32, 'k');

TEST(IdpAttestationTest, AttestationKeepsAnEmptyTokenOnTheWireButNotInTheHash) {
  ExpectEmptyWoofTypes<IDPAttestation, IDPAttestationDataWoof, SignedIDPAttestation,
                       SerializedSignedIDPAttestation>(
      {"raradiver.v1.IDPAttestation", "raradiver.v1.IDPAttestationDataWoof",
       "raradiver.v1.SignedIDPAttestation", "raradiver.v1.SerializedSignedIDPAttestation"});

  IDPAttestation attestation;
  attestation.set_token("");
  EXPECT_EQ(Wire(attestation), Bytes("0a00"));
  ExpectWoof(attestation, "a0");
  attestation.set_token("abc");
  EXPECT_EQ(Wire(attestation), Bytes("0a03616263"));
  ExpectWoof(attestation, "a1 01 43 616263");
}

TEST(IdpAttestationTest, SnapshotTravelsAsBytesAndIsNeverHashed) {
  ExpectWoofDisabledType<IdentitySnapshot>("raradiver.v1.IdentitySnapshot");

  IdentitySnapshot own;
  own.mutable_device_key()->set_key(kDeviceKey);
  EXPECT_EQ(ToHex(Wire(own)), "0a240a22" + ToHex(kDeviceKey));
  ExpectWoofRefused(own, "raradiver.v1.IdentitySnapshot");

  // Another client's snapshot may name its chain tail; an unknown field
  // stays behind the known ones.
  const std::string wire = Bytes("0a 00 12 03 0a 01 74 18 05");
  const auto theirs = Parse<IdentitySnapshot>(wire);
  EXPECT_TRUE(theirs.has_device_key());
  EXPECT_EQ(theirs.user_sigchain_tail().hash(), "t");
  EXPECT_EQ(Wire(theirs), wire);
}

TEST(IdpAttestationTest, SignedDataBindsTokenDomainAndKey) {
  IDPAttestationDataWoof data;
  data.mutable_attestation()->set_token("abc");
  data.set_adn("a.b");
  EXPECT_EQ(Wire(data), Bytes("0a050a03616263 1203612e62"));
  ExpectWoof(data, "a2 01 a1 01 43 61 62 63 02 63 61 2e 62");

  data.mutable_device_key()->set_key(kDeviceKey);
  data.mutable_spare_fields();
  data.set_spare_bytes("z");
  EXPECT_EQ(ToHex(Wire(data)),
            ToHex(Bytes("0a050a03616263 1203612e62 1a240a22")) + ToHex(kDeviceKey) + "72007a017a");
  ExpectWoof(data, "a5 01 a1 01 43 616263 02 63 612e62 03 a1 01 58 22" + ToHex(kDeviceKey) +
                       " 0e a0 0f 41 7a");
}

// Which fields of the signed data count in its hash: set messages always,
// strings and bytes only when non-empty; length heads in their shortest form.
TEST(IdpAttestationTest, SignedDataPresenceAndLengthHeads) {
  const std::string d23(23, 'd');
  const std::string d24(24, 'd');
  struct Case {
    const char* what;
    std::function<void(IDPAttestationDataWoof&)> set;
    std::string wire;
    std::string woof;
  };
  const Case cases[] = {
      {"nothing set", [](auto&) {}, "", "a0"},
      {"empty attestation", [](auto& m) { m.mutable_attestation(); }, "0a00", "a1 01 a0"},
      {"empty domain", [](auto& m) { m.set_adn(""); }, "1200", "a0"},
      {"23-character domain", [&](auto& m) { m.set_adn(d23); }, "1217" + ToHex(d23),
       "a1 02 77" + ToHex(d23)},
      {"24-character domain", [&](auto& m) { m.set_adn(d24); }, "1218" + ToHex(d24),
       "a1 02 78 18" + ToHex(d24)},
      {"domain not UTF-8", [](auto& m) { m.set_adn("\xff"); }, "1201ff", "a1 02 61 ff"},
      {"empty key", [](auto& m) { m.mutable_device_key(); }, "1a00", "a1 03 a0"},
      {"empty spare fields", [](auto& m) { m.mutable_spare_fields(); }, "7200", "a1 0e a0"},
      {"empty spare bytes", [](auto& m) { m.set_spare_bytes(""); }, "7a00", "a0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IDPAttestationDataWoof data;
    c.set(data);
    EXPECT_EQ(ToHex(Wire(data)), ToHex(Bytes(c.wire)));
    ExpectWoof(data, c.woof);
    // Parsing gives the same message back, strings taken as they come.
    EXPECT_EQ(ToHex(Wire(Parse<IDPAttestationDataWoof>(Wire(data)))), ToHex(Bytes(c.wire)));
  }
}

// The signer leaves the spare fields unset; a verifier copies the received
// spare bytes into the data, set even when empty. Both must hash alike, and
// spare bytes that a signer did send are covered.
TEST(IdpAttestationTest, SpareBytesOfTheSignedDataAreCoveredOnlyWhenNonEmpty) {
  IDPAttestationDataWoof signer;
  signer.mutable_attestation()->set_token("abc");
  signer.set_adn("a.b");
  signer.mutable_device_key()->set_key(kDeviceKey);

  IDPAttestationDataWoof verifier = signer;
  verifier.set_spare_bytes("");
  EXPECT_EQ(WoofHash(signer), WoofHash(verifier));

  signer.set_spare_bytes("z");
  EXPECT_NE(WoofHash(signer), WoofHash(verifier));
  verifier.set_spare_bytes("y");
  EXPECT_NE(WoofHash(signer), WoofHash(verifier));
  verifier.set_spare_bytes("z");
  EXPECT_EQ(WoofHash(signer), WoofHash(verifier));
}

TEST(IdpAttestationTest, SignedAttestationEncodesEveryFieldInNumberOrder) {
  SignedIDPAttestation signed_attestation;
  signed_attestation.mutable_attestation()->set_token("abc");
  signed_attestation.mutable_sig()->set_sig("s");
  signed_attestation.mutable_device_key()->set_key("k");
  signed_attestation.mutable_spare_fields();
  signed_attestation.set_spare_bytes("z");
  EXPECT_EQ(Wire(signed_attestation), Bytes("0a050a03616263 12030a0173 1a030a016b 7200 7a017a"));
  ExpectWoof(signed_attestation,
             "a5 01 a1 01 43 616263 02 a1 01 41 73 03 a1 01 41 6b 0e a0 0f 41 7a");

  // A set but empty sub-message counts; empty spare bytes do not.
  SignedIDPAttestation sparse;
  sparse.mutable_attestation();
  sparse.set_spare_bytes("");
  ExpectWoof(sparse, "a1 01 a0");
}

TEST(IdpAttestationTest, UnknownFieldsSurviveButAreNotHashed) {
  const std::string wire = Bytes("0a050a03616263 2001 4a0178");
  const auto parsed = Parse<SignedIDPAttestation>(wire);
  EXPECT_EQ(Wire(parsed), wire);
  ExpectWoof(parsed, "a1 01 a1 01 43 616263");
  // A listed field with another wire type is kept as unknown, not read.
  const auto wrong_type = Parse<SignedIDPAttestation>(Bytes("1001"));
  EXPECT_FALSE(wrong_type.has_sig());
  EXPECT_EQ(Wire(wrong_type), Bytes("1001"));

  const std::string data_wire = Bytes("0a00 1201 61 2001");
  const auto data = Parse<IDPAttestationDataWoof>(data_wire);
  EXPECT_EQ(Wire(data), data_wire);
  ExpectWoof(data, "a2 01 a0 02 61 61");
}

TEST(IdpAttestationTest, EmptySerialisedFormStandsForNoAttestation) {
  SerializedSignedIDPAttestation wrapper;
  wrapper.set_serialized("");
  EXPECT_EQ(Wire(wrapper), Bytes("0a00"));
  ExpectWoof(wrapper, "a0");
  const auto inner = Parse<SignedIDPAttestation>(wrapper.serialized());
  EXPECT_FALSE(inner.has_attestation() || inner.has_sig() || inner.has_device_key() ||
               inner.has_spare_fields() || inner.has_spare_bytes());
}

TEST(IdpAttestationTest, BytesThatDoNotParseNameTheMessage) {
  // A length running past the end, and a sub-message that is not one.
  for (const std::string& bad : {Bytes("0a05"), Bytes("0a02ffff")}) {
    EXPECT_THAT([&] { protoParseFromString<SignedIDPAttestation>(bad); },
                ThrowsInternalError<ProtobufParseException>(
                    6001, 2, "parsing message error: raradiver.v1.SignedIDPAttestation"));
  }
}

}  // namespace
}  // namespace jexobase
