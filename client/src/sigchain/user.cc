#include "sigchain/user.h"

#include <utility>

#include "core/client_exception.h"
#include "runtime/global_context.h"

namespace jexobase {
namespace {

constexpr auto kChainNotLoaded = static_cast<InternalErrorExtendedCode>(123);

[[noreturn]] void throwNotLoaded(const std::string& func, const std::string& text) {
  throw ClientException(1, func + ": " + text, kChainNotLoaded);
}

}  // namespace

User::User(GlobalContext* gctx, std::unique_ptr<user_sigchain::State> state)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "User"),
      state_(std::move(state)),
      account_(std::make_unique<account_sigchain::State>(
          state_->GetState().other_chains().account_chain())),
      adn_(std::make_unique<adn_sigchain::State>(state_->GetState().other_chains().adn_chain())),
      email_(std::make_unique<email_sigchain::State>(
          state_->GetState().other_chains().email_chain())) {}

User::~User() = default;

void User::SetAccountChain(std::unique_ptr<account_sigchain::State>&& state) {
  account_ = std::move(state);
  *state_->MutableOtherChains().mutable_account_chain() = account_->GetState();
}

void User::SetADNChain(std::unique_ptr<adn_sigchain::State>&& state) {
  adn_ = std::move(state);
  *state_->MutableOtherChains().mutable_adn_chain() = adn_->GetState();
}

void User::SetEmailChain(std::unique_ptr<email_sigchain::State>&& state) {
  email_ = std::move(state);
  *state_->MutableOtherChains().mutable_email_chain() = email_->GetState();
}

void User::SetIDPAttestation(raradiver::v1::SignedIDPAttestation attestation) {
  attestation_ = std::move(attestation);
}

UserID User::GetUserID() const { return UserID(state_->GetChainIden()); }

uint64_t User::GetSeqno() const { return state_->GetSeqno(); }

uint64_t User::AccountSeqno() const { return account_->GetSeqno(); }

uint32_t User::GetCloudID() const { return state_->GetCloudID(); }

int64_t User::CachedAt() const { return state_->GetState().chain_state().cached_at().time(); }

bool User::Self() const { return state_->GetState().is_self(); }

uint64_t User::GetSeqnoFor(const raradiver::v1::LinkHash& hash) const {
  return state_->GetSeqnoFor(hash);
}

uint64_t User::GetSeqnoForAccountChain(const raradiver::v1::LinkHash& hash) const {
  return account_->GetSeqnoFor(hash);
}

uint64_t User::GetSeqnoForEmailChain(const raradiver::v1::LinkHash& hash) const {
  return email_->GetSeqnoFor(hash);
}

bool User::IsAncestor(const raradiver::v1::LinkHash& hash) const {
  return state_->IsAncestor(hash);
}

bool User::IsAncestorAccountChain(const raradiver::v1::LinkHash& hash) const {
  if (account_->GetSeqno() == 0) throwNotLoaded("IsAncestorAccountChain", "Empty account chain");
  return account_->IsAncestor(hash);
}

const raradiver::v1::LinkHash& User::TailLinkHash() const {
  if (state_->GetSeqno() == 0) {
    throwNotLoaded("TailLinkHash", "Cannot get TailLinkHash, empty chain");
  }
  return state_->TailLinkHash();
}

raradiver::v1::LinkHash User::AccountTailLinkHash() const {
  if (!KnownAccountID()) throwNotLoaded("AccountTailLinkHash", "Account ID is not known");
  if (GetAccountID().empty()) return {};
  if (account_->GetSeqno() == 0) {
    throwNotLoaded("AccountTailLinkHash", "Account chain not loaded.");
  }
  return account_->TailLinkHash();
}

raradiver::v1::LinkHash User::UserChainLinkHashForSeqno(uint64_t seqno) const {
  return state_->LinkHashForSeqno(seqno);
}

std::unique_ptr<user_sigchain::State> User::CloneState() const { return state_->Clone(); }

uint32_t User::GetApprovalClassCount() const { return state_->GetApprovalClassCount(); }

bool User::MissingAnyDeviceNames() const { return state_->GetState().missing_device_names(); }

uint32_t User::GetDeviceNameVersionOrZero(const std::string& name) const {
  return state_->GetDeviceNameVersionOrZero(name);
}

client::UserSigchainDeviceEntry User::DeviceEntry(const JBDeviceID& id) const {
  return find_device_by_id(id, user_sigchain::ShouldAllowRevoked::kRefuse);
}

