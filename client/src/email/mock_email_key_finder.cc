#include "email/mock_email_key_finder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <gsl/narrow>
#include <optional>
#include <string>
#include <utility>

#include "core/base64.h"
#include "core/chain_type.h"
#include "core/client_exception.h"
#include "core/exception_to_error_desc.h"
#include "core/internal_entity_does_not_exist.h"
#include "core/internal_error.h"
#include "core/proto_serialize.h"
#include "email/entity_lookups.h"
#include "keymaterial/email/device_signing_key_pair.h"
#include "keymaterial/email/device_signing_public_key.h"
#include "keymaterial/email/email_entity_with_secrets.h"
#include "keymaterial/email/email_seed.h"
#include "keymaterial/email/email_x25519_public_key.h"
#include "keymaterial/email/key_type.h"
#include "keymaterial/fp_sigchain_tails.h"
#include "util/ascii.h"
#include "zududur/cpp/ed25519.h"
#include "zududur/cpp/hashes.h"
#include "zududur/cpp/key_access_error.h"
#include "zududur/cpp/key_find_options.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::jxmail {
namespace {

// Not secrets: fixed, published test values, so that every process derives
// the same fake ids and keys. Any key made from them protects nothing.
constexpr char kIdentityKey[] = "jexobase-mock-email-identity-key-1";
constexpr char kKeyPairKey[] = "jexobase-mock-keypairs";
static_assert(sizeof(kIdentityKey) - 1 == 34);
static_assert(sizeof(kKeyPairKey) - 1 == 22);

constexpr char kUserIdSuffix[] = "-jxmail-user";
constexpr std::size_t kUserIdBytes = 16;
constexpr int kSecretsNotAvailable = 50004;

std::array<uint8_t, 32> Hmac(const char* key, const std::string& message) {
  return jexobox::sha256::hmac_sha256(
      gsl::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key), std::strlen(key)),
      gsl::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
}

NormalizedJxmailAddress Normalized(const std::string& address) {
  return NormalizedJxmailAddress(address);
}

std::vector<NormalizedJxmailAddress> NormalizedAll(const std::vector<std::string>& addresses) {
  std::vector<NormalizedJxmailAddress> result;
  result.reserve(addresses.size());
  for (const auto& address : addresses) result.push_back(Normalized(address));
  return result;
}

// The user chain's tail stands in for the latest encryption key, so that a
// new key generation changes the fingerprint; no key leaves it empty.
FPUserSigchainTails TailsFor(const std::optional<EmailX25519PublicKey>& latest) {
  raradiver::v1::LinkHash user;
  if (latest) {
    const auto& key = latest->get_public_key();
    user.set_hash(std::string(key.begin(), key.end()));
  }
  return FPUserSigchainTails({{ChainType::USER, user}, {ChainType::ACCOUNT, {}}});
}

}  // namespace

JBDeviceID deviceIDFromAddress(const NormalizedJxmailAddress& address) {
  return JBDeviceID("jbdeviceid-" + address.ToString());
}

FakeKeyPair makeFakeKeyPair(const NormalizedJxmailAddress& address, unsigned generation) {
  std::string message = address.ToString();
  if (generation != 0) message += std::to_string(generation);
  jexobox::encryption::symmetric::SecretKey seed{};
  auto mac = Hmac(kKeyPairKey, message);
  std::copy(mac.begin(), mac.end(), seed.begin());
  jexobox::util::wipe_bytes(mac.data(), mac.size());
  return FakeKeyPair{SecretKeySeedBase(seed),
                     SigningKeyPair(jexobox::signing::generate_keypair_from_seed(seed))};
}

// ---- internal domains ----

MockEmailKeyFinder::InternalDomainList::InternalDomainList()
    : domains_(BuiltIn().begin(), BuiltIn().end()) {}

const std::vector<std::string>& MockEmailKeyFinder::InternalDomainList::BuiltIn() {
  // Main and development mail domains of the service, the two documentation
  // domains reserved by RFC 2606, a short domain of the signature-chain
  // service and a sub-domain of the documentation domain under org.
  static const std::vector<std::string> domains = {
      "@mail.jexobase.invalid",
      "@dev-mail.jexobase.invalid",
      "@example.com",
      "@example.org",
      "@jb.invalid",
      "@mail.example.org",
  };
  return domains;
}

MockEmailKeyFinder::InternalDomainList& MockEmailKeyFinder::InternalDomainList::Get() {
  static InternalDomainList list;
  return list;
}

bool MockEmailKeyFinder::InternalDomainList::EmailIsInternal(
    const NormalizedJxmailAddress& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string& text = address.ToString();
  const std::size_t at = text.find('@');
  if (at == std::string::npos) {
    throw ClientException(1, std::string(__func__) + ": malformed email address", EXT_CODE_NONE);
  }
  return domains_.count(text.substr(at)) != 0;
}

