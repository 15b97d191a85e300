#include "support/simulated_email_users.h"

#include <stdexcept>
#include <utility>

#include "core/chain_type.h"
#include "core/hex.h"
#include "core/internal_entity_does_not_exist.h"
#include "core/sigchain_server_error.h"
#include "keymaterial/email/email_seed.h"
#include "keymaterial/email/email_x25519_public_key.h"
#include "keymaterial/email/key_type.h"
#include "keymaterial/fp_sigchain_tails.h"
#include "zududur/cpp/ed25519.h"
#include "zududur/cpp/hashes.h"
#include "zududur/cpp/key_access_error.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase::testing {
namespace {

using jxmail::EntityType;

constexpr uint32_t kCloud = 1;

// 32 bytes that depend only on the purpose, the address and the number.
std::array<uint8_t, 32> Derived(const std::string& purpose, const std::string& address,
                                uint32_t n) {
  return jexobox::sha256::sha256("simulated-" + purpose + "|" + address + "|" + std::to_string(n));
}

raradiver::v1::LinkHash Tail(const std::string& chain, const std::string& address, uint32_t n) {
  const auto bytes = Derived(chain, address, n);
  raradiver::v1::LinkHash hash;
  hash.set_hash(std::string(bytes.begin(), bytes.end()));
  return hash;
}

FPSigchainTails TailsOf(const std::string& address, const SimulatedUser& user) {
  if (user.type == EntityType::E2E_GROUP) {
    return FPGroupSigchainTails({{ChainType::GROUP, Tail("group-tail", address, user.chain_tail)},
                                 {ChainType::ACCOUNT, Tail("account-tail", address, 0)},
                                 {ChainType::GROUPKEYS, Tail("keys-tail", address, 0)}});
  }
  return FPUserSigchainTails({{ChainType::USER, Tail("user-tail", address, user.chain_tail)},
                              {ChainType::ACCOUNT, Tail("account-tail", address, 0)}});
}

NormalizedJxmailAddress Normalized(const std::string& address) {
  return NormalizedJxmailAddress(address);
}

}  // namespace

void SimulatedEmailUsers::AddUser(const std::string& address, SimulatedUser user) {
  const auto key = Normalized(address).ToString();
  others_.erase(key);
  users_.insert_or_assign(key, std::move(user));
}

void SimulatedEmailUsers::AddGroup(const std::string& address,
                                   const std::vector<std::string>& members) {
  SimulatedUser group;
  group.type = EntityType::E2E_GROUP;
  group.delegates = members;
  AddUser(address, std::move(group));
}

void SimulatedEmailUsers::AddVirtualUser(const std::string& address) {
  AddEntity(jxmail::EmailEntity::VirtualEntity(Normalized(address)));
}

void SimulatedEmailUsers::AddEntity(const jxmail::EmailEntity& entity) {
  const auto key = entity.get_email_address().ToString();
  users_.erase(key);
  others_.insert_or_assign(key, entity);
}

const SimulatedUser& SimulatedEmailUsers::User(const std::string& address) const {
  auto found = users_.find(Normalized(address).ToString());
  if (found == users_.end()) throw std::out_of_range("no simulated user: " + address);
  return found->second;
}

email_crypto::EntityID SimulatedEmailUsers::EntityID(const std::string& address) const {
  const auto normalized = Normalized(address).ToString();
  email_crypto::EntityID id;
  id.set_id("sim-uid-" + hexEncodeUnchecked(Derived("uid", normalized, 0)).substr(0, 24));
  id.mutable_cloud_id()->set_id(kCloud);
  id.set_entity_type(static_cast<uint32_t>(User(address).type));
  return id;
}

JBDeviceID SimulatedEmailUsers::DeviceID(const std::string& address) const {
  return JBDeviceID("sim-device-" + Normalized(address).ToString());
}

Curve25519KeyPair SimulatedEmailUsers::EncryptionKeyPair(const std::string& address,
                                                         uint32_t seed_generation) const {
  for (const auto& seed : seeds(address)) {
    if (seed.get_key_generation() == seed_generation) return seed.X25519();
  }
  throw std::out_of_range("no simulated seed of that generation: " + address);
}

SigningKeyPair SimulatedEmailUsers::DeviceKeyPair(const std::string& address,
                                                  uint32_t device_generation) const {
  const auto seed = Derived("device-key", Normalized(address).ToString(), device_generation);
  return SigningKeyPair(jexobox::signing::generate_keypair_from_seed(seed));
}

