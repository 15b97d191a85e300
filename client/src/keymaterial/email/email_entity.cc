#include "keymaterial/email/email_entity.h"

#include <utility>

#include "core/client_exception.h"
#include "core/enum_names.h"
#include "core/hex.h"
#include "keymaterial/email/email_names.h"
#include "keymaterial/email/email_seed.h"
#include "keymaterial/email/entity_id.h"
#include "keymaterial/email/entity_query_error.h"
#include "keymaterial/email/key_type.h"
#include "zududur/cpp/key_access_error.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::jxmail {
namespace {

// The public half of a one-message seed of generation 1.
EmailX25519PublicKey OneMessageKey(const SecretKeySeedBase& seed, KeyType type) {
  const EmailSeed one_message(seed, 1, type);
  return EmailX25519PublicKey(one_message.X25519().PublicKey(), 1, type);
}

}  // namespace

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

EmailEntity::EmailEntity(NormalizedJxmailAddress address, const email_crypto::EntityID& id,
                         const std::optional<EmailX25519PublicKey>& key,
                         const std::optional<uint64_t>& seqno, const std::string& adn,
                         const FPSigchainTails& tails)
    : EmailEntity(std::move(address), id, key, {}, seqno, adn, tails) {}

EmailEntity::EmailEntity(NormalizedJxmailAddress address, const std::string& entity_id,
                         const EmailX25519PublicKey& key, const std::optional<uint64_t>& seqno,
                         const std::string& adn, const FPSigchainTails& tails)
    : EmailEntity(std::move(address), parseEntityID(entity_id), key, {}, seqno, adn, tails) {}

EmailEntity::~EmailEntity() = default;

EmailEntity EmailEntity::ExternalPlaintextEntity(const NormalizedJxmailAddress& address,
                                                 const SecretKeySeedBase& seed) {
  return EmailEntity(address, make_external_entity_id(address),
                     OneMessageKey(seed, KeyType::EXTERNAL_PLAINTEXT), std::nullopt, "", {});
}

EmailEntity EmailEntity::PlaintextGroupEntity(const NormalizedJxmailAddress& address,
                                              const SecretKeySeedBase& seed) {
  return EmailEntity(address, make_plaintext_group_entity_id(address),
                     OneMessageKey(seed, KeyType::EXTERNAL_PLAINTEXT), std::nullopt, "", {});
}

EmailEntity EmailEntity::PreprovisionEntity(const NormalizedJxmailAddress& address,
                                            const SecretKeySeedBase& seed) {
  return EmailEntity(address, make_preprovision_entity_id(address),
                     OneMessageKey(seed, KeyType::EXTERNAL_PLAINTEXT), 0, "", {});
}

EmailEntity EmailEntity::PasswordEntity(const NormalizedJxmailAddress& address,
                                        const SecretKeySeedBase& seed) {
  return EmailEntity(address, make_external_entity_id(address),
                     OneMessageKey(seed, KeyType::EXTERNAL_PASSWORD_ENCRYPTED), std::nullopt, "",
                     {});
}

EmailEntity EmailEntity::DraftEntity(const NormalizedJxmailAddress& address) {
  return EmailEntity(address, make_address_entity_id(address, EntityType::UNKNOWN), std::nullopt,
                     std::nullopt, "", {});
}

EmailEntity EmailEntity::VirtualEntity(const NormalizedJxmailAddress& address) {
  return EmailEntity(address, make_address_entity_id(address, EntityType::VIRTUAL_USER),
                     std::nullopt, std::nullopt, "", {});
}

const EmailX25519PublicKey& EmailEntity::get_latest_encryption_key() const {
  if (!encryption_key_) {
    throw ClientException(1, std::string(__func__) + ": encryption key not set",
                          kEntityQueryFailed);
  }
  return *encryption_key_;
}

uint64_t EmailEntity::get_seqno() const {
  if (!seqno_)
    throw ClientException(1, std::string(__func__) + ": seqno not set", kEntityQueryFailed);
  return *seqno_;
}

DeviceSigningPublicKey EmailEntity::get_signing_key_by_kid(const email_crypto::SigningKID& kid,
                                                           SignerRequirement requirement) const {
  for (const DeviceSigningPublicKey& key : signing_keys_) {
    if (!key.equals(kid)) continue;
    check_satisfies_requirement(key, requirement);
    return key;
  }
  throw KeyAccessError(1, "signing key not found for device_id=" + kid.device_id() +
                              ", gen=" + std::to_string(kid.kid().generation()) + " in entity " +
                              address_.ToString());
}

std::vector<DeviceSigningPublicKey> EmailEntity::get_all_signing_keys() const {
  return signing_keys_;
}

bool EmailEntity::equals(const NormalizedJxmailAddress& address,
                         const email_crypto::EntityID& id) const {
  return address_ == address && WoofDigest(entity_id_) == WoofDigest(id);
}

std::string EmailEntity::printf() const {
  const uint32_t generation = get_latest_encryption_key().get_generation();
  return "EmailEntity[" + address_.ToString() + ", id=" + entity_id_.id() +
         ", cloud=" + std::to_string(entity_id_.cloud_id().id()) +
         ", type=" + to_string(get_entity_type()) + ", gen=" + std::to_string(generation) + "]";
}

std::string EmailEntity::printf_short() const {
  const uint32_t generation = get_latest_encryption_key().get_generation();
  // Appended piece by piece: GCC 12 at -O3 takes "<" + a temporary for an
  // overlapping copy and fails the release build.
  std::string out = "<";
  out += hexEncodeUnchecked(entity_id_.id()).substr(0, 5);
  out += "|";
  out += std::to_string(generation);
  out += ">";
  return out;
}

}  // namespace jexobase::jxmail
