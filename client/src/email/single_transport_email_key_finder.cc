/*
 * Decides, address by address, which entities one message is encrypted to. The wrapped finder is
 * asked first, and an address it has no usable entity for falls through, by way of
 * InternalEntityDoesNotExist, to the handling the resolution method selects. Seeds made along the
 * way collect in the object, so the transport secrets are complete only once every address has
 * been resolved.
 */
#include "email/single_transport_email_key_finder.h"

#include <string>
#include <utility>

#include "core/client_exception.h"
#include "core/enum_names.h"
#include "core/internal_entity_does_not_exist.h"
#include "email/entity_lookups.h"
#include "keymaterial/email/email_names.h"
#include "keymaterial/email/entity_query_error.h"

namespace jexobase::jxmail {

namespace {

// Being noreturn, it can end a function that returns a value, and close a switch case without a
// break.
[[noreturn]] void throwUnresolvable(const std::string& reason) {
  throw ClientException(1, "GetEntityFromEmail: " + reason, kEntityQueryFailed);
}

// Refusing an address whose mail the server could read.
[[noreturn]] void throwExternalDisallowed(const NormalizedJxmailAddress& address) {
  throw ClientException(kExternalDisallowedCode,
                        "GetEntityFromEmail: External emails are disallowed; couldn't "
                        "resolve entity for " +
                            address.ToString(),
                        EXT_CODE_NONE);
}

// Built from iterators, so zero bytes within the seed are kept.
std::string seedBytes(const SecretKeySeedBase& seed) {
  return std::string(seed.Seed().begin(), seed.Seed().end());
}

}  // namespace

SingleTransportEmailKeyFinder::SingleTransportEmailKeyFinder(IEmailKeyFinder* finder,
                                                             KeyResolutionMethod method,
                                                             NormalizedJxmailAddress sender)
    : finder_(finder), method_(method), sender_(std::move(sender)) {}

std::optional<IEmailKeyFinder::EntityList> SingleTransportEmailKeyFinder::GetEntityFromEmail(
    const std::shared_ptr<Context>& ctx, const NormalizedJxmailAddress& address,
    const KeyFindOptions& options) {
  // In a draft only the sender is looked up; other addresses get a placeholder without a call to
  // the finder.
  if (method_ == KeyResolutionMethod::Draft && address != sender_) {
    return IEmailKeyFinder::EntityList{EmailEntity::DraftEntity(address)};
  }
  // Only the missing-entity exception leads to the external path. Other errors of the finder, and
  // the refusals thrown in resolveInternal, reach the caller.
  try {
    return resolveInternal(ctx, address, options);
  } catch (const InternalEntityDoesNotExist&) {
    return resolveExternal(address);
  }
}

IEmailKeyFinder::EntityList SingleTransportEmailKeyFinder::resolveInternal(
    const std::shared_ptr<Context>& ctx, const NormalizedJxmailAddress& address,
    const KeyFindOptions& options) {
  IEmailKeyFinder::EntityList entities = finder_->GetEntityFromEmail(ctx, address, options);
  // The list may hold several entities; the type of the one matching the address decides what
  // happens to the whole list.
  const EntityType type = find_entity_by_email(address, entities).get_entity_type();
  switch (type) {
    case EntityType::E2E_USER:
    case EntityType::E2E_GROUP:
    case EntityType::VIRTUAL_USER:
      return entities;
    // Both are keyed by the message's transport seed, which the manifest
    // hands to the mail server: not end-to-end, so never without consent.
    case EntityType::PLAINTEXT_GROUP:
      if (method_ == KeyResolutionMethod::ExternalDisallowed) throwExternalDisallowed(address);
      // The finder's list is dropped for a single entity under the shared seed. This holds under
      // ExternalIgnore too: a plaintext group is still encrypted to, while an address of type
      // EXTERNAL is left out.
      return {EmailEntity::PlaintextGroupEntity(address, transportSeed())};
    case EntityType::PREPROVISION_USER:
      if (method_ == KeyResolutionMethod::ExternalDisallowed) throwExternalDisallowed(address);
      return {EmailEntity::PreprovisionEntity(address, transportSeed())};
    case EntityType::UNKNOWN:
    case EntityType::EXTERNAL:
      // Known to the system but without keys of its own: an outsider.
      throw InternalEntityDoesNotExist(address.ToString());
    // These types leave the switch and end in the error below it.
    case EntityType::CSMS:
    case EntityType::SERVER_DH:
      break;
  }
  throwUnresolvable("unexpected entity type: " + to_string(type));
}

std::optional<IEmailKeyFinder::EntityList> SingleTransportEmailKeyFinder::resolveExternal(
    const NormalizedJxmailAddress& address) {
  switch (method_) {
    case KeyResolutionMethod::ExternalDisallowed:
      throwExternalDisallowed(address);
    case KeyResolutionMethod::ExternalPlaintext:
      return IEmailKeyFinder::EntityList{
          EmailEntity::ExternalPlaintextEntity(address, transportSeed())};
    case KeyResolutionMethod::ExternalPasswordEncrypted:
      return IEmailKeyFinder::EntityList{
          EmailEntity::PasswordEntity(address, passwordSeed(address))};
    // Only the sender can get here, as GetEntityFromEmail has already answered the other addresses
    // of a draft.
    case KeyResolutionMethod::Draft:
      throwUnresolvable("External email for the sender encountered during draft encryption");
    case KeyResolutionMethod::ExternalIgnore:
      return std::nullopt;
  }
  // Reached only when the method holds a value that none of the cases names.
  throwUnresolvable("Unrecognized key resolution method");
}

// Plaintext groups, pre-provisioned users and plaintext outsiders of one message share this seed.
// It is never replaced once made, so the entities and the manifest agree on it.
const SecretKeySeedBase& SingleTransportEmailKeyFinder::transportSeed() {
  if (!transport_seed_) transport_seed_ = SecretKeySeedBase::KeyGen();
  return *transport_seed_;
}

// A repeated address gets its first seed back, so it has one entry in the manifest. The reference
// survives later insertions, as an unordered_map does not move its elements.
const SecretKeySeedBase& SingleTransportEmailKeyFinder::passwordSeed(
    const NormalizedJxmailAddress& address) {
  auto found = password_seeds_.find(address);
  if (found == password_seeds_.end()) {
    found = password_seeds_.emplace(address, SecretKeySeedBase::KeyGen()).first;
  }
  return found->second;
}

// A snapshot: two plaintext outsiders and one password recipient give one key and one entry. With
// no seed made, the key stays unset. The order of entries is unspecified.
email_crypto::ManifestCiphertextTransport_Secrets
SingleTransportEmailKeyFinder::GetTransportSecrets() const {
  email_crypto::ManifestCiphertextTransport_Secrets secrets;
  if (transport_seed_) secrets.set_key(seedBytes(*transport_seed_));
  for (const auto& entry : password_seeds_) {
    auto* added = secrets.add_entries();
    added->mutable_email()->set_email(entry.first.ToString());
    added->set_key(seedBytes(entry.second));
  }
  return secrets;
}

}  // namespace jexobase::jxmail
