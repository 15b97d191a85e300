#pragma once

// A loaded and verified user: its user chain, the account, ADN and e-mail
// chains bound to it and its identity-provider attestation as fetched, with
// the questions the rest of the library asks about them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/basic_escrow_admin_info.h"
#include "api/basic_user_device_info.h"
#include "api/device_info.h"
#include "api/jb_device_id.h"
#include "api/user_id.h"
#include "client/sigchains.pb.h"
#include "core/labeling_logger.h"
#include "core/link_type.h"
#include "keymaterial/email/email_entity.h"
#include "keymaterial/email/email_entity_with_secrets.h"
#include "keymaterial/email/normal_email_details.h"
#include "keymaterial/fp_sigchain_tails.h"
#include "keymaterial/voicemail/entity.h"
#include "keymaterial/voicemail/entity_with_secrets.h"
#include "raradiver/v1/chain_records.pb.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "raradiver/v1/key_boxes.pb.h"
#include "raradiver/v1/raradiver_p2.pb.h"
#include "raradiver/v1/types.pb.h"
#include "runtime/contextified.h"
#include "sigchain/account_sigchain_state.h"
#include "sigchain/adn_sigchain_state.h"
#include "sigchain/email_sigchain_state.h"
#include "sigchain/escrow_admin_info.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/puk.h"
#include "sigchain/puk_boxer.h"
#include "sigchain/puk_public_half.h"
#include "sigchain/should_allow_revoked.h"
#include "sigchain/user_sigchain_state.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/key_access_error.h"
#include "zududur/cpp/key_types.h"

namespace jexobase {

class Context;
struct UserRoot;

using DevicePredicate = std::function<bool(const client::UserSigchainDeviceEntry&)>;

// The entries of the state's device map that `predicate` accepts, in
// ascending seqno.
std::vector<client::UserSigchainDeviceEntry> get_devices_with_predicate(
    const user_sigchain::State& state, const DevicePredicate& predicate);

// Built and completed by the user loader, then shared read-only (no lock):
// every query is const and leaves the object as it was, whatever it throws.
class User : public Contextified, public LabelingLogger {
 public:
  // The side chains come from the copies stored in the state's other_chains
  // (empty chains where there are none).
  User(GlobalContext* gctx, std::unique_ptr<user_sigchain::State> state);
  ~User() override;
  User(const User&) = delete;
  User& operator=(const User&) = delete;

  // ---- Completion, before the user is shared ----
  // Each replaces the chain and copies it into the user chain state's
  // other_chains, so that storing the user stores the side chain too.
  void SetAccountChain(std::unique_ptr<account_sigchain::State>&& state);
  void SetADNChain(std::unique_ptr<adn_sigchain::State>&& state);
  void SetEmailChain(std::unique_ptr<email_sigchain::State>&& state);
  void SetIDPAttestation(raradiver::v1::SignedIDPAttestation attestation);

  // ---- The user chain ----
  UserID GetUserID() const;
  uint64_t GetSeqno() const;
  uint64_t AccountSeqno() const;
  uint32_t GetCloudID() const;
  // Nanoseconds since 1970; 0 when never cached.
  int64_t CachedAt() const;
  bool Self() const;
  uint64_t GetSeqnoFor(const raradiver::v1::LinkHash& hash) const;
  uint64_t GetSeqnoForAccountChain(const raradiver::v1::LinkHash& hash) const;
  uint64_t GetSeqnoForEmailChain(const raradiver::v1::LinkHash& hash) const;
  bool IsAncestor(const raradiver::v1::LinkHash& hash) const;
  // An empty account chain throws ClientException 1/123.
  bool IsAncestorAccountChain(const raradiver::v1::LinkHash& hash) const;
  // An empty user chain throws ClientException 1/123.
  const raradiver::v1::LinkHash& TailLinkHash() const;
  // Empty for an account member with an empty account id; unknown
  // membership or an account chain not loaded throws ClientException 1/123.
  raradiver::v1::LinkHash AccountTailLinkHash() const;
  raradiver::v1::LinkHash UserChainLinkHashForSeqno(uint64_t seqno) const;
  // A deep copy for making new links without touching this user.
  std::unique_ptr<user_sigchain::State> CloneState() const;
  // The stored state, side chains included, for copying out without a
  // temporary copy of its seeds.
  const client::UserChainState& StateMessage() const { return state_->GetState(); }
  const account_sigchain::State* AccountChain() const { return account_.get(); }
  const adn_sigchain::State* ADNChain() const { return adn_.get(); }
  const email_sigchain::State* EmailChain() const { return email_.get(); }

