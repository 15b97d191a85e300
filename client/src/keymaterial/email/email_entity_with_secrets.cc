/*
 * Builds the secret-holding side of a mail entity and answers lookups of its seeds and signing
 * keys. The named constructors go through one helper for one-message entities or another for
 * service entities, and both end in the main constructor, which takes the public encryption key
 * from the last seed before it stores the list. From then on seed lookups read that list, while
 * signing-key lookups read the device's own pair together with the other devices' public keys.
 * Nothing here sorts the seeds, so the caller's ascending order decides which one counts as
 * latest.
 */
#include "keymaterial/email/email_entity_with_secrets.h"

#include <algorithm>
#include <gsl/util>
#include <utility>

#include "core/client_exception.h"
#include "core/hex.h"
#include "keymaterial/email/entity_id.h"
#include "keymaterial/email/entity_query_error.h"
#include "keymaterial/email/service_entity_addresses.h"
#include "zududur/cpp/ed25519.h"
#include "zududur/cpp/key_access_error.h"
#include "zududur/cpp/size_checks.h"

namespace jexobase::jxmail {
namespace {

// A code of its own lets a caller tell a seed newer than any held here from other KeyAccessErrors,
// such as the code 1 of a missing signing key.
constexpr int kSeedGenerationNotReceived = 50000;

// push_back can move the seed in, where an initializer list would copy the secret.
std::vector<EmailSeed> OneSeed(EmailSeed seed) {
  std::vector<EmailSeed> seeds;
  seeds.push_back(std::move(seed));
  return seeds;
}

// Callers choose only the id and the key type. With the generation fixed at 1, a kid of generation
// 2 gets KeyAccessError 50000 from get_seed_by_kid, since 1 < 2.
EmailEntityWithSecrets OneMessageEntity(const NormalizedJxmailAddress& address,
                                        const email_crypto::EntityID& id,
                                        const SecretKeySeedBase& seed, KeyType type) {
  return EmailEntityWithSecrets(address, id, OneSeed(EmailSeed(seed, 1, type)), std::nullopt, {}, 0,
                                "", {});
}

// A service entity: its seed also seeds its one signing key, whose device id
// is the entity's address.
EmailEntityWithSecrets ServiceEntity(const std::string& address_text, EntityType type,
                                     const SecretKeySeedBase& seed, uint32_t generation,
                                     KeyType key_type) {
  const NormalizedJxmailAddress address(address_text);
  std::optional<DeviceSigningKeyPair> pair;
  // The signing pair is generated straight from the seed bytes, while EmailSeed derives its
  // encryption pair under a label. Both carry the same generation, so a signing kid must name the
  // address as device id and this generation to match.
  pair.emplace(JBDeviceID(address_text), generation,
               SigningKeyPair(jexobox::signing::generate_keypair_from_seed(seed.Seed())),
               KeyValidity::CURRENT);
  return EmailEntityWithSecrets(address, make_address_entity_id(address, type),
                                OneSeed(EmailSeed(seed, generation, key_type)), std::move(pair), {},
                                0, "", {});
}

}  // namespace

// The base class is initialised first, so latest_seed_to_pk still sees the full list; the move
// into seeds_ comes after it. If it throws, the caller's seeds have not been moved from.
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

// The vectors and the key pair are passed on as references, so an id that fails to parse leaves
// them untouched in the caller's hands.
EmailEntityWithSecrets::EmailEntityWithSecrets(
    NormalizedJxmailAddress address, const std::string& entity_id, std::vector<EmailSeed>&& seeds,
    std::optional<DeviceSigningKeyPair>&& current, std::vector<DeviceSigningPublicKey>&& others,
    const uint64_t& seqno, const std::string& adn, const FPSigchainTails& tails)
    : EmailEntityWithSecrets(std::move(address), parseEntityID(entity_id), std::move(seeds),
                             std::move(current), std::move(others), seqno, adn, tails) {}

EmailEntityWithSecrets EmailEntityWithSecrets::ExternalPlaintextEntity(
    const NormalizedJxmailAddress& address, const SecretKeySeedBase& seed) {
  return OneMessageEntity(address, make_external_entity_id(address), seed,
                          KeyType::EXTERNAL_PLAINTEXT);
}

EmailEntityWithSecrets EmailEntityWithSecrets::PlaintextGroupEntity(
    const NormalizedJxmailAddress& address, const SecretKeySeedBase& seed) {
  return OneMessageEntity(address, make_plaintext_group_entity_id(address), seed,
                          KeyType::EXTERNAL_PLAINTEXT);
}

EmailEntityWithSecrets EmailEntityWithSecrets::PreprovisionEntity(
    const NormalizedJxmailAddress& address, const SecretKeySeedBase& seed) {
  return OneMessageEntity(address, make_preprovision_entity_id(address), seed,
                          KeyType::EXTERNAL_PLAINTEXT);
}

// The id comes from the same call as in ExternalPlaintextEntity; the key type alone sets the two
// apart, so a kid made for one does not match the seed of the other.
EmailEntityWithSecrets EmailEntityWithSecrets::PasswordEntity(
    const NormalizedJxmailAddress& address, const SecretKeySeedBase& seed) {
  return OneMessageEntity(address, make_external_entity_id(address), seed,
                          KeyType::EXTERNAL_PASSWORD_ENCRYPTED);
}

EmailEntityWithSecrets EmailEntityWithSecrets::CSMSEntity(const std::string& seed_hex,
                                                          const uint32_t& generation, bool legacy) {
  std::string bytes = hexDecodeToString(seed_hex);
  // Declared after the string so that it runs before the string is destroyed, and set up before
  // the length check so that the decoded secret is also wiped when that check throws.
  const auto wipe =
      gsl::finally([&bytes] { jexobox::util::wipe_bytes(bytes.data(), bytes.size()); });
  jexobox::encryption::symmetric::SecretKey key;
  jexobox::util::check_length_and_copy(key, bytes, "from_string: SecretKey k");
  return ServiceEntity(legacy ? CSMSEntityIDLegacy : CSMSEntityID, EntityType::CSMS,
                       SecretKeySeedBase(key), generation, KeyType::CSMS);
}

// The generation is fixed at 0, so a kid of key type DH_SEED matches with generation 0 or with
// none written, while generation 1 ends in KeyAccessError 50000.
EmailEntityWithSecrets EmailEntityWithSecrets::EntityFromServerDHSeed(
    const SecretKeySeedBase& seed) {
  return ServiceEntity(ServerDHEntityID, EntityType::SERVER_DH, seed, 0, KeyType::DH_SEED);
}

const EmailSeed& EmailEntityWithSecrets::get_latest_seed() const {
  // Construction refuses an empty list, but an entity that has been moved from can still have one.
  if (seeds_.empty()) {
    throw ClientException(1, std::string(__func__) + ": Invalid EmailEntityWithSecrets, no seeds",
                          kEntityQueryFailed);
  }
  return seeds_.back();
}

const EmailSeed& EmailEntityWithSecrets::get_seed_by_kid(const email_crypto::EmailKID& kid) const {
  for (const EmailSeed& seed : seeds_) {
    if (!seed.equals(kid)) continue;
    // Matching reads only the kid, so a seed that holds an error is found too; its stored error
    // must be thrown here, before the caller receives a seed it cannot use.
    seed.throw_if_invalid();
    return seed;
  }
  // The maximum runs over all seeds, whatever their key type and even if they hold an error. With
  // generations 1 to 3 held, a kid of generation 5 is reported as not yet received, but generation
  // 2 with a foreign key type falls through to the ClientException.
  uint32_t max_generation = 0;
  for (const EmailSeed& seed : seeds_) {
    max_generation = std::max(max_generation, seed.get_key_generation());
  }
  if (max_generation < kid.generation()) {
    throw KeyAccessError(
        kSeedGenerationNotReceived,
        "requested seed's generation gen=" + std::to_string(kid.generation()) +
            ", is greater than the max_generation=" + std::to_string(max_generation));
  }
  throw ClientException(1,
                        std::string(__func__) +
                            ": encryption seed not found type=" + std::to_string(kid.key_type()) +
                            ", gen=" + std::to_string(kid.generation()),
                        kEntityQueryFailed);
}

const DeviceSigningKeyPair& EmailEntityWithSecrets::get_current_signing_keypair() const {
  if (!current_signing_keypair_) {
    throw ClientException(1, std::string(__func__) + ": current signing key not found",
                          kEntityQueryFailed);
  }
  return *current_signing_keypair_;
}

DeviceSigningPublicKey EmailEntityWithSecrets::get_signing_key_by_kid(
    const email_crypto::SigningKID& kid, SignerRequirement requirement) const {
  std::vector<DeviceSigningPublicKey> candidates;
  if (current_signing_keypair_) candidates.push_back(current_signing_keypair_->to_public_key());
  candidates.insert(candidates.end(), other_signing_keys_.begin(), other_signing_keys_.end());
  // The first match decides: if it fails the requirement, the check throws and no later candidate
  // is tried.
  for (const DeviceSigningPublicKey& key : candidates) {
    if (!key.equals(kid)) continue;
    check_satisfies_requirement(key, requirement);
    return key;
  }
  throw KeyAccessError(1, "signing key not found for device_id=" + kid.device_id() +
                              ", gen=" + std::to_string(kid.kid().generation()));
}

std::vector<DeviceSigningPublicKey> EmailEntityWithSecrets::get_all_signing_keys() const {
  // The base class would return its own list, which this class leaves empty, so the result is put
  // together from the two members here.
  std::vector<DeviceSigningPublicKey> keys = other_signing_keys_;
  if (current_signing_keypair_) keys.push_back(current_signing_keypair_->to_public_key());
  return keys;
}

// A free function because it runs while the base class is being initialised, before the members of
// EmailEntityWithSecrets exist.
EmailX25519PublicKey latest_seed_to_pk(const std::vector<EmailSeed>& seeds) {
  if (seeds.empty()) {
    throw ClientException(
        1, std::string(__func__) + ": Cannot construct EmailEntityWithSecrets without any seeds",
        kEntityQueryFailed);
  }
  return EmailX25519PublicKey(seeds.back());
}

}  // namespace jexobase::jxmail