std::optional<client::UserSigchainDeviceEntry> User::FindDeviceEntryByID(
    const JBDeviceID& id, user_sigchain::ShouldAllowRevoked allow) const {
  const std::optional<user_sigchain::DeviceLookup> found =
      state_->find_device_by_id_optional(id, allow);
  if (!found) return std::nullopt;
  return found->second;
}

client::UserSigchainDeviceEntry User::find_device_by_id(
    const JBDeviceID& id, user_sigchain::ShouldAllowRevoked allow) const {
  return state_->find_device_by_id(id, allow).second;
}

client::UserSigchainDeviceEntry User::find_device_by_signing_kid(
    const raradiver::v1::KID& kid, user_sigchain::ShouldAllowRevoked allow) const {
  return state_->find_device_by_signing_kid(kid, allow).second;
}

std::optional<PUKPublicHalf> User::GetLatestPUKPublicHalf(bool even_if_stranded) const {
  if (!even_if_stranded && isStranded()) return std::nullopt;
  return state_->GetLatestPUKPublicHalf();
}

std::optional<PUK> User::GetLatestPUKWithSeed(bool even_if_stranded) const {
  const std::optional<PUKPublicHalf> latest = GetLatestPUKPublicHalf(even_if_stranded);
  if (!latest) return std::nullopt;
  return state_->GetPUKWithSeed(latest->Generation());
}

std::optional<PUKPublicHalf> User::GetPUKPublicHalf(uint32_t generation) const {
  return state_->GetPUKPublicHalf(generation);
}

std::optional<PUK> User::GetPUKWithSeed(uint32_t generation) const {
  return state_->GetPUKWithSeed(generation);
}

PUKBoxer User::GetPUKBoxer() const { return PUKBoxer(GCtx()); }

std::vector<PUK> User::GetAccessiblePUKs() const {
  return state_->GetAccessiblePUKs(GCtx()->GetJBDeviceID(), false);
}

std::string User::Email() const { return state_->get_email(); }

client::LocalEmailDetails User::EmailDetails() const { return state_->get_email_details(); }

std::vector<client::LocalEmailDetails> User::HistoricalEmailDetails() const {
  const auto& history = state_->get_historical_email_details();
  return {history.begin(), history.end()};
}

bool User::KnownEmail() const { return state_->has_email_preimage(); }

client::LocalAccountMemberDetails User::AccountMemberDetails() const {
  return state_->get_account_member_details();
}

bool User::KnownAccountID() const {
  return state_->get_account_member_details().has_account_member_details();
}

std::string User::GetAccountID() const {
  return state_->get_account_member_details().account_member_details().account_id().id();
}

std::string User::Adn() const { return account_->get_adn_details().adn_details().adn().domain(); }

bool User::KnownAdn() const { return account_->get_adn_details().has_adn_details(); }

client::LocalADNDetailsForAccountChain User::ADNDetailsForAccountChain() const {
  return account_->get_adn_details();
}

std::vector<client::LocalADNDetailsForAccountChain> User::GetHistoricalAdnDetails() const {
  const auto& history = account_->get_historical_adn_details();
  return {history.begin(), history.end()};
}

std::string User::Idp() const { return account_->get_idp_details().idp_domain().domain(); }

bool User::KnownIdp() const { return account_->has_idp_details(); }

raradiver::v1::IDPDetailsForAccountChain User::IDPDetailsForAccount() const {
  return account_->get_idp_details();
}

std::optional<raradiver::v1::SignedIDPAttestation> User::GetUnverifiedIDPAttestation() const {
  return attestation_;
}

bool User::VerifyAttestationForDevice(const raradiver::v1::LinkHash& tail,
                                      const raradiver::v1::DeviceID& id) const {
  return state_->VerifyAttestationForDevice(tail, id);
}

bool User::ShouldUpdateAttestationDeviceOnly(const raradiver::v1::LinkHash& tail,
                                             const raradiver::v1::DeviceID& id) const {
  return state_->ShouldUpdateAttestationDeviceOnly(tail, id);
}

FPSigchainTails User::GetFPTails() const {
  SigchainTails tails;
  tails.emplace(ChainType::USER, TailLinkHash());
  tails.emplace(ChainType::ACCOUNT, AccountTailLinkHash());
  return FPUserSigchainTails(std::move(tails));
}

std::string User::Fingerprint() const { return GetFPTails().GetFingerprint(); }

}  // namespace jexobase
