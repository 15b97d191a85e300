// The key entities that the e-mail and voicemail code asks a loaded user
// for, the explanation of a per-user-key generation this device lacks, and
// the public-key record the signature-chain inbox keeps.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/trace_logger.h"
#include "keymaterial/email/normalized_jxmail_address.h"
#include "runtime/global_context.h"
#include "sigchain/user.h"
#include "zududur/cpp/signing_key_verifying_only.h"

namespace jexobase {
namespace {

using jxmail::DeviceSigningPublicKey;
using jxmail::KeyType;
using jxmail::KeyValidity;

constexpr auto kKeyNotAvailable = static_cast<InternalErrorExtendedCode>(123);
constexpr int kSecretsOfOtherUser = 50004;

// The current key of every device (unless it is `skip_current_of`, whose key
// travels as a key pair) and each key it had before a rotation, numbered
// from 1 in the order the rotations left them. Revoked devices' keys are
// listed as INVALID so that old signatures can still be checked.
std::vector<DeviceSigningPublicKey> DeviceSigningKeys(const user_sigchain::DeviceMap& devices,
                                                      const std::string* skip_current_of) {
  std::vector<DeviceSigningPublicKey> keys;
  for (const auto& [seqno, entry] : devices) {
    const JBDeviceID id(entry.device_id().device_id());
    const bool active = entry.active();
    if (skip_current_of == nullptr || *skip_current_of != id) {
      keys.emplace_back(id, entry.key_generation(),
                        SigningKeyVerifyingOnly(entry.keys().signing()).PublicKey(),
                        active ? KeyValidity::CURRENT : KeyValidity::INVALID);
    }
    uint32_t generation = 0;
    for (const raradiver::v1::KeyBag& expired : entry.expired_keys()) {
      keys.emplace_back(id, ++generation, SigningKeyVerifyingOnly(expired.signing()).PublicKey(),
                        active ? KeyValidity::PREVIOUS : KeyValidity::INVALID);
    }
  }
  return keys;
}

[[noreturn]] void throwKeyNotAvailable(const std::string& func, const std::string& text) {
  throw ClientException(1, func + ": " + text, kKeyNotAvailable);
}

// Secrets are opened only for the signed-in user, and not for a user without
// an active device, whose latest generation nobody can be given.
void CheckSecretsAvailable(const User& user, const std::string& email, const std::string& func) {
  const UserID ours = user.GCtx()->GetUID();
  const UserID theirs = user.GetUserID();
  if (theirs != ours) {
    throw KeyAccessError(kSecretsOfOtherUser, "Cannot get secrets of other user (" + email +
                                                  "): (theirs) " + theirs + " != " + ours +
                                                  " (ours)");
  }
  if (user.isStranded()) throwKeyNotAvailable(func, "User is stranded, cannot get latest PUK.");
}

}  // namespace

jxmail::EmailEntity User::ToEmailEntity(const std::shared_ptr<Context>& ctx) const {
  const std::string email = state_->get_email();
  const TraceLogger trace(ctx, email, this, "ToEmailEntity", __LINE__);
  std::optional<jxmail::EmailX25519PublicKey> latest;
  if (const std::optional<PUKPublicHalf> half = GetLatestPUKPublicHalf(false)) {
    latest.emplace(half->EmailEncryptionKey(), half->Generation(), KeyType::PER_USER_EMAIL_SEED);
  }
  return jxmail::EmailEntity(NormalizedJxmailAddress(email), state_->ToEmailEntityID(), latest,
                             DeviceSigningKeys(state_->GetDevices(), nullptr), GetSeqno(), Adn(),
                             GetFPTails());
}

jxmail::EmailEntityWithSecrets User::ToEmailEntityWithSecrets(
    const std::shared_ptr<Context>& ctx) const {
  const std::string email = state_->get_email();
  const TraceLogger trace(ctx, email, this, "ToEmailEntityWithSecrets", __LINE__);
  CheckSecretsAvailable(*this, email, "ToEmailEntityWithSecrets");

  std::vector<jxmail::EmailSeed> seeds;
  for (const PUKPublicHalf& half : state_->GetPUKs()) {
    const uint32_t generation = half.Generation();
    if (const std::optional<PUK> puk = state_->GetPUKWithSeed(generation)) {
      seeds.push_back(puk->GetEmailPUK());
    } else {
      seeds.emplace_back(ComputeResolutionError(ctx, generation), generation,
                         KeyType::PER_USER_EMAIL_SEED);
    }
  }

  const client::UserSigchainDeviceEntry self =
      state_->find_device_by_id(GCtx()->GetJBDeviceID(), user_sigchain::ShouldAllowRevoked::kRefuse)
          .second;
  const std::string& self_id = self.device_id().device_id();
  std::optional<jxmail::DeviceSigningKeyPair> pair;
  pair.emplace(JBDeviceID(self_id), self.key_generation(),
               SigningKeyPair(ctx->GetDeviceKey().SigningPair()), KeyValidity::CURRENT);

  return jxmail::EmailEntityWithSecrets(
      NormalizedJxmailAddress(email), state_->ToEmailEntityID(), std::move(seeds), std::move(pair),
      DeviceSigningKeys(state_->GetDevices(), &self_id), GetSeqno(), Adn(), GetFPTails());
}

voicemail::Entity User::ToVoicemailEntity(const std::shared_ptr<Context>& /*ctx*/) const {
  std::optional<voicemail::X25519PublicKey> latest;
  if (const std::optional<PUKPublicHalf> half = GetLatestPUKPublicHalf(false)) {
    latest.emplace(half->ApplicationEncryptionKey(SigchainAppKeyIndex::VOICEMAIL),
                   half->Generation(), voicemail::KeyType::PER_USER_VOICEMAIL_SEED);
  }
  return voicemail::Entity(voicemail::EntityID(state_->ToVoicemailEntityID()), latest);
}

voicemail::EntityWithSecrets User::ToVoicemailEntityWithSecrets(
    const std::shared_ptr<Context>& ctx) const {
  CheckSecretsAvailable(*this, state_->get_email(), "ToVoicemailEntityWithSecrets");
  std::vector<voicemail::Seed> seeds;
  for (const PUKPublicHalf& half : state_->GetPUKs()) {
    const uint32_t generation = half.Generation();
    if (const std::optional<PUK> puk = state_->GetPUKWithSeed(generation)) {
      seeds.emplace_back(puk->ApplicationSeed(SigchainAppKeyIndex::VOICEMAIL),
                         puk->Generation().generation(),
                         voicemail::KeyType::PER_USER_VOICEMAIL_SEED);
    } else {
      seeds.emplace_back(ComputeResolutionError(ctx, generation), generation,
                         voicemail::KeyType::PER_USER_VOICEMAIL_SEED);
    }
  }
  return voicemail::EntityWithSecrets(voicemail::EntityID(state_->ToVoicemailEntityID()),
                                      std::move(seeds));
}

KeyAccessError User::ComputeResolutionError(const std::shared_ptr<Context>& ctx,
                                            uint32_t generation) const {
  const std::optional<PUKPublicHalf> half = state_->GetPUKPublicHalf(generation);
  const uint64_t self_seqno =
      state_->find_device_by_id(GCtx()->GetJBDeviceID(), user_sigchain::ShouldAllowRevoked::kRefuse)
          .second.seqno()
          .seqno();
  // A generation the chain does not have: nothing to point at and nobody
  // who could share it.
  if (!half) {
    return KeyAccessError(KeyAccessErrorType::NOT_ACCESSIBLE, generation,
                          jexobox::encryption::asymmetric::PublicKey{}, {});
  }
  const uint64_t last_access = half->GetLatestSeqnoWithAccess();
  if (last_access >= self_seqno) {
    return KeyAccessError(KeyAccessErrorType::NOT_ACCESSIBLE, generation,
                          half->EmailEncryptionKey(), {});
  }
  // This device came after the generation was last shared: the devices that
  // had it and are still active could share it with this one.
  const std::vector<client::UserSigchainDeviceEntry> approvers =
      get_devices_with_predicate(*state_, [last_access](const auto& entry) {
        return entry.seqno().seqno() <= last_access && entry.active();
      });
  if (approvers.empty()) {
    return KeyAccessError(KeyAccessErrorType::PERMANENTLY_LOST, generation,
                          half->EmailEncryptionKey(), {});
  }
  return KeyAccessError(KeyAccessErrorType::NEEDS_APPROVAL, generation, half->EmailEncryptionKey(),
                        ToBasicUserDeviceInfos(ctx, approvers));
}

client::UserKeysAtSeqno User::ToUserKeysAtSeqno() const { return ToUserKeysAtSeqno(*state_); }

client::UserKeysAtSeqno User::ToUserKeysAtSeqno(const user_sigchain::State& state) {
  const std::optional<PUKPublicHalf> latest = state.GetLatestPUKPublicHalf();
  if (!latest) throwKeyNotAvailable("ToUserKeysAtSeqno", "GetLatestPUKPublicHalf returned none");
  const jxmail::EmailX25519PublicKey key(latest->EmailEncryptionKey(), latest->Generation(),
                                         KeyType::PER_USER_EMAIL_SEED);
  client::UserKeysAtSeqno keys;
  *keys.mutable_entity_id() = state.ToEmailEntityID();
  *keys.add_public_keys() = key.to_proto();
  keys.mutable_seqno()->set_seqno(state.GetSeqno());
  keys.set_email(state.get_email());
  return keys;
}

int64_t User::AccountMinManifestVersion() const { return account_->GetState().settings(); }

}  // namespace jexobase