  // ---- Devices ----
  uint32_t GetApprovalClassCount() const;
  bool MissingAnyDeviceNames() const;
  uint32_t GetDeviceNameVersionOrZero(const std::string& name) const;
  // An active device; the state's errors pass on.
  client::UserSigchainDeviceEntry DeviceEntry(const JBDeviceID& id) const;
  std::optional<client::UserSigchainDeviceEntry> FindDeviceEntryByID(
      const JBDeviceID& id, user_sigchain::ShouldAllowRevoked allow) const;
  client::UserSigchainDeviceEntry find_device_by_id(const JBDeviceID& id,
                                                    user_sigchain::ShouldAllowRevoked allow) const;
  client::UserSigchainDeviceEntry find_device_by_signing_kid(
      const raradiver::v1::KID& kid, user_sigchain::ShouldAllowRevoked allow) const;
  // The lists are in ascending seqno.
  std::vector<client::UserSigchainDeviceEntry> GetAllDevices() const;
  std::vector<client::UserSigchainDeviceEntry> GetActiveDevices() const;
  std::vector<client::UserSigchainDeviceEntry> GetRevokedDevices() const;
  // The devices this device has not reviewed; every device when this device
  // is revoked or not on the chain.
  std::vector<client::UserSigchainDeviceEntry> GetDevicesToReview() const;
  bool HasBackupKey() const;
  // No active device.
  bool isStranded() const;

  // ---- Device access: what revoking or approving devices costs and gains,
  // escrow, lockdown, review and stability ----
  // Whether revoking `revoked` leaves the oldest surviving approval class
  // other than revoking `baseline` does: none when it is the same class (or
  // no device survives either), 0 when no active device survives `revoked`,
  // else the UNIX seconds at which the class surviving `revoked` began.
  // With `keep_own_device` this device always survives `revoked`.
  std::optional<uint64_t> ComputeAccessLossOnRevoke(const std::vector<JBDeviceID>& revoked,
                                                    const std::vector<JBDeviceID>& baseline,
                                                    bool keep_own_device) const;
  // The active devices the approver of this signing key has not reviewed, in
  // ascending seqno; a key of no active device throws the state's error.
  std::vector<BasicUserDeviceInfo> ComputeAccessGainOnApprove(
      const std::shared_ptr<Context>& ctx, const raradiver::v1::KID& approver_signing_kid) const;
  // The current signing key of an active device.
  bool IsActiveDeviceKey(const std::string& signing_kid) const;
  // None for a device that is unknown or revoked; a key that is not 34 bytes
  // throws CryptoException.
  std::optional<jexobox::signing::PublicKey> GetDeviceSigningKey(const JBDeviceID& id) const;
  std::optional<client::UserSigchainDeviceEntry> GetActiveEscrowDevice() const;
  // None without an escrow device; a key not available throws.
  std::optional<DeviceKey> GetActiveEscrowDeviceKey() const;
  // The escrow device's admin when that admin is a user.
  std::optional<UserID> GetActiveEscrowAdminUserID() const;
  // The escrow device is sealed to this admin, at a generation the admin can
  // use in lockdown mode.
  bool MatchesDesignatedEscrowAdmin(const BasicEscrowAdminInfo& info) const;
  // Whether the chain carries lockdown: what every link this device posts
  // is verified against.
  bool IsLockdownSet() const;
  // Whether lockdown is in force: set on the chain, and no per-user-key
  // rotation pending.
  bool IsLockdownEnabled() const;
  bool IsLockdownApproved(const client::UserSigchainDeviceEntry& entry) const;
  // None when lockdown is not in force or no generation is open to the
  // lockdown class.
  std::optional<PUKPublicHalf> GetEarliestAccessiblePUKInLockdownMode() const;
  // The forms taking a DeviceID pass on the state's errors for unknown
  // devices.
  bool HasReviewed(const raradiver::v1::DeviceID& a, const raradiver::v1::DeviceID& b) const;
  bool IsReviewedByAnyOf(const raradiver::v1::DeviceID& device,
                         const std::vector<raradiver::v1::DeviceID>& reviewers) const;
  bool IsStable(const raradiver::v1::DeviceID& id) const;
  bool IsStable(const JBDeviceID& id) const;
  bool ContactSyncTrusts(const raradiver::v1::LinkHash& tail,
                         const raradiver::v1::DeviceID& device) const;

