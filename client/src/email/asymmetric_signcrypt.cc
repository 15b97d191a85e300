#include "email/asymmetric_signcrypt.h"

#include "core/client_exception.h"
#include "core/proto_at.h"
#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "email/metadata_signcrypt.h"
#include "zududur/cpp/curve25519_key_pair.h"
#include "zududur/cpp/secret_key.h"
#include "zududur/cpp/secret_key_seed.h"
#include "zududur/cpp/size_checks.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::jxmail {
namespace {

constexpr auto kUndecryptable = static_cast<InternalErrorExtendedCode>(51);

[[noreturn]] void Refuse(const std::string& why) {
  throw ClientException(1, "asymmetric_decrypt_metadata: " + why, kUndecryptable);
}

// The entity both sides derive for one record: its seed and its signing key
// come from the exchange, salted with the record's digest.
EmailEntityWithSecrets DerivedEntity(const jexobox::encryption::symmetric::SecretKey& shared,
                                     const email_crypto::AsymmetricSigncryptSigmatTransport& record,
                                     const AsymmetricSigncryptConfig& config) {
  const auto derived = SecretKey::DeriveFrom(shared, config.x25519_label, WoofDigest(record));
  return EmailEntityWithSecrets::EntityFromServerDHSeed(SecretKeySeedBase(derived.GetSecretKey()));
}

}  // namespace

std::string asymmetric_encrypt_metadata(const EmailEntity& owner,
                                        const EmailEntityWithSecrets* signer,
                                        const std::vector<EmailEntity>& recipients,
                                        const std::string& plaintext,
                                        const AsymmetricSigncryptConfig& config) {
  email_crypto::AsymmetricSigncryptCiphertextTransport result;
  for (const auto& recipient : recipients) {
    if (recipient.get_entity_type() == EntityType::VIRTUAL_USER) continue;
    const auto ephemeral = Curve25519KeyPair::KeyGen();
    const auto& recipient_key = recipient.get_latest_encryption_key();

    auto* record = result.add_sigmat_transports();
    *record->mutable_encryption_id() = recipient.get_entity_id();
    *record->mutable_encryption_kid() = recipient_key.get_kid();
    record->mutable_public_encryption_key()->set_key(
        containerToProtoBytes(recipient_key.get_public_key()));
    record->mutable_encryption_email()->set_email(recipient.get_email_address().ToString());
    *record->mutable_owner_id() = owner.get_entity_id();
    record->mutable_ephemeral_public_encryption_key()->set_key(
        containerToProtoBytes(ephemeral.PublicKey()));

    const auto derived = DerivedEntity(
        ephemeral.DiffieHellmanExchange(recipient_key.get_public_key()), *record, config);
    *result.add_ciphertexts() = protoParseFromString<email_crypto::SigncryptCiphertextTransport>(
        encrypt_and_sign_metadata(signer ? *signer : derived, derived, plaintext, config));
  }
  return result.SerializeAsString();
}

VerifiedMetadata asymmetric_decrypt_metadata(
    const EmailEntity& owner, const EmailEntity* signer, const EmailEntityWithSecrets* reader,
    const email_crypto::AsymmetricSigncryptCiphertextTransport& transport,
    const AsymmetricSigncryptConfig& config) {
  if (!reader) Refuse("must provide an encryption entity.");
  const int records = transport.sigmat_transports_size();
  if (records != transport.ciphertexts_size()) {
    Refuse("malformed AsymmetricSigncryptCiphertextTransport, sigmat xport length=" +
           std::to_string(records) +
           " must equal payload ciphertext length=" + std::to_string(transport.ciphertexts_size()));
  }
  for (int i = 0; i < records; ++i) {
    const auto& sent = ProtoAt(transport.sigmat_transports(), i, "asymmetric_decrypt_metadata");
    const auto& ciphertext = ProtoAt(transport.ciphertexts(), i, "asymmetric_decrypt_metadata");
    if (!reader->equals(NormalizedJxmailAddress(sent.encryption_email().email()),
                        sent.encryption_id())) {
      continue;
    }
    auto record = sent;
    *record.mutable_owner_id() = owner.get_entity_id();

    jexobox::encryption::asymmetric::PublicKey ephemeral;
    jexobox::util::check_length_and_copy(ephemeral, record.ephemeral_public_encryption_key().key(),
                                         "from_string: PublicKey k");
    const auto shared =
        reader->get_seed_by_kid(record.encryption_kid()).X25519().DiffieHellmanExchange(ephemeral);
    const auto derived = DerivedEntity(shared, record, config);
    return decrypt_and_verify_metadata(signer ? *signer : derived, derived, ciphertext, config);
  }
  Refuse("no ciphertext found for: " + reader->get_email_address().ToString());
}

}  // namespace jexobase::jxmail
