// Meeting lock requests, lock rejections and meeting rejections: the signed
// materials' encodings, and signing with a device key and verifying with its
// public key as the sender and the receiver each rebuild the material.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "client/meeting.pb.h"
#include "core/protocol_constants.h"
#include "raradiver/schema_test_support.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/signing_key_verifying_only.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {
namespace {

using schema_test::Bytes;
using schema_test::ExpectWoof;
using schema_test::Parse;
using schema_test::ToHex;
using schema_test::Wire;

const std::string kTail(64, 'a');
const std::string kOtherTail(64, 'b');

// The signature as the receiver takes it: the first 64 bytes of field 1,
// filled up with zero bytes.
jexobox::signing::DetachedSig SignatureOf(const std::string& field) {
  jexobox::signing::DetachedSig sig{};
  std::copy_n(field.begin(), std::min<size_t>(field.size(), sig.size()), sig.begin());
  return sig;
}

// The lock request's material: the wrapper's transport (empty when it has
// none) and the builder's own chain tail.
std::array<uint8_t, 32> LockRequestDigest(const client::MeetingLockRequest& wrapper,
                                          const std::string& tail) {
  client::MeetingLockRequestSigMaterial material;
  *material.mutable_transport() = wrapper.sigmat_transport();
  material.mutable_tail()->set_hash_text(tail);
  return WoofDigest(material);
}

client::MeetingLockRequest SignLockRequest(const DeviceKey& key, bool lock,
                                           const std::string& tail) {
  client::MeetingLockRequest wrapper;
  wrapper.mutable_sigmat_transport()->set_lock(lock);
  const auto sig = key.Sign(CtxStrMeetingLockRequestMaterial, LockRequestDigest(wrapper, tail));
  wrapper.set_signature(std::string(sig.begin(), sig.end()));
  return wrapper;
}

void VerifyLockRequest(const SigningKeyVerifyingOnly& key,
                       const client::MeetingLockRequest& wrapper, const std::string& tail) {
  key.Verify(CtxStrMeetingLockRequestMaterial, LockRequestDigest(wrapper, tail),
             SignatureOf(wrapper.signature()));
}

// Both rejections: an empty transport and field 2 true.
template <typename Material, typename Wrapper>
std::array<uint8_t, 32> RejectionDigest(const Wrapper& wrapper) {
  Material material;
  *material.mutable_transport() = wrapper.sigmat_transport();
  material.set_rejected(true);
  return WoofDigest(material);
}

template <typename Material, typename Wrapper>
Wrapper SignRejection(const DeviceKey& key, const std::string& label) {
  Wrapper wrapper;
  wrapper.mutable_sigmat_transport();
  const auto sig = key.Sign(label, RejectionDigest<Material>(wrapper));
  wrapper.set_signature(std::string(sig.begin(), sig.end()));
  return wrapper;
}

template <typename Material, typename Wrapper>
void VerifyRejection(const SigningKeyVerifyingOnly& key, const std::string& label,
                     const Wrapper& wrapper) {
  key.Verify(label, RejectionDigest<Material>(wrapper), SignatureOf(wrapper.signature()));
}

TEST(MeetingLockSchemaTest, MaterialEncodings) {
  client::MeetingLockRequestSigMaterialTransport lock;
  lock.set_lock(true);
  ExpectWoof(lock, "a1 01f5");
  client::MeetingLockRequestSigMaterialTransport unlock;
  unlock.set_lock(false);
  EXPECT_EQ(ToHex(Wire(unlock)), "0800");
  ExpectWoof(unlock, "a0");

  client::MeetingLockRequestSigMaterial material;
  *material.mutable_transport() = lock;
  material.mutable_tail()->set_hash_text(kTail);
  ExpectWoof(material, "a2 01a101f5 02a1015840" + ToHex(kTail));
  *material.mutable_transport() = unlock;
  ExpectWoof(material, "a2 01a0 02a1015840" + ToHex(kTail));
  material.mutable_tail()->set_hash_text("");
  ExpectWoof(material, "a2 01a0 02a0");

  client::MeetingLockRejectionSigMaterial lock_rejection;
  lock_rejection.mutable_transport();
  lock_rejection.set_rejected(true);
  ExpectWoof(lock_rejection, "a2 01a0 02f5");
  client::MeetingRejectionSigMaterial rejection;
  rejection.mutable_transport();
  rejection.set_rejected(true);
  ExpectWoof(rejection, "a2 01a0 02f5");

  client::MeetingLockRequest wrapper;
  wrapper.set_signature("s");
  wrapper.mutable_sigmat_transport()->set_lock(true);
  ExpectWoof(wrapper, "a2 014173 02a101f5");
}

TEST(MeetingLockSchemaTest, LockRequestVerifiesOnlyAtTheSignersTail) {
  const DeviceKey requester = DeviceKey::KeyGen();
  const SigningKeyVerifyingOnly verifier(requester.PublicSigningKey());

  for (const bool lock : {true, false}) {
    SCOPED_TRACE(lock);
    const auto wrapper =
        Parse<client::MeetingLockRequest>(Wire(SignLockRequest(requester, lock, kTail)));
    EXPECT_NO_THROW(VerifyLockRequest(verifier, wrapper, kTail));
    EXPECT_THROW(VerifyLockRequest(verifier, wrapper, kOtherTail), jexobox::CryptoException);
    EXPECT_THROW(VerifyLockRequest(verifier, wrapper, ""), jexobox::CryptoException);
  }

  // An empty tail on both sides verifies.
  EXPECT_NO_THROW(VerifyLockRequest(verifier, SignLockRequest(requester, true, ""), ""));

  // Another device's key does not.
  const SigningKeyVerifyingOnly stranger(DeviceKey::KeyGen().PublicSigningKey());
  EXPECT_THROW(VerifyLockRequest(stranger, SignLockRequest(requester, true, kTail), kTail),
               jexobox::CryptoException);

  // A wrapper without its transport reads as an unlock request.
  auto unlock = SignLockRequest(requester, false, kTail);
  unlock.clear_sigmat_transport();
  EXPECT_NO_THROW(VerifyLockRequest(verifier, unlock, kTail));
  auto lock = SignLockRequest(requester, true, kTail);
  lock.clear_sigmat_transport();
  EXPECT_THROW(VerifyLockRequest(verifier, lock, kTail), jexobox::CryptoException);
}

TEST(MeetingLockSchemaTest, SignatureLengthAndTransportExtras) {
  // Zero-filling a signature whose last byte is already 0 changes nothing, so
  // take a key whose signature ends otherwise.
  DeviceKey requester = DeviceKey::KeyGen();
  auto wrapper = SignLockRequest(requester, true, kTail);
  while (wrapper.signature().back() == '\0') {
    requester = DeviceKey::KeyGen();
    wrapper = SignLockRequest(requester, true, kTail);
  }
  const SigningKeyVerifyingOnly verifier(requester.PublicSigningKey());

  // Bytes past 64 are ignored; a shorter signature is zero-filled and fails.
  auto longer = wrapper;
  longer.set_signature(wrapper.signature() + "extra");
  EXPECT_NO_THROW(VerifyLockRequest(verifier, longer, kTail));
  auto shorter = wrapper;
  shorter.set_signature(wrapper.signature().substr(0, 63));
  EXPECT_THROW(VerifyLockRequest(verifier, shorter, kTail), jexobox::CryptoException);

  // Unknown fields of the received transport are copied but never hashed;
  // a reserved field the signer did not set is covered by the signature.
  const std::string transport_wire = Wire(wrapper.sigmat_transport()) + Bytes("f80101");
  ASSERT_TRUE(wrapper.mutable_sigmat_transport()->ParseFromString(transport_wire));
  EXPECT_NO_THROW(VerifyLockRequest(verifier, wrapper, kTail));
  wrapper.mutable_sigmat_transport()->set_spare_bytes("x");
  EXPECT_THROW(VerifyLockRequest(verifier, wrapper, kTail), jexobox::CryptoException);
}

TEST(MeetingLockSchemaTest, RejectionsVerifyOnlyUnderTheirOwnLabel) {
  using LockMaterial = client::MeetingLockRejectionSigMaterial;
  using MeetingMaterial = client::MeetingRejectionSigMaterial;
  const DeviceKey leader = DeviceKey::KeyGen();
  const SigningKeyVerifyingOnly verifier(leader.PublicSigningKey());

  const auto lock_rejection = Parse<client::MeetingLockRejection>(
      Wire(SignRejection<LockMaterial, client::MeetingLockRejection>(
          leader, CtxStrMeetingLockRejectionMaterial)));
  const auto rejection = Parse<client::MeetingRejectionRequest>(
      Wire(SignRejection<MeetingMaterial, client::MeetingRejectionRequest>(
          leader, CtxStrMeetingRejectionMaterial)));

  EXPECT_NO_THROW(
      VerifyRejection<LockMaterial>(verifier, CtxStrMeetingLockRejectionMaterial, lock_rejection));
  EXPECT_NO_THROW(
      VerifyRejection<MeetingMaterial>(verifier, CtxStrMeetingRejectionMaterial, rejection));

  // The bytes of one family parse as the other, and the label alone refuses
  // them.
  const auto as_rejection = Parse<client::MeetingRejectionRequest>(Wire(lock_rejection));
  EXPECT_THROW(
      VerifyRejection<MeetingMaterial>(verifier, CtxStrMeetingRejectionMaterial, as_rejection),
      jexobox::CryptoException);
  const auto as_lock_rejection = Parse<client::MeetingLockRejection>(Wire(rejection));
  EXPECT_THROW(VerifyRejection<LockMaterial>(verifier, CtxStrMeetingLockRejectionMaterial,
                                             as_lock_rejection),
               jexobox::CryptoException);

  // A wrapper without its transport verifies as the empty one it stood for.
  auto bare = lock_rejection;
  bare.clear_sigmat_transport();
  EXPECT_NO_THROW(
      VerifyRejection<LockMaterial>(verifier, CtxStrMeetingLockRejectionMaterial, bare));

  // A lock request's bytes parse as a rejection but do not verify as one.
  const auto request_bytes = Wire(SignLockRequest(leader, true, kTail));
  EXPECT_THROW(VerifyRejection<LockMaterial>(verifier, CtxStrMeetingLockRejectionMaterial,
                                             Parse<client::MeetingLockRejection>(request_bytes)),
               jexobox::CryptoException);
}

}  // namespace
}  // namespace jexobase