  // ---- Per-user keys ----
  // None for a stranded user unless `even_if_stranded`.
  std::optional<PUKPublicHalf> GetLatestPUKPublicHalf(bool even_if_stranded) const;
  // None also when this device lacks the latest generation's seed.
  std::optional<PUK> GetLatestPUKWithSeed(bool even_if_stranded) const;
  std::optional<PUKPublicHalf> GetPUKPublicHalf(uint32_t generation) const;
  std::optional<PUK> GetPUKWithSeed(uint32_t generation) const;
  PUKBoxer GetPUKBoxer() const;
  // The generations this device's approval class opens.
  std::vector<PUK> GetAccessiblePUKs() const;

  // ---- E-mail, account, ADN, identity provider ----
  std::string Email() const;
  client::LocalEmailDetails EmailDetails() const;
  std::vector<client::LocalEmailDetails> HistoricalEmailDetails() const;
  bool KnownEmail() const;
  client::LocalAccountMemberDetails AccountMemberDetails() const;
  bool KnownAccountID() const;
  std::string GetAccountID() const;
  std::string Adn() const;
  bool KnownAdn() const;
  client::LocalADNDetailsForAccountChain ADNDetailsForAccountChain() const;
  std::vector<client::LocalADNDetailsForAccountChain> GetHistoricalAdnDetails() const;
  std::string Idp() const;
  bool KnownIdp() const;
  raradiver::v1::IDPDetailsForAccountChain IDPDetailsForAccount() const;
  // As fetched; nothing here verifies it.
  std::optional<raradiver::v1::SignedIDPAttestation> GetUnverifiedIDPAttestation() const;
  bool VerifyAttestationForDevice(const raradiver::v1::LinkHash& tail,
                                  const raradiver::v1::DeviceID& id) const;
  bool ShouldUpdateAttestationDeviceOnly(const raradiver::v1::LinkHash& tail,
                                         const raradiver::v1::DeviceID& id) const;

  // ---- Freshness (now in nanoseconds since 1970) ----
  // Whether a chain the request needs was cached at T and now >= T plus the
  // request's freshness; a chain never cached is never stale.
  bool AnySigchainStale(const LoadUserArg& arg, int64_t now) const;
  // The four cached-at times, each marked " (stale)" only strictly past the
  // limit.
  std::string SigchainsCachedAtDebug(const LoadUserArg& arg, int64_t now) const;