void MockEmailKeyFinder::InternalDomainList::Add(const std::string& domain) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string entry = domain;
  ascii::trim_inplace(entry);
  ascii::to_lower_inplace(entry);
  domains_.insert(std::move(entry));
}

void MockEmailKeyFinder::InternalDomainList::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  domains_.clear();
}

// ---- settings ----

MockEmailKeyFinder::MockEmailKeyFinder(NormalizedJxmailAddress running_as)
    : running_as_(std::move(running_as)), settings_(std::make_shared<Settings>()) {}

void MockEmailKeyFinder::SetEntityType(const std::string& address, const EntityType& type) {
  settings_->entity_types.insert_or_assign(Normalized(address), type);
}

void MockEmailKeyFinder::SetADN(const std::string& address, const std::string& adn) {
  settings_->adns.insert_or_assign(Normalized(address), adn);
}

void MockEmailKeyFinder::SetDelegates(const std::string& address,
                                      const std::vector<std::string>& delegates) {
  settings_->delegates.insert_or_assign(Normalized(address), NormalizedAll(delegates));
}

void MockEmailKeyFinder::SetJGroupRoster(const std::string& address,
                                         const std::vector<std::string>& members) {
  settings_->rosters.insert_or_assign(Normalized(address), NormalizedAll(members));
}

void MockEmailKeyFinder::SetValidities(const NormalizedJxmailAddress& address,
                                       const std::vector<KeyValidity>& validities) {
  settings_->validities.insert_or_assign(address, validities);
}

void MockEmailKeyFinder::SetValidities(const std::string& address,
                                       const std::vector<KeyValidity>& validities) {
  SetValidities(Normalized(address), validities);
}

void MockEmailKeyFinder::SetRedirect(const std::string& address, const std::string& target) {
  settings_->redirects.insert_or_assign(Normalized(address), Normalized(target));
}

// ---- helpers ----

std::string MockEmailKeyFinder::getADN(const NormalizedJxmailAddress& address) const {
  const auto found = settings_->adns.find(address);
  return found == settings_->adns.end() ? std::string() : found->second;
}

std::vector<KeyValidity> MockEmailKeyFinder::getValidities(
    const NormalizedJxmailAddress& address) const {
  const auto found = settings_->validities.find(address);
  if (found == settings_->validities.end()) return {KeyValidity::CURRENT};
  return found->second;
}

NormalizedJxmailAddress MockEmailKeyFinder::follow_redirects(
    const NormalizedJxmailAddress& address) const {
  const auto found = settings_->redirects.find(address);
  return found == settings_->redirects.end() ? address : found->second;
}

email_crypto::EntityID MockEmailKeyFinder::emailToEntityID(
    const std::shared_ptr<Context>&, const NormalizedJxmailAddress& address) const {
  const std::string& text = address.ToString();
  if (text.find('@') == std::string::npos) {
    throw ClientException(1, std::string(__func__) + ": invalid email: " + text, EXT_CODE_NONE);
  }
  const auto mac = Hmac(kIdentityKey, text + kUserIdSuffix);
  email_crypto::EntityID id;
  std::string user_id = "J";
  user_id += base64::encode_url(std::string(mac.begin(), mac.begin() + kUserIdBytes));
  id.set_id(user_id);
  id.mutable_cloud_id()->set_id(0);

  if (!InternalDomainList::Get().EmailIsInternal(address)) throw InternalEntityDoesNotExist(text);
  const auto stored = settings_->entity_types.find(address);
  const EntityType type =
      stored == settings_->entity_types.end() ? EntityType::E2E_USER : stored->second;
  if (type == EntityType::EXTERNAL) throw InternalEntityDoesNotExist(text);
  id.set_entity_type(static_cast<uint32_t>(type));
  return id;
}

MockEmailKeyFinder::EntityList MockEmailKeyFinder::getDelegates(
    const std::shared_ptr<Context>& ctx, const NormalizedJxmailAddress& address) {
  EntityList result;
  const auto found = settings_->delegates.find(address);
  if (found == settings_->delegates.end()) return result;
  for (const auto& delegate : found->second) {
    result.push_back(
        find_entity_by_email(delegate, GetEntityFromEmail(ctx, delegate, KeyFindOptions())));
  }
  return result;
}

// ---- key material ----

struct MockEmailKeyFinder::KeyMaterial {
  // Generations 0 to n.
  std::vector<EmailSeed> seeds;
  // Generations 0 to n - 1.
  std::vector<DeviceSigningPublicKey> earlier;
  DeviceSigningKeyPair current;
  // Of the seed of generation n.
  EmailX25519PublicKey encryption_key;
  FPUserSigchainTails tails;
};

