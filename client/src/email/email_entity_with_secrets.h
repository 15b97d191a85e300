#pragma once

// A mail entity as only the entity itself holds it: its e-mail seeds, this
// device's signing key pair and the public signing keys of its other
// devices. The public part's signing-key list stays empty; its encryption
// key is that of the last seed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "email/device_signing_key_pair.h"
#include "email/device_signing_public_key.h"
#include "email/email_entity.h"
#include "email/email_seed.h"

namespace jexobase::jxmail {

class EmailEntityWithSecrets : public EmailEntity {
 public:
  // `seeds` ascend by generation and must not be empty (ClientException
  // 1/76); a last seed that carries a KeyAccessError throws that error.
  EmailEntityWithSecrets(NormalizedJxmailAddress address, const email_crypto::EntityID& id,
                         std::vector<EmailSeed>&& seeds,
                         std::optional<DeviceSigningKeyPair>&& current,
                         std::vector<DeviceSigningPublicKey>&& others, const uint64_t& seqno,
                         const std::string& adn, const FPSigchainTails& tails);

  const std::vector<EmailSeed>& get_seeds() const { return seeds_; }
  // No seeds: ClientException 1/76.
  const EmailSeed& get_latest_seed() const;
  // None: ClientException 1/76.
  const DeviceSigningKeyPair& get_current_signing_keypair() const;
  // The other devices' keys, then this device's.
  std::vector<DeviceSigningPublicKey> get_all_signing_keys() const override;

 private:
  std::vector<EmailSeed> seeds_;
  std::optional<DeviceSigningKeyPair> current_signing_keypair_;
  std::vector<DeviceSigningPublicKey> other_signing_keys_;
};

// The public key of the last seed, with its generation and key type.
EmailX25519PublicKey latest_seed_to_pk(const std::vector<EmailSeed>& seeds);

}  // namespace jexobase::jxmail
