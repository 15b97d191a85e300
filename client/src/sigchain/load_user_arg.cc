#include "sigchain/load_user_arg.h"

#include "core/enum_names.h"
#include "core/hex.h"
#include "sigchain/sigchain_token.h"

namespace jexobase {

using raradiver::v1::SigchainToken;

LoadUserArg::LoadUserArg(const UserID& uid) {
  arg_.set_uid(uid);
  arg_.set_freshness(kDefaultFreshnessMs);
}

LoadUserArg::LoadUserArg(const UserID& uid, const NormalizedJxmailAddress& email,
                         const KeyFindOptions& options) {
  arg_.set_uid(uid);
  arg_.set_email_to_verify(email.ToString());
  *arg_.mutable_sigchain_access_token() = sigchain_utils::make_sigchain_token(
      SigchainToken::EMAIL_RECIPIENT_TOKEN, options.RecipientSigchainAccessToken());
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
  *arg_.mutable_sigchain_access_token() = token;
  return *this;
}

LoadUserArg LoadUserArg::SetMeetingSigchainToken(const std::string& token) {
  return SetSigchainToken(sigchain_utils::make_sigchain_token(SigchainToken::MEETING_TOKEN, token));
}

LoadUserArg LoadUserArg::SetSenderEmailSigchainToken(const std::string& token) {
  return SetSigchainToken(
      sigchain_utils::make_sigchain_token(SigchainToken::EMAIL_SENDER_TOKEN, token));
}

LoadUserArg LoadUserArg::SetRecipientEmailSigchainToken(const std::string& token) {
  return SetSigchainToken(
      sigchain_utils::make_sigchain_token(SigchainToken::EMAIL_RECIPIENT_TOKEN, token));
}

LoadUserArg LoadUserArg::SetMeetingIST(const client::IdentitySharingToken& ist) {
  SetMeetingSigchainToken(hexEncodeUnchecked(ist.tag()));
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
