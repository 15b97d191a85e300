// Random e-mail crypto messages hashed twice: by the generated WoofHashInner
// and by the reference encoder reading the wire bytes against the field
// tables below, so presence, order, heads and nesting of every hashed
// message of the schema are checked beyond the worked examples.

#include <gtest/gtest.h>

#include <cstdint>

#include "email_crypto/email_crypto.pb.h"
#include "email_crypto/manifest.pb.h"
#include "email_crypto/signcrypt.pb.h"
#include "support/woof_digests_agree.h"
#include "support/woof_random.h"
#include "support/woof_reference_encoder.h"

namespace jexobase {
namespace {

using namespace woof_reference;
using namespace woof_random;
using woof_differential::ExpectDigestsAgree;

const Schema kBytesWrapper{"bytes wrapper", {woof_reference::Bytes(1)}};
const Schema kStringWrapper{"string wrapper", {String(1)}};
const Schema kUnsignedWrapper{"unsigned wrapper", {Unsigned(1)}};
const Schema kHistoryTreeRoot = WithSpares(
    "HistoryTreeRoot",
    {Message(1, kUnsignedWrapper), Message(2, kBytesWrapper), Message(3, kUnsignedWrapper)});

const Schema kEntityId =
    WithSpares("EntityID", {woof_reference::Bytes(1), Message(2, kUnsignedWrapper), Unsigned(3)});
const Schema kEmailKid = WithSpares("EmailKID", {Unsigned(1), Unsigned(2)});
const Schema kX25519PublicKey =
    WithSpares("X25519PublicKey", {Message(1, kEmailKid), Message(2, kBytesWrapper)});
const Schema kSigningKid =
    WithSpares("SigningKID", {Message(1, kEmailKid), woof_reference::Bytes(2)});
const Schema kEntitySnapshot =
    WithSpares("EntitySnapshot", {Message(1, kUnsignedWrapper), Message(2, kStringWrapper)});
// Without field 7, which refuses.
const Schema kBox =
    WithSpares("RecipientBoxes.RecipientBox",
               {Message(1, kEntityId), Message(2, kEmailKid), Message(4, kBytesWrapper),
                Message(5, kStringWrapper), woof_reference::Bytes(6), Message(8, kEntitySnapshot)});
const Schema kBoxes = WithSpares("RecipientBoxes", {RepeatedMessage(1, kBox)});
const Schema kEntry =
    WithSpares("Manifest.Entry", {woof_reference::Bytes(1), Message(2, kBytesWrapper)});
const Schema kManifest = WithSpares("Manifest", {RepeatedMessage(1, kEntry)});
const Schema kSigMaterialTransport = WithSpares("RecipientSigMaterialTransport", {});
const Schema kSigMaterial = [] {
  Schema s = WithSpares("RecipientSigMaterial",
                        {Message(1, kEntityId), Message(2, kSigningKid), Message(3, kBytesWrapper),
                         Message(4, kStringWrapper), Message(5, kBytesWrapper),
                         Message(6, kEntityId), Message(7, kEmailKid), Message(8, kBytesWrapper),
                         Message(9, kStringWrapper), Message(10, kBytesWrapper),
                         Message(11, kBytesWrapper), Unsigned(12), Message(13, kHistoryTreeRoot)});
  s.fields.push_back(Message(16, kStringWrapper));
  s.fields.push_back(Message(19, kSigMaterialTransport));
  return s;
}();
const Schema kCommitmentMaterial =
    WithSpares("RecipientCommitmentSigMaterial", {RepeatedMessage(1, kBytesWrapper)});
const Schema kTokenSigmat =
    WithSpares("RecipientSigchainAccessTokenSigmat",
               {Message(1, kEntityId), Message(2, kBytesWrapper), Message(3, kEntityId),
                Message(4, kBytesWrapper), Message(5, kHistoryTreeRoot)});
const Schema kSigncryptSigTransport =
    WithSpares("SigncryptSigTransport",
               {Message(1, kEntityId), Message(2, kSigningKid), Message(3, kStringWrapper),
                Message(4, kEntityId), Message(5, kEmailKid), Message(6, kStringWrapper)});
const Schema kSigncryptSigMaterial =
    WithSpares("SigncryptSigMaterial", {Message(1, kBytesWrapper), Message(2, kBytesWrapper),
                                        woof_reference::Bytes(3), woof_reference::Bytes(4)});
const Schema kAsymmetricSigmatTransport =
    WithSpares("AsymmetricSigncryptSigmatTransport",
               {Message(1, kEntityId), Message(2, kEmailKid), Message(3, kStringWrapper),
                Message(4, kBytesWrapper), Message(5, kEntityId), Message(6, kBytesWrapper)});

void Fill(Random& r, email_crypto::EntityID& m) {
  Maybe(r, [&] { m.set_id(r.Blob()); });
  Maybe(r, [&] { m.mutable_cloud_id()->set_id(r.UInt32()); });
  Maybe(r, [&] { m.set_entity_type(r.UInt32()); });
  FillSpares(r, m);
}

void Fill(Random& r, email_crypto::EmailKID& m) {
  Maybe(r, [&] { m.set_key_type(r.UInt32()); });
  Maybe(r, [&] { m.set_generation(r.UInt32()); });
  FillSpares(r, m);
}

void Fill(Random& r, email_crypto::SigningKID& m) {
  Maybe(r, [&] { Fill(r, *m.mutable_kid()); });
  Maybe(r, [&] { m.set_device_id(r.Blob()); });
  FillSpares(r, m);
}

void Fill(Random& r, email_crypto::EntitySnapshot& m) {
  Maybe(r, [&] { m.mutable_user_sigchain_seqno()->set_seqno(r.UInt64()); });
  Maybe(r, [&] { m.mutable_adn()->set_domain(r.Blob()); });
  FillSpares(r, m);
}

void Fill(Random& r, raradiver::v1::HistoryTreeRoot& m) {
  Maybe(r, [&] { m.mutable_epno()->set_number(r.UInt64()); });
  Maybe(r, [&] { m.mutable_root()->set_hash(r.Blob()); });
  Maybe(r, [&] { m.mutable_cloud_id()->set_id(r.UInt32()); });
  FillSpares(r, m);
}

void Fill(Random& r, email_crypto::RecipientBoxes_RecipientBox& m) {
  Maybe(r, [&] { Fill(r, *m.mutable_recipient_id()); });
  Maybe(r, [&] { Fill(r, *m.mutable_recipient_encryption_kid()); });
  Maybe(r, [&] { m.mutable_recipient_public_encryption_key()->set_key(r.Blob()); });
  Maybe(r, [&] { m.mutable_recipient_email_address()->set_email(r.Blob()); });
  Maybe(r, [&] { m.set_sealed_key_box(r.Blob()); });
  Maybe(r, [&] { Fill(r, *m.mutable_recipient_snapshot()); });
  FillSpares(r, m);
}

template <typename M>
M Make(Random& r);

template <>
email_crypto::EntityID Make(Random& r) {
  email_crypto::EntityID m;
  Fill(r, m);
  return m;
}

template <>
email_crypto::X25519PublicKey Make(Random& r) {
  email_crypto::X25519PublicKey m;
  Maybe(r, [&] { Fill(r, *m.mutable_kid()); });
  Maybe(r, [&] { m.mutable_public_key()->set_key(r.Blob()); });
  FillSpares(r, m);
  return m;
}

template <>
email_crypto::SigningKID Make(Random& r) {
  email_crypto::SigningKID m;
  Fill(r, m);
  return m;
}

template <>
email_crypto::EntitySnapshot Make(Random& r) {
  email_crypto::EntitySnapshot m;
  Fill(r, m);
  return m;
}

template <>
email_crypto::RecipientBoxes Make(Random& r) {
  email_crypto::RecipientBoxes m;
  for (int i = r.Count(); i > 0; --i) Fill(r, *m.add_boxes());
  FillSpares(r, m);
  return m;
}

template <>
email_crypto::Manifest Make(Random& r) {
  email_crypto::Manifest m;
  for (int i = r.Count(); i > 0; --i) {
    auto* entry = m.add_entries();
    Maybe(r, [&] { entry->set_piece_key(r.Blob()); });
    Maybe(r, [&] { entry->mutable_ciphertext_hash()->set_hash(r.Blob()); });
    FillSpares(r, *entry);
  }
  FillSpares(r, m);
  return m;
}

template <>
email_crypto::RecipientSigMaterial Make(Random& r) {
  email_crypto::RecipientSigMaterial m;
  Maybe(r, [&] { Fill(r, *m.mutable_signer_id()); });
  Maybe(r, [&] { Fill(r, *m.mutable_signer_kid()); });
  Maybe(r, [&] { m.mutable_public_signing_key()->set_key(r.Blob()); });
  Maybe(r, [&] { m.mutable_signer_email_address()->set_email(r.Blob()); });
  Maybe(r, [&] { m.mutable_ephemeral_sender_public_encryption_key()->set_key(r.Blob()); });
  Maybe(r, [&] { Fill(r, *m.mutable_recipient_id()); });
  Maybe(r, [&] { Fill(r, *m.mutable_recipient_encryption_kid()); });
  Maybe(r, [&] { m.mutable_recipient_public_encryption_key()->set_key(r.Blob()); });
  Maybe(r, [&] { m.mutable_recipient_email_address()->set_email(r.Blob()); });
  Maybe(r, [&] { m.mutable_manifest_ciphertext_hash()->set_hash(r.Blob()); });
  Maybe(r, [&] { m.mutable_bcc_commitment()->set_hash(r.Blob()); });
  Maybe(r, [&] { m.set_manifest_version(r.UInt64()); });
  Maybe(r, [&] { Fill(r, *m.mutable_jtt_root()); });
  Maybe(r, [&] { m.mutable_sender_email_address()->set_email(r.Blob()); });
  Maybe(r, [&] { FillSpares(r, *m.mutable_sigmat_xport()); });
  FillUnusedSpares(r, m);
  return m;
}

template <>
email_crypto::RecipientCommitmentSigMaterial Make(Random& r) {
  email_crypto::RecipientCommitmentSigMaterial m;
  for (int i = r.Count(); i > 0; --i) {
    auto* hash = m.add_recipient_commitments();
    Maybe(r, [&] { hash->set_hash(r.Blob()); });
  }
  FillUnusedSpares(r, m);
  return m;
}

template <>
email_crypto::RecipientSigchainAccessTokenSigmat Make(Random& r) {
  email_crypto::RecipientSigchainAccessTokenSigmat m;
  Maybe(r, [&] { Fill(r, *m.mutable_signer_id()); });
  Maybe(r, [&] { m.mutable_public_signing_key()->set_key(r.Blob()); });
  Maybe(r, [&] { Fill(r, *m.mutable_recipient_id()); });
  Maybe(r, [&] { m.mutable_manifest_ciphertext_hash()->set_hash(r.Blob()); });
  Maybe(r, [&] { Fill(r, *m.mutable_jtt_root()); });
  FillUnusedSpares(r, m);
  return m;
}

template <>
email_crypto::SigncryptSigTransport Make(Random& r) {
  email_crypto::SigncryptSigTransport m;
  Maybe(r, [&] { Fill(r, *m.mutable_signer_entity_id()); });
  Maybe(r, [&] { Fill(r, *m.mutable_signer_kid()); });
  Maybe(r, [&] { m.mutable_signer_email()->set_email(r.Blob()); });
  Maybe(r, [&] { Fill(r, *m.mutable_encryption_entity_id()); });
  Maybe(r, [&] { Fill(r, *m.mutable_encryption_kid()); });
  Maybe(r, [&] { m.mutable_encryption_email()->set_email(r.Blob()); });
  FillSpares(r, m);
  return m;
}

template <>
email_crypto::SigncryptSigMaterial Make(Random& r) {
  email_crypto::SigncryptSigMaterial m;
  Maybe(r, [&] { m.mutable_associated_data_hash()->set_hash(r.Blob()); });
  Maybe(r, [&] { m.mutable_signing_key()->set_key(r.Blob()); });
  Maybe(r, [&] { m.set_symmetric_key(r.Blob()); });
  Maybe(r, [&] { m.set_padded_metadata(r.Blob()); });
  FillUnusedSpares(r, m);
  return m;
}

template <>
email_crypto::AsymmetricSigncryptSigmatTransport Make(Random& r) {
  email_crypto::AsymmetricSigncryptSigmatTransport m;
  Maybe(r, [&] { Fill(r, *m.mutable_encryption_id()); });
  Maybe(r, [&] { Fill(r, *m.mutable_encryption_kid()); });
  Maybe(r, [&] { m.mutable_encryption_email()->set_email(r.Blob()); });
  Maybe(r, [&] { m.mutable_public_encryption_key()->set_key(r.Blob()); });
  Maybe(r, [&] { Fill(r, *m.mutable_owner_id()); });
  Maybe(r, [&] { m.mutable_ephemeral_public_encryption_key()->set_key(r.Blob()); });
  FillSpares(r, m);
  return m;
}

constexpr int kRounds = 150;

TEST(EmailCryptoWoofDifferentialTest, IdentifierMessages) {
  using namespace email_crypto;
  ExpectDigestsAgree<EntityID>(kEntityId, 1, kRounds, Make<EntityID>);
  ExpectDigestsAgree<X25519PublicKey>(kX25519PublicKey, 2, kRounds, Make<X25519PublicKey>);
  ExpectDigestsAgree<SigningKID>(kSigningKid, 3, kRounds, Make<SigningKID>);
  ExpectDigestsAgree<EntitySnapshot>(kEntitySnapshot, 4, kRounds, Make<EntitySnapshot>);
}

TEST(EmailCryptoWoofDifferentialTest, ManifestAndBoxMessages) {
  using namespace email_crypto;
  ExpectDigestsAgree<RecipientBoxes>(kBoxes, 5, kRounds, Make<RecipientBoxes>);
  ExpectDigestsAgree<Manifest>(kManifest, 6, kRounds, Make<Manifest>);
  ExpectDigestsAgree<RecipientSigMaterial>(kSigMaterial, 7, kRounds, Make<RecipientSigMaterial>);
  ExpectDigestsAgree<RecipientCommitmentSigMaterial>(kCommitmentMaterial, 8, kRounds,
                                                     Make<RecipientCommitmentSigMaterial>);
  ExpectDigestsAgree<RecipientSigchainAccessTokenSigmat>(kTokenSigmat, 9, kRounds,
                                                         Make<RecipientSigchainAccessTokenSigmat>);
}

TEST(EmailCryptoWoofDifferentialTest, SigncryptionMessages) {
  using namespace email_crypto;
  ExpectDigestsAgree<SigncryptSigTransport>(kSigncryptSigTransport, 10, kRounds,
                                            Make<SigncryptSigTransport>);
  ExpectDigestsAgree<SigncryptSigMaterial>(kSigncryptSigMaterial, 11, kRounds,
                                           Make<SigncryptSigMaterial>);
  ExpectDigestsAgree<AsymmetricSigncryptSigmatTransport>(kAsymmetricSigmatTransport, 12, kRounds,
                                                         Make<AsymmetricSigncryptSigmatTransport>);
}

}  // namespace
}  // namespace jexobase