  // ---- Fingerprint and reports ----
  // Pass on the errors of TailLinkHash and AccountTailLinkHash.
  FPSigchainTails GetFPTails() const;
  std::string Fingerprint() const;
  std::string ToDebugString(const std::shared_ptr<Context>& ctx) const;
  // Times one second or more before 1970 throw gsl::narrowing_error; an
  // approval class without its anchor device throws ClientException.
  BasicUserDeviceInfo ToBasicUserDeviceInfo(const std::shared_ptr<Context>& ctx,
                                            const client::UserSigchainDeviceEntry& entry) const;
  std::vector<BasicUserDeviceInfo> ToBasicUserDeviceInfos(
      const std::shared_ptr<Context>& ctx,
      const std::vector<client::UserSigchainDeviceEntry>& entries) const;

  // ---- Posting links to the own chain ----
  // Each operation builds one link on the chain as this user holds it, has
  // its seed boxes made, posts it once and changes nothing here: a caller
  // that needs the new chain loads the user again. Failures are exceptions;
  // the operation's preconditions (revoke lists, a stable approver, an
  // existing backup-key name, lockdown without a backup key, no escrow
  // device) fail before anything is sent. Worker threads only.
  void PostRoot(const std::shared_ptr<Context>& ctx, const DeviceInfo& info,
                const NormalEmailDetails& email,
                const std::optional<raradiver::v1::AccountMemberDetails>& account) const;
  // The root with a new per-user key, made and not sent: each PostRoot of
  // it sends the same signed link.
  UserRoot MakeRoot(const std::shared_ptr<Context>& ctx, const DeviceInfo& info,
                    const NormalEmailDetails& email,
                    const std::optional<raradiver::v1::AccountMemberDetails>& account) const;
  void PostRoot(const std::shared_ptr<Context>& ctx, const UserRoot& root) const;
  // This device (the context's device id and key) adds itself.
  void PostDeviceAdd(const std::shared_ptr<Context>& ctx, const DeviceInfo& info,
                     const std::vector<JBDeviceID>& to_revoke) const;
  void postDeviceAddInner(const std::shared_ptr<Context>& ctx, const JBDeviceID& id,
                          const DeviceKey& key, const DeviceInfo& info,
                          const std::vector<raradiver::v1::DeviceID>& to_revoke) const;
  void PostDeviceApprove(const std::shared_ptr<Context>& ctx,
                         const std::vector<JBDeviceID>& to_revoke) const;
  // Another device of the chain whose key the caller holds approves.
  void PostDeviceApproveFromKey(const std::shared_ptr<Context>& ctx, const JBDeviceID& approver,
                                const DeviceKey& key,
                                const std::vector<JBDeviceID>& to_revoke) const;
  // The chain's active escrow device approves, this device signing too.
  void PostDeviceApproveFromEscrowDevice(const std::shared_ptr<Context>& ctx,
                                         const std::vector<JBDeviceID>& to_revoke) const;
  void postDeviceApproveInner(const std::shared_ptr<Context>& ctx, const JBDeviceID& approver,
                              const DeviceKey& key,
                              const std::vector<raradiver::v1::DeviceID>& to_revoke,
                              const std::optional<DeviceKey>& extra) const;
  void PostDeviceRevoke(const std::shared_ptr<Context>& ctx,
                        const std::vector<JBDeviceID>& to_revoke) const;
  void postDeviceRevokeInner(const std::shared_ptr<Context>& ctx,
                             const std::vector<raradiver::v1::DeviceID>& to_revoke) const;
  void PostDeviceRotate(const std::shared_ptr<Context>& ctx, const DeviceKey& new_key) const;
  void PostDeviceRename(const std::shared_ptr<Context>& ctx, const std::string& name) const;
  void PostPUKRotate(const std::shared_ptr<Context>& ctx) const;
  // A link of the chain called for a new per-user key that it could not
  // carry (a revocation without one, the key server's among them): the
  // latest generation may be known beyond the devices that keep it.
  bool PUKRotationPending() const;
  // Posts the rotation that the own chain has pending; true when it posted.
  bool RotatePUKIfNeeded(const std::shared_ptr<Context>& ctx) const;
  void PostBackupKey(const std::shared_ptr<Context>& ctx, const JBDeviceID& id,
                     const DeviceKey& key, const std::string& name,
                     const std::vector<JBDeviceID>& to_revoke) const;
  // This device adds and approves the device of `id` and `key`; `extra`
  // boxes go after the boxer's.
  void PostDeviceAddAndApprove(const std::shared_ptr<Context>& ctx, const JBDeviceID& id,
                               const DeviceInfo& info, const DeviceKey& key,
                               const std::vector<JBDeviceID>& to_revoke,
                               const std::optional<EscrowAdminInfo>& escrow_admin,
                               const std::vector<raradiver::v1::UserKeyBox>& extra) const;
  // Enabling needs a backup key (ClientException 20008) and no pending
  // rotation (ClientException 1/123): lockdown would otherwise come into
  // force over a key its class did not make.
  void PostSetLockdown(const std::shared_ptr<Context>& ctx, bool enable) const;
  // Adds a new escrow device whose key is boxed for the admin's generation.
  void PostEscrowDevice(const std::shared_ptr<Context>& ctx, const UserID& admin,
                        const PUKPublicHalf& admin_puk,
                        const std::vector<JBDeviceID>& to_revoke) const;
  // `key` sealed from the context's device key to the admin's generation,
  // for the link one past this user's tail.
  raradiver::v1::UserKeyBox BoxDeviceKeyForEscrow(const std::shared_ptr<Context>& ctx,
                                                  const DeviceKey& key,
                                                  const PUKPublicHalf& admin_puk) const;
  // Whether a link of `type` from device `id` introduces a new generation.
  // A listed device not active on the chain throws.
  bool link_should_include_puk(const std::shared_ptr<Context>& ctx, const JBDeviceID& id,
                               LinkType type,
                               const std::vector<raradiver::v1::DeviceID>& to_revoke) const;
  // Runs `post` once; the key server's refusal it returns throws
  // ClientException 1/153.
  void post_with_retry_and_reload(
      const std::shared_ptr<Context>& ctx, const std::string& op,
      const std::function<std::optional<raradiver::v1::UserLinkErrorInfo>()>& post) const;

