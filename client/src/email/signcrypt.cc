/*
 * Seals metadata in two layers, signature inside encryption, and opens it by undoing them in
 * reverse. Both directions compute the signed digest through one helper, so the transport, signer
 * key, symmetric key and plaintext must match byte for byte on both sides. Opening goes from
 * version to decryption, claimed digest and signature, and a failure at one step ends the call
 * before plaintext is handed out.
 */
#include "email/signcrypt.h"

#include <array>

#include "core/client_exception.h"
#include "core/hex.h"
#include "core/proto_at.h"
#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "email/cake_key.h"
#include "zududur/cpp/cake/whole_string.h"
#include "zududur/cpp/signing_key_verifying_only.h"
#include "zududur/cpp/size_checks.h"
#include "zududur/cpp/wipers.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::jxmail {
namespace {

using Digest = std::array<uint8_t, 32>;

// Carried by the digest mismatch in designcrypt and no other throw here, so callers can tell the
// two sides' inputs disagreeing from other failures.
constexpr auto kMismatch = static_cast<InternalErrorExtendedCode>(51);

// The digest that is signed: of the transport's digest, the signer's public
// key, the symmetric key and the plaintext.
Digest MaterialDigest(const email_crypto::SigncryptSigTransport& transport,
                      const jexobox::signing::PublicKey& public_key,
                      const jexobox::encryption::symmetric::SecretKey& key,
                      const std::string& plaintext) {
  // The material itself is never sent: only its digest leaves this function, and the reader
  // rebuilds it from its own inputs.
  email_crypto::SigncryptSigMaterial material;
  material.mutable_associated_data_hash()->set_hash(containerToProtoBytes(WoofDigest(transport)));
  material.mutable_signing_key()->set_key(containerToProtoBytes(public_key));
  material.set_symmetric_key(containerToProtoBytes(key));
  const jexobox::util::StringWiper wipe_key{material.mutable_symmetric_key()};
  material.set_padded_metadata(plaintext);
  const jexobox::util::StringWiper wipe_plaintext{material.mutable_padded_metadata()};
  return WoofDigest(material);
}

// An absent version passes, and so does any first value but 0: [] and [1] return, [0] throws.
// Later elements are not looked at.
void RefuseVersionZero(const email_crypto::SigncryptSigTransport& transport) {
  const auto& versions = transport.spare_fields().uint64s();
  if (versions.empty() || ProtoAt(versions, 0, "designcrypt") != 0) return;
  throw ClientException(16,
                        "designcrypt: metadata received with manifest version too old: 0, "
                        "min version " +
                            std::to_string(kMetadataVersion),
                        EXT_CODE_NONE);
}

}  // namespace

// The transport must be complete before this call, since its digest is signed; a field changed
// afterwards makes designcrypt refuse the result.
std::string signcrypt(const DeviceSigningKeyPair& signing_key,
                      const jexobox::encryption::symmetric::SecretKey& key,
                      const std::string& signing_label, const std::string& plaintext,
                      const email_crypto::SigncryptSigTransport& transport) {
  const auto& pair = signing_key.get_keypair();
  const Digest material_digest = MaterialDigest(transport, pair.PublicKey(), key, plaintext);

  email_crypto::SigncryptEncryptionPayload payload;
  payload.mutable_signature()->set_sig(
      containerToProtoBytes(pair.Sign(signing_label, material_digest)));
  // This field holds the digest of the whole material, whereas the field of the same name inside
  // the material holds the transport's digest alone.
  payload.mutable_associated_data_hash()->set_hash(containerToProtoBytes(material_digest));
  payload.set_padded_metadata(plaintext);
  const jexobox::util::StringWiper wipe_plaintext{payload.mutable_padded_metadata()};
  std::string serialized = payload.SerializeAsString();
  // The serialised payload is a second copy of the plaintext, so it needs a wiper of its own.
  const jexobox::util::StringWiper wipe_serialized{&serialized};
  return cake_aes::encrypt(CakeKey(key).bytes, serialized);
}

std::string designcrypt(const DeviceSigningPublicKey& signer_key,
                        const jexobox::encryption::symmetric::SecretKey& key,
                        const std::string& signing_label, const std::string& ciphertext,
                        const email_crypto::SigncryptSigTransport& transport) {
  RefuseVersionZero(transport);

  std::string decrypted = cake_aes::decrypt(CakeKey(key).bytes, ciphertext);
  const jexobox::util::StringWiper wipe_decrypted{&decrypted};
  auto payload = protoParseFromString<email_crypto::SigncryptEncryptionPayload>(decrypted);
  const jexobox::util::StringWiper wipe_plaintext{payload.mutable_padded_metadata()};

  // Built from the signer key the caller expects, not from anything in the payload, so a payload
  // made by another device already fails the comparison below.
  const Digest material_digest =
      MaterialDigest(transport, signer_key.get_public_key(), key, payload.padded_metadata());
  const std::string& claimed = payload.associated_data_hash().hash();
  // Compared as byte strings: a claimed digest that is missing or of another length counts as a
  // mismatch too.
  if (claimed != containerToProtoBytes(material_digest)) {
    throw ClientException(1,
                          "designcrypt: associated_data: " + hexEncodeUnchecked(material_digest) +
                              " != " + hexEncodeUnchecked(claimed) + "sigmat",
                          kMismatch);
  }

  jexobox::signing::DetachedSig signature;
  // The signature arrives as a string of any length, while the target has a fixed size.
  jexobox::util::check_length_and_copy(signature, payload.signature().sig(),
                                       "from_string: DetachedSig k");
  SigningKeyVerifyingOnly(signer_key.get_public_key())
      .Verify(signing_label, material_digest, signature);
  // The returned copy is made before the wipers run at scope exit; wiping that copy is up to the
  // caller.
  return payload.padded_metadata();
}

}  // namespace jexobase::jxmail