MockEmailKeyFinder::KeyMaterial MockEmailKeyFinder::keyMaterial(
    const NormalizedJxmailAddress& address) const {
  const NormalizedJxmailAddress source = follow_redirects(address);
  const JBDeviceID device = deviceIDFromAddress(address);
  const std::vector<KeyValidity> validities = getValidities(address);
  // An empty list wraps around here and so fails the narrowing as well.
  const uint32_t last = gsl::narrow<uint32_t>(validities.size() - 1);

  std::vector<EmailSeed> seeds;
  std::vector<DeviceSigningPublicKey> earlier;
  for (uint32_t generation = 0; generation < last; ++generation) {
    FakeKeyPair pair = makeFakeKeyPair(source, generation);
    seeds.emplace_back(pair.seed, generation, KeyType::PER_USER_EMAIL_SEED);
    earlier.emplace_back(device, generation, pair.signing_key_pair.PublicKey(),
                         validities[generation]);
  }
  FakeKeyPair latest = makeFakeKeyPair(source, last);
  seeds.emplace_back(latest.seed, last, KeyType::PER_USER_EMAIL_SEED);
  const EmailX25519PublicKey encryption_key(seeds.back());
  return KeyMaterial{
      std::move(seeds), std::move(earlier),
      DeviceSigningKeyPair(device, last, std::move(latest.signing_key_pair), validities[last]),
      encryption_key, TailsFor(encryption_key)};
}

// ---- lookups ----

MockEmailKeyFinder::EntityList MockEmailKeyFinder::GetEntityFromEmail(
    const std::shared_ptr<Context>& ctx, const NormalizedJxmailAddress& address,
    const KeyFindOptions&) {
  EntityList result = getDelegates(ctx, address);
  const email_crypto::EntityID id = emailToEntityID(ctx, address);
  if (parse_entity_type(id.entity_type()) == EntityType::VIRTUAL_USER) {
    result.push_back(EmailEntity::VirtualEntity(address));
    return result;
  }

  std::optional<EmailX25519PublicKey> encryption_key;
  std::vector<DeviceSigningPublicKey> signing_keys;
  FPUserSigchainTails tails = TailsFor(std::nullopt);
  if (!getValidities(address).empty()) {
    KeyMaterial keys = keyMaterial(address);
    signing_keys = std::move(keys.earlier);
    signing_keys.push_back(keys.current.to_public_key());
    encryption_key = keys.encryption_key;
    tails = std::move(keys.tails);
  }
  result.emplace_back(address, id, encryption_key, signing_keys, 1, getADN(address), tails);
  return result;
}

bool MockEmailKeyFinder::mayFetchSecretsOf(const NormalizedJxmailAddress& address) const {
  if (address == running_as_) return true;
  const auto roster = settings_->rosters.find(address);
  return roster != settings_->rosters.end() &&
         std::find(roster->second.begin(), roster->second.end(), running_as_) !=
             roster->second.end();
}

MockEmailKeyFinder::EntityWithSecretsAndDelegates MockEmailKeyFinder::GetEntityWithSecretsFromEmail(
    const std::shared_ptr<Context>& ctx, const NormalizedJxmailAddress& address,
    const KeyFindOptions&) {
  if (!mayFetchSecretsOf(address)) {
    throw KeyAccessError(kSecretsNotAvailable,
                         "unable to fetch secrets for " + address.ToString() +
                             " running key finder as: " + running_as_.ToString());
  }
  const email_crypto::EntityID id = emailToEntityID(ctx, address);
  if (parse_entity_type(id.entity_type()) == EntityType::VIRTUAL_USER) {
    throw KeyAccessError(kSecretsNotAvailable,
                         "unable to fetch secrets for virtual user " + address.ToString());
  }
  KeyMaterial keys = keyMaterial(address);
  EmailEntityWithSecrets entity(address, EncodeForExternal(id), std::move(keys.seeds),
                                std::move(keys.current), std::move(keys.earlier), 1,
                                getADN(address), keys.tails);
  return {std::move(entity), getDelegates(ctx, address)};
}

MockEmailKeyFinder::BatchResult MockEmailKeyFinder::GetEntityFromEmailBatch(
    const std::shared_ptr<Context>& ctx, const BatchRequest& addresses) {
  BatchResult result;
  for (const auto& request : addresses) {
    try {
      result.emplace(request.first, GetEntityFromEmail(ctx, request.first, request.second));
    } catch (const InternalError& error) {
      result.emplace(request.first, error.ToErrorDesc());
    } catch (...) {
      result.emplace(request.first, ExceptionToErrorDesc("error getting entity from email",
                                                         std::current_exception()));
    }
  }
  return result;
}

}  // namespace jexobase::jxmail
