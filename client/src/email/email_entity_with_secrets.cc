#include "email/email_entity_with_secrets.h"

#include <utility>

#include "core/client_exception.h"
#include "email/entity_query_error.h"

namespace jexobase::jxmail {

EmailEntityWithSecrets::EmailEntityWithSecrets(NormalizedJxmailAddress address,
                                               const email_crypto::EntityID& id,
                                               std::vector<EmailSeed>&& seeds,
                                               std::optional<DeviceSigningKeyPair>&& current,
                                               std::vector<DeviceSigningPublicKey>&& others,
                                               const uint64_t& seqno, const std::string& adn,
                                               const FPSigchainTails& tails)
    : EmailEntity(std::move(address), id, latest_seed_to_pk(seeds), {}, seqno, adn, tails),
      seeds_(std::move(seeds)),
      current_signing_keypair_(std::move(current)),
      other_signing_keys_(std::move(others)) {}

const EmailSeed& EmailEntityWithSecrets::get_latest_seed() const {
  if (seeds_.empty()) {
    throw ClientException(1, "get_latest_seed: Invalid EmailEntityWithSecrets, no seeds",
                          kEntityQueryFailed);
  }
  return seeds_.back();
}

const DeviceSigningKeyPair& EmailEntityWithSecrets::get_current_signing_keypair() const {
  if (!current_signing_keypair_) {
    throw ClientException(1, "get_current_signing_keypair: current signing key not found",
                          kEntityQueryFailed);
  }
  return *current_signing_keypair_;
}

std::vector<DeviceSigningPublicKey> EmailEntityWithSecrets::get_all_signing_keys() const {
  std::vector<DeviceSigningPublicKey> keys = other_signing_keys_;
  if (current_signing_keypair_) keys.push_back(current_signing_keypair_->to_public_key());
  return keys;
}

EmailX25519PublicKey latest_seed_to_pk(const std::vector<EmailSeed>& seeds) {
  if (seeds.empty()) {
    throw ClientException(
        1, "latest_seed_to_pk: Cannot construct EmailEntityWithSecrets without any seeds",
        kEntityQueryFailed);
  }
  const EmailSeed& latest = seeds.back();
  return EmailX25519PublicKey(latest.X25519().PublicKey(), latest.get_key_generation(),
                              latest.get_key_type());
}

}  // namespace jexobase::jxmail
