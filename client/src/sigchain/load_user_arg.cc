#include "sigchain/load_user_arg.h"

#include "core/enum_names.h"
#include "core/hex.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

using raradiver::v1::SigchainToken;

namespace {

void wipeToken(client::LoadUserArg& arg) noexcept {
  if (arg.has_sigchain_access_token()) {
    jexobox::util::WipeString(arg.mutable_sigchain_access_token()->mutable_token());
  }
}

}  // namespace

LoadUserArg::LoadUserArg(const LoadUserArg& other) = default;

LoadUserArg::LoadUserArg(LoadUserArg&& other) noexcept : arg_(std::move(other.arg_)) {}

LoadUserArg& LoadUserArg::operator=(const LoadUserArg& other) {
  if (this != &other) {
    wipeToken(arg_);
    arg_ = other.arg_;
  }
  return *this;
}

LoadUserArg& LoadUserArg::operator=(LoadUserArg&& other) noexcept {
  if (this != &other) {
    wipeToken(arg_);
    arg_.Swap(&other.arg_);
  }
  return *this;
}

LoadUserArg::~LoadUserArg() { wipeToken(arg_); }

void LoadUserArg::setToken(SigchainToken::TokenType type, const std::string& token) {
  SigchainToken& slot = *arg_.mutable_sigchain_access_token();
  slot.set_type(type);
  jexobox::util::AssignSecret(slot.mutable_token(), token.data(), token.size());
}

LoadUserArg::LoadUserArg(const UserID& uid) {
  arg_.set_uid(uid);
  arg_.set_freshness(kDefaultFreshnessMs);
}

LoadUserArg::LoadUserArg(const UserID& uid, const NormalizedJxmailAddress& email,
                         const KeyFindOptions& options) {
  arg_.set_uid(uid);
  arg_.set_email_to_verify(email.ToString());
  setToken(SigchainToken::EMAIL_RECIPIENT_TOKEN, options.RecipientSigchainAccessToken());
  arg_.set_freshness(options.Freshness().count());
  arg_.set_need_account(true);
  arg_.set_need_email(true);
  arg_.mutable_need_key_generation()->set_generation(options.NeedKeyGeneration());
  arg_.mutable_need_signing_id()->set_device_id(options.NeedSigningID());
}

LoadUserArg::LoadUserArg(const ParticipantInfoUser& participant)
    : LoadUserArg(participant.get_uid()) {
  SetMeetingUserID(participant.get_participant().meeting_user_id);
}

LoadUserArg::LoadUserArg(const client::LoadUserArg& message) : arg_(message) {}

LoadUserArg LoadUserArg::SetUID(const UserID& uid) {
  arg_.set_uid(uid);
  return *this;
}

LoadUserArg LoadUserArg::SetFreshness(int64_t freshness_ms) {
  arg_.set_freshness(freshness_ms);
  return *this;
}

LoadUserArg LoadUserArg::SetForceLatest() { return SetFreshness(0); }

LoadUserArg LoadUserArg::SetRequireRecent() { return SetFreshness(kRecentFreshnessMs); }

LoadUserArg LoadUserArg::SetStaleOK(bool value) {
  arg_.set_stale_ok(value);
  return *this;
}

LoadUserArg LoadUserArg::SetNoNetwork(bool value) {
  arg_.set_no_network(value);
  return *this;
}

LoadUserArg LoadUserArg::SetFromScratch(bool value) {
  arg_.set_from_scratch(value);
  return *this;
}

LoadUserArg LoadUserArg::SetNeedEmail(bool value) {
  arg_.set_need_email(value);
  return *this;
}

LoadUserArg LoadUserArg::SetNeedAccount(bool value) {
  arg_.set_need_account(value);
  return *this;
}

LoadUserArg LoadUserArg::SetNeedADN(bool value) {
  arg_.set_need_adn(value);
  return *this;
}

LoadUserArg LoadUserArg::SetNeedIDP(bool value) {
  arg_.set_need_idp(value);
  return *this;
}

LoadUserArg LoadUserArg::SetEscrowForceLatest(bool value) {
  arg_.set_escrow_force_latest(value);
  return *this;
}

LoadUserArg LoadUserArg::SetForceSigchainTokenUse(bool value) {
  arg_.set_force_sigchain_token_use(value);
  return *this;
}

LoadUserArg LoadUserArg::SetNeedAllChainsAndPreimages() {
  arg_.set_need_email(true);
  arg_.set_need_account(true);
  arg_.set_need_adn(true);
  arg_.set_need_idp(true);
  return *this;
}

LoadUserArg LoadUserArg::SetNeedKeyGeneration(uint32_t generation) {
  arg_.mutable_need_key_generation()->set_generation(generation);
  return *this;
}