  // ---- E-mail and voicemail entities ----
  // The public keys others need to encrypt to this user and to check its
  // devices' signatures. A stranded user has no latest key.
  jxmail::EmailEntity ToEmailEntity(const std::shared_ptr<Context>& ctx) const;
  voicemail::Entity ToVoicemailEntity(const std::shared_ptr<Context>& ctx) const;
  // The signed-in user only (KeyAccessError 50004 otherwise), not stranded
  // (ClientException 1/123): one seed per generation, a generation this
  // device lacks carrying the KeyAccessError that explains why.
  jxmail::EmailEntityWithSecrets ToEmailEntityWithSecrets(
      const std::shared_ptr<Context>& ctx) const;
  voicemail::EntityWithSecrets ToVoicemailEntityWithSecrets(
      const std::shared_ptr<Context>& ctx) const;
  // Why this device lacks the generation (returned, not thrown); this device
  // unknown or revoked throws the device lookup's error.
  KeyAccessError ComputeResolutionError(const std::shared_ptr<Context>& ctx,
                                        uint32_t generation) const;
  // The latest generation's e-mail key at the chain's seqno; a chain without
  // per-user keys throws ClientException 1/123.
  client::UserKeysAtSeqno ToUserKeysAtSeqno() const;
  // The same of a chain state, read where it is: no user is built over it.
  static client::UserKeysAtSeqno ToUserKeysAtSeqno(const user_sigchain::State& state);
  // 0 without an account chain.
  int64_t AccountMinManifestVersion() const;

 private:
  std::unique_ptr<user_sigchain::State> state_;
  std::unique_ptr<account_sigchain::State> account_;
  std::unique_ptr<adn_sigchain::State> adn_;
  std::unique_ptr<email_sigchain::State> email_;
  std::optional<raradiver::v1::SignedIDPAttestation> attestation_;
};

}  // namespace jexobase
