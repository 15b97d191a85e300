#pragma once

// What a sender knows of a mail entity: its address and id, its latest
// encryption key, its devices' signing keys and the chain facts behind its
// fingerprint.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/entity_type.h"
#include "core/chain_type.h"
#include "email_crypto/email_crypto.pb.h"
#include "keymaterial/email/device_signing_public_key.h"
#include "keymaterial/email/email_x25519_public_key.h"
#include "keymaterial/email/normalized_jxmail_address.h"
#include "keymaterial/email/signer_requirement.h"
#include "keymaterial/fp_sigchain_tails.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase::jxmail {

class EmailEntity {
 public:
  EmailEntity(NormalizedJxmailAddress address, const email_crypto::EntityID& id,
              const std::optional<EmailX25519PublicKey>& key,
              const std::vector<DeviceSigningPublicKey>& signing_keys,
              const std::optional<uint64_t>& seqno, const std::string& adn,
              const FPSigchainTails& tails);
  EmailEntity(NormalizedJxmailAddress address, const email_crypto::EntityID& id,
              const std::optional<EmailX25519PublicKey>& key, const std::optional<uint64_t>& seqno,
              const std::string& adn, const FPSigchainTails& tails);
  // `entity_id` is the hex text of the serialised id (parseEntityID).
  EmailEntity(NormalizedJxmailAddress address, const std::string& entity_id,
              const EmailX25519PublicKey& key, const std::optional<uint64_t>& seqno,
              const std::string& adn, const FPSigchainTails& tails);
  EmailEntity(const EmailEntity&) = default;
  EmailEntity& operator=(const EmailEntity&) = default;
  EmailEntity(EmailEntity&&) = default;
  EmailEntity& operator=(EmailEntity&&) = default;
  virtual ~EmailEntity();

  // Entities without signature chains, named by their address. The three
  // with a seed get that seed's one-message key of generation 1.
  static EmailEntity ExternalPlaintextEntity(const NormalizedJxmailAddress& address,
                                             const SecretKeySeedBase& seed);
  static EmailEntity PlaintextGroupEntity(const NormalizedJxmailAddress& address,
                                          const SecretKeySeedBase& seed);
  // The only one with a seqno (0).
  static EmailEntity PreprovisionEntity(const NormalizedJxmailAddress& address,
                                        const SecretKeySeedBase& seed);
  static EmailEntity PasswordEntity(const NormalizedJxmailAddress& address,
                                    const SecretKeySeedBase& seed);
  // Placeholders without an encryption key.
  static EmailEntity DraftEntity(const NormalizedJxmailAddress& address);
  static EmailEntity VirtualEntity(const NormalizedJxmailAddress& address);

  NormalizedJxmailAddress get_email_address() const { return address_; }
  email_crypto::EntityID get_entity_id() const { return entity_id_; }
  EntityType get_entity_type() const { return parse_entity_type(entity_id_.entity_type()); }
  bool has_encryption_key() const { return encryption_key_.has_value(); }
  // Absent: ClientException 1/76.
  const EmailX25519PublicKey& get_latest_encryption_key() const;
  bool has_seqno() const { return seqno_.has_value(); }
  // Absent: ClientException 1/76.
  uint64_t get_seqno() const;
  const std::string& get_adn() const { return adn_; }
  FPSigchainTails get_fp_tails() const { return fp_tails_; }
  std::string get_fingerprint() const { return fp_tails_.GetFingerprint(); }
  raradiver::v1::LinkHash get_sigchain_tail(ChainType type) const {
    return fp_tails_.GetHash(type);
  }

  // The first signing key that `kid` names, when it satisfies `requirement`
  // (ClientException 1/76 otherwise); none: KeyAccessError 1.
  virtual DeviceSigningPublicKey get_signing_key_by_kid(const email_crypto::SigningKID& kid,
                                                        SignerRequirement requirement) const;
  virtual std::vector<DeviceSigningPublicKey> get_all_signing_keys() const;

  // Same address and the same canonical hash of the entity id.
  bool equals(const NormalizedJxmailAddress& address, const email_crypto::EntityID& id) const;
  bool operator==(const EmailEntity& other) const {
    return equals(other.address_, other.entity_id_);
  }
  bool operator!=(const EmailEntity& other) const { return !(*this == other); }
  // By address only.
  bool operator<(const EmailEntity& other) const { return address_ < other.address_; }

  // "EmailEntity[<address>, id=<id bytes>, cloud=<n>, type=<name>, gen=<n>]".
  // Both forms need the encryption key (ClientException 1/76).
  std::string printf() const;
  // "<" + first five hex digits of the id bytes + "|" + generation + ">".
  std::string printf_short() const;

 private:
  NormalizedJxmailAddress address_;
  email_crypto::EntityID entity_id_;
  std::optional<EmailX25519PublicKey> encryption_key_;
  std::vector<DeviceSigningPublicKey> signing_keys_;
  std::optional<uint64_t> seqno_;
  std::string adn_;
  FPSigchainTails fp_tails_;
};

}  // namespace jexobase::jxmail