LoadUserArg LoadUserArg::SetNeedSigningID(const JBDeviceID& device_id) {
  arg_.mutable_need_signing_id()->set_device_id(device_id);
  return *this;
}

LoadUserArg LoadUserArg::SetMeetingUserID(const MeetingUserID& meeting_uid) {
  arg_.mutable_meeting_uid()->set_id(meeting_uid.toString());
  return *this;
}

LoadUserArg LoadUserArg::SetSigchainToken(const SigchainToken& token) {
  setToken(token.type(), token.token());
  return *this;
}

LoadUserArg LoadUserArg::SetMeetingSigchainToken(const std::string& token) {
  setToken(SigchainToken::MEETING_TOKEN, token);
  return *this;
}

LoadUserArg LoadUserArg::SetSenderEmailSigchainToken(const std::string& token) {
  setToken(SigchainToken::EMAIL_SENDER_TOKEN, token);
  return *this;
}

LoadUserArg LoadUserArg::SetRecipientEmailSigchainToken(const std::string& token) {
  setToken(SigchainToken::EMAIL_RECIPIENT_TOKEN, token);
  return *this;
}

LoadUserArg LoadUserArg::SetMeetingIST(const client::IdentitySharingToken& ist) {
  // The tag's text is the token.
  std::string tag = hexEncodeUnchecked(ist.tag());
  const jexobox::util::StringWiper wipe_tag{&tag};
  setToken(SigchainToken::MEETING_TOKEN, tag);
  *arg_.mutable_identity_visibility() = ist.id_visibility();
  const auto& shown = arg_.identity_visibility().identifier();
  if (shown.show_email()) arg_.set_need_email(true);
  if (shown.show_adn()) arg_.set_need_adn(true);
  if (shown.show_idp_domain()) arg_.set_need_idp(true);
  return *this;
}

UserID LoadUserArg::GetUID() const { return UserID(arg_.uid()); }

bool LoadUserArg::HasUID() const { return !arg_.uid().empty(); }

NormalizedJxmailAddress LoadUserArg::GetEmailToVerify() const {
  return NormalizedJxmailAddress(arg_.email_to_verify());
}

bool LoadUserArg::HasEmailToVerify() const { return !arg_.email_to_verify().empty(); }

int64_t LoadUserArg::Freshness() const { return arg_.freshness(); }

bool LoadUserArg::StaleOK() const { return arg_.stale_ok(); }

bool LoadUserArg::NoNetwork() const { return arg_.no_network(); }

bool LoadUserArg::FromScratch() const { return arg_.from_scratch(); }

bool LoadUserArg::ForceSigchainTokenUse() const { return arg_.force_sigchain_token_use(); }

bool LoadUserArg::NeedEmail() const { return arg_.need_email(); }

bool LoadUserArg::NeedAccount() const { return arg_.need_account(); }

bool LoadUserArg::NeedADN() const { return arg_.need_adn(); }

bool LoadUserArg::NeedIDP() const { return arg_.need_idp(); }

bool LoadUserArg::GetEscrowForceLatest() const { return arg_.escrow_force_latest(); }

bool LoadUserArg::NeedAccountImplied() const { return NeedAccount() || NeedADN() || NeedIDP(); }

uint32_t LoadUserArg::NeedKeyGeneration() const { return arg_.need_key_generation().generation(); }

JBDeviceID LoadUserArg::NeedSigningID() const {
  return JBDeviceID(arg_.need_signing_id().device_id());
}

bool LoadUserArg::HasSigchainToken() const { return !arg_.sigchain_access_token().token().empty(); }

SigchainToken LoadUserArg::GetSigchainToken() const { return arg_.sigchain_access_token(); }

raradiver::v1::IdentityVisibility LoadUserArg::GetIdentityVisibility() const {
  return arg_.identity_visibility();
}

MeetingUserID LoadUserArg::GetMeetingUserID() const {
  const std::string& bytes = arg_.meeting_uid().id();
  return MeetingUserID(bytes.begin(), bytes.end());
}

client::LoadUserArg LoadUserArg::ToIPCRequestArg() const { return arg_; }

std::string LoadUserArg::to_string() const {
  const auto flag = [](bool value) { return value ? "1" : "0"; };
  const auto& token = arg_.sigchain_access_token();
  return "uid: " + arg_.uid() + ", email: " + GetEmailToVerify().ToString() +
         ", freshness_ms: " + std::to_string(Freshness()) + ", stale_ok: " + flag(StaleOK()) +
         ", no_network: " + flag(NoNetwork()) + ", from_scratch: " + flag(FromScratch()) +
         ", need_key_generation: " + std::to_string(NeedKeyGeneration()) +
         ", sigchain_access_token.v.size(): " + std::to_string(token.token().size()) +
         ", sigchain_access_token.type(): " + jexobase::to_string(token.type());
}

}  // namespace jexobase
