#include "email/email_entity.h"

#include <utility>

#include "core/client_exception.h"
#include "email/email_seed.h"
#include "email/entity_query_error.h"

namespace jexobase::jxmail {

EmailEntity::EmailEntity(NormalizedJxmailAddress address, const email_crypto::EntityID& id,
                         const std::optional<EmailX25519PublicKey>& key,
                         const std::vector<DeviceSigningPublicKey>& signing_keys,
                         const std::optional<uint64_t>& seqno, const std::string& adn,
                         const FPSigchainTails& tails)
    : address_(std::move(address)),
      entity_id_(id),
      encryption_key_(key),
      signing_keys_(signing_keys),
      seqno_(seqno),
      adn_(adn),
      fp_tails_(tails) {}

EmailEntity::~EmailEntity() = default;

namespace {

email_crypto::EntityID addressEntityID(const NormalizedJxmailAddress& address, EntityType type) {
  email_crypto::EntityID id;
  id.set_id(address.ToString());
  id.set_entity_type(static_cast<uint32_t>(type));
  return id;
}

EmailX25519PublicKey oneMessageKey(const SecretKeySeedBase& seed) {
  const EmailSeed email_seed(seed, 1, KeyType::EXTERNAL_PLAINTEXT);
  return {email_seed.X25519().PublicKey(), email_seed.get_key_generation(),
          email_seed.get_key_type()};
}

}  // namespace

EmailEntity EmailEntity::PlaintextGroupEntity(const NormalizedJxmailAddress& address,
                                              const SecretKeySeedBase& seed) {
  return {address,
          addressEntityID(address, EntityType::PLAINTEXT_GROUP),
          oneMessageKey(seed),
          {},
          std::nullopt,
          "",
          FPSigchainTails()};
}

EmailEntity EmailEntity::PreprovisionEntity(const NormalizedJxmailAddress& address,
                                            const SecretKeySeedBase& seed) {
  return {address,
          addressEntityID(address, EntityType::PREPROVISION_USER),
          oneMessageKey(seed),
          {},
          uint64_t{0},
          "",
          FPSigchainTails()};
}

EmailEntity EmailEntity::VirtualEntity(const NormalizedJxmailAddress& address) {
  return {address,          addressEntityID(address, EntityType::VIRTUAL_USER),
          std::nullopt,     {},
          std::nullopt,     "",
          FPSigchainTails()};
}

const EmailX25519PublicKey& EmailEntity::get_latest_encryption_key() const {
  if (!encryption_key_) {
    throw ClientException(1, "get_latest_encryption_key: encryption key not set",
                          kEntityQueryFailed);
  }
  return *encryption_key_;
}

uint64_t EmailEntity::get_seqno() const {
  if (!seqno_) throw ClientException(1, "get_seqno: seqno not set", kEntityQueryFailed);
  return *seqno_;
}

std::vector<DeviceSigningPublicKey> EmailEntity::get_all_signing_keys() const {
  return signing_keys_;
}

}  // namespace jexobase::jxmail
