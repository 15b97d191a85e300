// The identity-provider attestation records: wire form, presence, retained
// unknown fields and WOOF encoding.

#include <gtest/gtest.h>

#include <string>

#include "raradiver/v1/idp_attestation.pb.h"
#include "schema_test_support.h"

namespace jexobase {
namespace {

using namespace schema_test;
using raradiver::v1::IDPAttestation;
using raradiver::v1::SerializedSignedIDPAttestation;
using raradiver::v1::SignedIDPAttestation;

TEST(IdpAttestationTest, AttestationKeepsAnEmptyTokenOnTheWireButNotInTheHash) {
  ExpectEmptyWoofTypes<IDPAttestation, SignedIDPAttestation, SerializedSignedIDPAttestation>(
      {"raradiver.v1.IDPAttestation", "raradiver.v1.SignedIDPAttestation",
       "raradiver.v1.SerializedSignedIDPAttestation"});

  IDPAttestation attestation;
  attestation.set_token("");
  EXPECT_EQ(Wire(attestation), Bytes("0a00"));
  ExpectWoof(attestation, "a0");
  attestation.set_token("abc");
  EXPECT_EQ(Wire(attestation), Bytes("0a03616263"));
  ExpectWoof(attestation, "a1 01 43 616263");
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

}  // namespace
}  // namespace jexobase
