#pragma once

// A directory of simulated e-mail users, groups and other entities whose
// keys follow from fixed seeds: the same address always gets the same ids,
// seeds, X25519 keys and device signing keys, so a test can open what the
// code under test boxed and verify what it signed. Install it into a
// FakeEmailKeyFinder to answer lookups from it.

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/basic_user_device_info.h"
#include "api/entity_type.h"
#include "api/jb_device_id.h"
#include "api/key_validity.h"
#include "core/raradiver_error_code.h"
#include "email/i_email_key_finder.h"
#include "keymaterial/email/email_entity.h"
#include "keymaterial/email/email_entity_with_secrets.h"
#include "keymaterial/email/normalized_jxmail_address.h"
#include "support/fake_email_key_finder.h"
#include "zududur/cpp/curve25519_key_pair.h"
#include "zududur/cpp/signing_key_pair.h"

namespace jexobase::testing {

// What a user or group with signature chains looks like.
struct SimulatedUser {
  jxmail::EntityType type = jxmail::EntityType::E2E_USER;
  // One device signing key per generation from 0; the last is this device's
  // current key pair, the others are its earlier keys. Empty: no device key.
  std::vector<jxmail::KeyValidity> device_keys{jxmail::KeyValidity::CURRENT};
  // E-mail seeds of generations 1 to this number; the last is the latest.
  uint32_t seed_generations = 1;
  std::optional<uint64_t> seqno = 1;
  std::string adn;
  // Moving this moves the chain tails and so the fingerprint.
  uint32_t chain_tail = 0;
  // Addresses in the directory whose public entities come with this one's
  // lookups, before the entity itself.
  std::vector<std::string> delegates;
};

class SimulatedEmailUsers {
 public:
  using EntityList = jxmail::IEmailKeyFinder::EntityList;

  // Adding an address again replaces it.
  void AddUser(const std::string& address, SimulatedUser user = {});
  // An end-to-end group whose members are its delegates.
  void AddGroup(const std::string& address, const std::vector<std::string>& members);
  // An address without keys.
  void AddVirtualUser(const std::string& address);
  // Any other entity (external, plaintext group, preprovisioned, draft ...),
  // answered as it is.
  void AddEntity(const jxmail::EmailEntity& entity);

  const SimulatedUser& User(const std::string& address) const;
  email_crypto::EntityID EntityID(const std::string& address) const;
  JBDeviceID DeviceID(const std::string& address) const;
  // The secrets behind the keys, for opening and verifying in tests.
  Curve25519KeyPair EncryptionKeyPair(const std::string& address, uint32_t seed_generation) const;
  SigningKeyPair DeviceKeyPair(const std::string& address, uint32_t device_generation) const;

  jxmail::EmailEntityWithSecrets WithSecrets(const std::string& address) const;
  jxmail::EmailEntity Public(const std::string& address) const;
  // The delegates' public entities, then the address's own.
  EntityList Entities(const std::string& address) const;

  // Every address's entity list, and the entity with secrets and delegates
  // of every user and group.
  void InstallInto(FakeEmailKeyFinder& finder) const;

 private:
  std::vector<jxmail::EmailSeed> seeds(const std::string& address) const;

  std::map<std::string, SimulatedUser> users_;
  std::map<std::string, jxmail::EmailEntity> others_;
};

// Errors to make a FakeEmailKeyFinder throw for an address.
std::exception_ptr NoInternalEntity(const std::string& address);
// 50001 (needs approval, by `approvers`), 50002 and 50003 carry the key
// data of a real key-access error; other codes (50004, 50005) only a text.
std::exception_ptr KeyAccessFailure(int code,
                                    const std::vector<BasicUserDeviceInfo>& approvers = {});
std::exception_ptr KeyServerFailure(RaradiverErrorCode api_code);

}  // namespace jexobase::testing
