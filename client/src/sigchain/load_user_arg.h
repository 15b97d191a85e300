#pragma once

#include <cstdint>
#include <string>

#include "api/jb_device_id.h"
#include "api/meeting_user_id.h"
#include "api/participant_info_user.h"
#include "api/user_id.h"
#include "client/meeting.pb.h"
#include "client/rpc_requests.pb.h"
#include "keymaterial/email/normalized_jxmail_address.h"
#include "raradiver/v1/types.pb.h"
#include "zududur/cpp/key_find_options.h"

namespace jexobase {

// One request to load a user: whose chains, how old a cached copy may be,
// which optional chains, key generation or signing device the user must
// have, and the token that lets the key server reveal withheld chains. It is
// exactly one client::LoadUserArg message, so the same request serves a
// loader in this process and one behind the IPC channel. Fields never set
// read as their defaults. Each setter changes the request and returns a copy
// of it, so that calls chain.
class LoadUserArg {
 public:
  static constexpr int64_t kDefaultFreshnessMs = 172800000;  // 48 hours
  static constexpr int64_t kRecentFreshnessMs = 300000;      // 5 minutes

  // The user with the default freshness of 48 hours.
  explicit LoadUserArg(const UserID& uid);
  // A user found by e-mail: the address to verify, the account and e-mail
  // chains, and the options' freshness, key generation, signing device and
  // recipient token (stored even when empty); no default freshness.
  LoadUserArg(const UserID& uid, const NormalizedJxmailAddress& email,
              const KeyFindOptions& options);
  // A meeting participant: its user with the default freshness, and its
  // meeting user id.
  explicit LoadUserArg(const ParticipantInfoUser& participant);
  // A request received over IPC, unchanged: without a freshness it demands
  // the latest chains.
  explicit LoadUserArg(const client::LoadUserArg& message);
  // The token is wiped whenever an argument goes or is assigned over, so
  // that the copies the setters return leave none behind.
  LoadUserArg(const LoadUserArg& other);
  LoadUserArg(LoadUserArg&& other) noexcept;
  LoadUserArg& operator=(const LoadUserArg& other);
  LoadUserArg& operator=(LoadUserArg&& other) noexcept;
  ~LoadUserArg();

  LoadUserArg SetUID(const UserID& uid);
  // Milliseconds.
  LoadUserArg SetFreshness(int64_t freshness_ms);
  // Freshness 0: every cached chain counts as stale.
  LoadUserArg SetForceLatest();
  LoadUserArg SetRequireRecent();
  LoadUserArg SetStaleOK(bool value);
  LoadUserArg SetNoNetwork(bool value);
  LoadUserArg SetFromScratch(bool value);
  LoadUserArg SetNeedEmail(bool value);
  LoadUserArg SetNeedAccount(bool value);
  LoadUserArg SetNeedADN(bool value);
  LoadUserArg SetNeedIDP(bool value);
  LoadUserArg SetEscrowForceLatest(bool value);
  LoadUserArg SetForceSigchainTokenUse(bool value);
  // The e-mail, account, ADN and identity-provider chains.
  LoadUserArg SetNeedAllChainsAndPreimages();
  LoadUserArg SetNeedKeyGeneration(uint32_t generation);
  LoadUserArg SetNeedSigningID(const JBDeviceID& device_id);
  LoadUserArg SetMeetingUserID(const MeetingUserID& meeting_uid);
  LoadUserArg SetSigchainToken(const raradiver::v1::SigchainToken& token);
  LoadUserArg SetMeetingSigchainToken(const std::string& token);
  LoadUserArg SetSenderEmailSigchainToken(const std::string& token);
  LoadUserArg SetRecipientEmailSigchainToken(const std::string& token);
  // A participant's identity sharing token: the meeting token (the tag in
  // hex), its visibility, and the chains that the visibility reveals. Flags
  // are only ever raised, never cleared.
  LoadUserArg SetMeetingIST(const client::IdentitySharingToken& ist);

  UserID GetUID() const;
  bool HasUID() const;
  // Normalised again: throws the normaliser's error for a malformed stored
  // address.
  NormalizedJxmailAddress GetEmailToVerify() const;
  bool HasEmailToVerify() const;
  // Milliseconds: the greatest age of cached chains the request accepts.
  int64_t Freshness() const;
  bool StaleOK() const;
  bool NoNetwork() const;
  bool FromScratch() const;
  bool ForceSigchainTokenUse() const;
  bool NeedEmail() const;
  bool NeedAccount() const;
  bool NeedADN() const;
  bool NeedIDP() const;
  bool GetEscrowForceLatest() const;
  // The ADN and identity-provider information come with the account chain.
  bool NeedAccountImplied() const;
  // 0 for none.
  uint32_t NeedKeyGeneration() const;
  JBDeviceID NeedSigningID() const;
  // A token with an empty text counts as none.
  bool HasSigchainToken() const;
  raradiver::v1::SigchainToken GetSigchainToken() const;
  raradiver::v1::IdentityVisibility GetIdentityVisibility() const;
  MeetingUserID GetMeetingUserID() const;

  client::LoadUserArg ToIPCRequestArg() const;
  // One line, for logs; the address is normalised again (see
  // GetEmailToVerify).
  std::string to_string() const;

 private:
  // Put in place of the one held, which is wiped first.
  void setToken(raradiver::v1::SigchainToken::TokenType type, const std::string& token);

  client::LoadUserArg arg_;
};

}  // namespace jexobase