std::vector<jxmail::EmailSeed> SimulatedEmailUsers::seeds(const std::string& address) const {
  const auto& user = User(address);
  const auto normalized = Normalized(address).ToString();
  const auto type = user.type == EntityType::E2E_GROUP ? jxmail::KeyType::PER_GROUP_EMAIL_SEED
                                                       : jxmail::KeyType::PER_USER_EMAIL_SEED;
  std::vector<jxmail::EmailSeed> result;
  for (uint32_t generation = 1; generation <= user.seed_generations; ++generation) {
    const auto bytes = Derived("email-seed", normalized, generation);
    result.emplace_back(SecretKeySeedBase(bytes.data(), bytes.size()), generation, type);
  }
  return result;
}

jxmail::EmailEntityWithSecrets SimulatedEmailUsers::WithSecrets(const std::string& address) const {
  const auto& user = User(address);
  std::optional<jxmail::DeviceSigningKeyPair> current;
  std::vector<jxmail::DeviceSigningPublicKey> others;
  for (uint32_t generation = 0; generation < user.device_keys.size(); ++generation) {
    const auto validity = user.device_keys[generation];
    if (generation + 1 == user.device_keys.size()) {
      current.emplace(DeviceID(address), generation, DeviceKeyPair(address, generation), validity);
    } else {
      others.emplace_back(DeviceID(address), generation,
                          DeviceKeyPair(address, generation).PublicKey(), validity);
    }
  }
  return jxmail::EmailEntityWithSecrets(Normalized(address), EntityID(address), seeds(address),
                                        std::move(current), std::move(others),
                                        user.seqno.value_or(0), user.adn, TailsOf(address, user));
}

jxmail::EmailEntity SimulatedEmailUsers::Public(const std::string& address) const {
  const auto normalized = Normalized(address).ToString();
  if (auto other = others_.find(normalized); other != others_.end()) return other->second;
  const auto& user = User(address);
  std::vector<jxmail::DeviceSigningPublicKey> signing_keys;
  for (uint32_t generation = 0; generation < user.device_keys.size(); ++generation) {
    signing_keys.emplace_back(DeviceID(address), generation,
                              DeviceKeyPair(address, generation).PublicKey(),
                              user.device_keys[generation]);
  }
  return jxmail::EmailEntity(Normalized(address), EntityID(address),
                             jxmail::latest_seed_to_pk(seeds(address)), signing_keys, user.seqno,
                             user.adn, TailsOf(address, user));
}

SimulatedEmailUsers::EntityList SimulatedEmailUsers::Entities(const std::string& address) const {
  EntityList result;
  if (auto user = users_.find(Normalized(address).ToString()); user != users_.end()) {
    for (const auto& delegate : user->second.delegates) result.push_back(Public(delegate));
  }
  result.push_back(Public(address));
  return result;
}

void SimulatedEmailUsers::InstallInto(FakeEmailKeyFinder& finder) const {
  for (const auto& other : others_) {
    finder.SetEntities(Normalized(other.first), {other.second});
  }
  for (const auto& user : users_) {
    const auto address = Normalized(user.first);
    finder.SetEntities(address, Entities(user.first));
    EntityList delegates = Entities(user.first);
    delegates.pop_back();
    finder.SetEntityWithSecrets(address, {WithSecrets(user.first), std::move(delegates)});
  }
}

std::exception_ptr NoInternalEntity(const std::string& address) {
  return std::make_exception_ptr(InternalEntityDoesNotExist(Normalized(address).ToString()));
}

std::exception_ptr KeyAccessFailure(int code, const std::vector<BasicUserDeviceInfo>& approvers) {
  const jexobox::encryption::asymmetric::PublicKey no_key{};
  switch (code) {
    case 50001:
      return std::make_exception_ptr(
          KeyAccessError(KeyAccessErrorType::NEEDS_APPROVAL, 1, no_key, approvers));
    case 50002:
      return std::make_exception_ptr(
          KeyAccessError(KeyAccessErrorType::PERMANENTLY_LOST, 1, no_key, approvers));
    case 50003:
      return std::make_exception_ptr(
          KeyAccessError(KeyAccessErrorType::NOT_ACCESSIBLE, 1, no_key, approvers));
    default:
      return std::make_exception_ptr(KeyAccessError(code, "simulated key access failure"));
  }
}

std::exception_ptr KeyServerFailure(RaradiverErrorCode api_code) {
  return std::make_exception_ptr(SigchainServerError(api_code, "simulated key server failure"));
}

}  // namespace jexobase::testing
