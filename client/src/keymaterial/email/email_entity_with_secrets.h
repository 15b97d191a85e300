#pragma once

// A mail entity as only the entity itself holds it: its e-mail seeds, this
// device's signing key pair and the public signing keys of its other
// devices. The public part's signing-key list stays empty; its encryption
// key is that of the last seed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keymaterial/email/device_signing_key_pair.h"
#include "keymaterial/email/device_signing_public_key.h"
#include "keymaterial/email/email_entity.h"
#include "keymaterial/email/email_seed.h"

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
  // `entity_id` is the hex text of the serialised id (parseEntityID).
  EmailEntityWithSecrets(NormalizedJxmailAddress address, const std::string& entity_id,
                         std::vector<EmailSeed>&& seeds,
                         std::optional<DeviceSigningKeyPair>&& current,
                         std::vector<DeviceSigningPublicKey>&& others, const uint64_t& seqno,
                         const std::string& adn, const FPSigchainTails& tails);

  // The entities of EmailEntity's named constructors as their holder has
  // them: the one seed, seqno 0, no signing keys.
  static EmailEntityWithSecrets ExternalPlaintextEntity(const NormalizedJxmailAddress& address,
                                                        const SecretKeySeedBase& seed);
  static EmailEntityWithSecrets PlaintextGroupEntity(const NormalizedJxmailAddress& address,
                                                     const SecretKeySeedBase& seed);
  static EmailEntityWithSecrets PreprovisionEntity(const NormalizedJxmailAddress& address,
                                                   const SecretKeySeedBase& seed);
  static EmailEntityWithSecrets PasswordEntity(const NormalizedJxmailAddress& address,
                                               const SecretKeySeedBase& seed);
  // The service's CSMS entity (at CSMSEntityIDLegacy when `legacy`): its
  // seed and its signing key both come from the 32 bytes of `seed_hex`
  // (CryptoException for another length).
  static EmailEntityWithSecrets CSMSEntity(const std::string& seed_hex, const uint32_t& generation,
                                           bool legacy);
  // The service's key-agreement entity, seed and signing key from `seed`.
  static EmailEntityWithSecrets EntityFromServerDHSeed(const SecretKeySeedBase& seed);

  const std::vector<EmailSeed>& get_seeds() const { return seeds_; }
  // No seeds: ClientException 1/76.
  const EmailSeed& get_latest_seed() const;
  // The first seed that `kid` names; a seed this device lacks throws its
  // KeyAccessError. None: KeyAccessError 50000 when `kid` is of a later
  // generation than any seed held, else ClientException 1/76.
  const EmailSeed& get_seed_by_kid(const email_crypto::EmailKID& kid) const;
  // None: ClientException 1/76.
  const DeviceSigningKeyPair& get_current_signing_keypair() const;
  // This device's key first, then the other devices' keys.
  DeviceSigningPublicKey get_signing_key_by_kid(const email_crypto::SigningKID& kid,
                                                SignerRequirement requirement) const override;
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
