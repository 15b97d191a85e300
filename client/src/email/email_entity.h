#pragma once

// What a sender knows of a mail entity: its address and id, its latest
// encryption key, its devices' signing keys and the chain facts behind its
// fingerprint.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contacts/fp_sigchain_tails.h"
#include "email/device_signing_public_key.h"
#include "email/email_x25519_public_key.h"
#include "email/entity_type.h"
#include "email/normalized_jxmail_address.h"
#include "email_crypto/email_crypto.pb.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase::jxmail {

class EmailEntity {
 public:
  EmailEntity(NormalizedJxmailAddress address, const email_crypto::EntityID& id,
              const std::optional<EmailX25519PublicKey>& key,
              const std::vector<DeviceSigningPublicKey>& signing_keys,
              const std::optional<uint64_t>& seqno, const std::string& adn,
              const FPSigchainTails& tails);
  EmailEntity(const EmailEntity&) = default;
  EmailEntity& operator=(const EmailEntity&) = default;
  EmailEntity(EmailEntity&&) = default;
  EmailEntity& operator=(EmailEntity&&) = default;
  virtual ~EmailEntity();

  // Entities without signature chains: the id is the address itself; no
  // signing keys, ADN or tails. The two with a seed are sent mail under the
  // key of that one-message seed.
  static EmailEntity PlaintextGroupEntity(const NormalizedJxmailAddress& address,
                                          const SecretKeySeedBase& seed);
  static EmailEntity PreprovisionEntity(const NormalizedJxmailAddress& address,
                                        const SecretKeySeedBase& seed);
  static EmailEntity VirtualEntity(const NormalizedJxmailAddress& address);

  const NormalizedJxmailAddress& get_email_address() const { return address_; }
  const email_crypto::EntityID& get_entity_id() const { return entity_id_; }
  EntityType get_entity_type() const { return parse_entity_type(entity_id_.entity_type()); }
  bool has_encryption_key() const { return encryption_key_.has_value(); }
  // Absent: ClientException 1/76.
  const EmailX25519PublicKey& get_latest_encryption_key() const;
  bool has_seqno() const { return seqno_.has_value(); }
  // Absent: ClientException 1/76.
  uint64_t get_seqno() const;
  const std::string& get_adn() const { return adn_; }
  const FPSigchainTails& get_fp_tails() const { return fp_tails_; }
  std::string get_fingerprint() const { return fp_tails_.GetFingerprint(); }

  virtual std::vector<DeviceSigningPublicKey> get_all_signing_keys() const;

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
