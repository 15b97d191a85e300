#pragma once

// The verified state of one user's signature chain: devices with their keys,
// names, approvals and revocations, per-user-key generations and the seeds
// this device opened, device-name versions, lockdown, the escrow device and
// the e-mail and account-membership details the chain commits to.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/jb_device_id.h"
#include "client/sigchains.pb.h"
#include "core/error_or_result.h"
#include "core/link_type.h"
#include "email_crypto/email_crypto.pb.h"
#include "raradiver/v1/chain_preimages.pb.h"
#include "raradiver/v1/device_email_details.pb.h"
#include "raradiver/v1/key_bags.pb.h"
#include "raradiver/v1/key_boxes.pb.h"
#include "raradiver/v1/outer_link.pb.h"
#include "raradiver/v1/sigchain.pb.h"
#include "raradiver/v1/types.pb.h"
#include "raradiver/v1/user_links.pb.h"
#include "sigchain/chain_state_generic.h"
#include "sigchain/jtt_existence_info.h"
#include "sigchain/puk.h"
#include "sigchain/puk_public_half.h"
#include "sigchain/should_allow_revoked.h"
#include "sigchain/user_chain_index.h"
#include "voicemail_proto/voicemail_entity_id.pb.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::account_sigchain {
class State;
}
namespace jexobase::email_sigchain {
class State;
}

namespace jexobase::user_sigchain {

// A devices-map key with its entry, the state's own, not a copy: a look-up
// costs the same however many keys the device has rotated through. Valid
// until the state is next written or destroyed; copy the entry to keep it.
using DeviceLookup = std::pair<uint64_t, const client::UserSigchainDeviceEntry&>;
using DeviceMap = google::protobuf::Map<uint64_t, client::UserSigchainDeviceEntry>;
using RevokedDevices = google::protobuf::RepeatedPtrField<raradiver::v1::DeviceID>;

// A user chain's state. Plain value: every copy is deep, wiped when it goes,
// and it holds no locks; one thread at a time. A refused link or seed leaves it unchanged.
class State : public sigchain_utils::ChainStateGeneric<client::UserChainState> {
 public:
  explicit State(const client::UserChainState& state);
  // Bytes that do not parse throw ProtobufParseException naming
  // "client.UserChainState".
  explicit State(std::string_view serialized);
  // An empty chain of `uid`; `own_chain` marks the logged-in user's chain.
  State(const raradiver::v1::UserID& uid, bool own_chain);
  // The secrets a state held are wiped before it is destroyed or assigned.
  State(const State& other);
  State& operator=(const State& other);
  State(State&& other) noexcept;
  State& operator=(State&& other) noexcept;

  std::unique_ptr<State> Clone() const;

  // The record, and its bytes, with every device entry recording the
  // approval class `approval_class` answers and every generation its access
  // range. The approvals of links write the classes they lower and the
  // ranges they change into the entries only here, when the record leaves,
  // when the state is copied, or when its devices or generations are handed
  // out: written at each approval, a server that adds n devices and has them
  // approve in the reverse order, or adds n devices each bringing a
  // generation with an approval between the adds, made n squared entry
  // writes. The fields written change nothing a reader sees, so a const
  // state may write them; a State is never defined const with fields still
  // to write, which only links make (a copy writes its own).
  const client::UserChainState& GetState() const;
  std::string Serialize() const override;

  ChainType GetChainType() const override;
  LinkType GetRootLinkType() const override;
  std::string GetChainIden() const override;

  bool IsOwnChain() const { return state_.is_self(); }
  // The copies of the side chains that are stored with this chain.
  client::OtherChains& MutableOtherChains() { return *state_.mutable_other_chains(); }

  // ---- Mutators ----
  void PutDeviceMap(const DeviceLookup& entry);
  void putDeviceMap(uint64_t seqno, const client::UserSigchainDeviceEntry& entry);
  void PutDeviceMap(const raradiver::v1::Seqno& seqno,
                    const client::UserSigchainDeviceEntry& entry);
  void putDeviceNameVersionMap(const std::string& name, const raradiver::v1::Version& version);
  void putPUKSecrets(uint32_t generation, const client::PerUserKeyFull& secret);
  // The serialised key of the escrow device at `seqno`, written in place.
  void putEscrowDeviceKey(uint64_t seqno, const std::vector<uint8_t>& key);
  void update_account_member_details(const raradiver::v1::Seqno& user_seqno,
                                     const raradiver::v1::UTCTime& time,
                                     const raradiver::v1::Epno& epno,
                                     const raradiver::v1::AccountMemberDetails& details);
  void clear_account_member_details(const std::optional<raradiver::v1::Seqno>& user_seqno);
  void update_email_details(
      const raradiver::v1::Seqno& user_seqno, const raradiver::v1::UTCTime& time,
      const raradiver::v1::Epno& epno,
      const google::protobuf::RepeatedPtrField<raradiver::v1::EmailDetailsPreimage>& preimages);
  void clear_recent_email_details();

  // ---- Devices ----
  // The entries, each recording its approval class (see GetState). Not for
  // a link's own checks, which ask the look-ups below.
  const DeviceMap& GetDevices() const;
  // Throws ClientException 20011 "sigchain device not found with id: <hex>"
  // or "device is inactive: <hex>".
  DeviceLookup find_device_by_id(const JBDeviceID& id, ShouldAllowRevoked allow) const;
  std::optional<DeviceLookup> find_device_by_id_optional(const JBDeviceID& id,
                                                         ShouldAllowRevoked allow) const;
  DeviceLookup find_device_by_device_id(const raradiver::v1::DeviceID& id,
                                        ShouldAllowRevoked allow) const;
  // With kAllow a signing KID that a device used before a rotation also
  // finds it. Throws ClientException 20011 "device not found with kid: <hex>".
  DeviceLookup find_device_by_signing_kid(const raradiver::v1::KID& kid,
                                          ShouldAllowRevoked allow) const;
  uint64_t max_active_device_seqno() const;
  // Revoked devices included. No device: ClientException 1/37. The
  // entries are the state's own, valid as a look-up's are.
  const client::UserSigchainDeviceEntry& latest_device() const;
  // Null when no device was added by `tail`.
  const client::UserSigchainDeviceEntry* latest_device_for_tail(
      const raradiver::v1::LinkHash& tail) const;

  // ---- Approval classes, stability, lockdown ----
  // Every reader of a device's class asks here, never the entry's field,
  // which may not yet record the approvals since it was written (see
  // GetState). `entry` is the state's own or a copy of it.
  uint64_t approval_class(const raradiver::v1::DeviceID& id) const;
  uint64_t approval_class(const client::UserSigchainDeviceEntry& entry) const;
  bool has_reviewed(const raradiver::v1::DeviceID& a, const raradiver::v1::DeviceID& b) const;
  bool has_reviewed(const client::UserSigchainDeviceEntry& a,
                    const client::UserSigchainDeviceEntry& b) const;
  bool is_stable(const raradiver::v1::DeviceID& id) const;
  bool is_stable(const client::UserSigchainDeviceEntry& entry) const;
  uint32_t GetApprovalClassCount() const;
  bool IsLockdownEnabled() const;
  std::optional<uint64_t> LockdownModeApprovalClass() const;
  bool ShouldHaveLatestPUK(const client::UserSigchainDeviceEntry& entry) const;
  std::unordered_set<JBDeviceID> GetDeviceIDsWithLatestPUK() const;
  // How many devices GetDeviceIDsWithLatestPUK names, without naming them.
  std::size_t LatestPUKHolderCount() const;

  // ---- Escrow ----
  std::optional<client::UserSigchainDeviceEntry> GetActiveEscrowDevice() const;
  // Throws ClientException 1/123 "Escrow device key is not available: ...".
  DeviceKey GetEscrowDeviceKey(uint64_t seqno) const;

  // ---- Per-user keys ----
  int GetNumPUKs() const;
  uint32_t GetNextPUKGeneration() const;
  // The generations, each with its access range (see GetState).
  std::vector<PUKPublicHalf> GetPUKs() const;
  std::optional<PUKPublicHalf> GetLatestPUKPublicHalf() const;
  // None for generation 0 and beyond the list.
  std::optional<PUKPublicHalf> GetPUKPublicHalf(uint32_t generation) const;
  std::set<uint32_t> GetPUKWithSeedGenerations() const;
  std::optional<PUK> GetPUKWithSeed(uint32_t generation) const;
  std::optional<PUKPublicHalf> GetEarliestAccessiblePUK(uint64_t seqno) const;
  // Throws ClientException 2/123 "missing PUK gen=..." for an accessible
  // generation without seed.
  std::vector<PUK> GetAccessiblePUKs(const JBDeviceID& id, bool allow_revoked) const;

  // ---- Names, e-mail, account ----
  uint32_t GetDeviceNameVersionOrZero(const std::string& name) const;
  client::LocalEmailDetails get_email_details() const;
  const google::protobuf::RepeatedPtrField<client::LocalEmailDetails>&
  get_historical_email_details() const;
  std::string get_email() const;
  bool has_email_preimage() const;
  bool has_new_email(uint64_t seqno) const;
  const client::LocalAccountMemberDetails& get_account_member_details() const;
  bool has_new_account(uint64_t seqno) const;

  // ---- Agreement with the e-mail and account chains ----
  // Each throws ClientException code 1, extended code 0, on the first
  // disagreement. An e-mail chain grown past the seqno the details record
  // disagrees.
  void check_email_sc(const email_sigchain::State& email) const;
  void check_account_sc(const account_sigchain::State& account) const;
  // Records a verified identity-provider signature: `text` always, `first`
  // and `second` when given. A seqno beyond the chain throws
  // ClientException 1/116 and changes nothing.
  void idp_sig_verified(const std::string& text, const raradiver::v1::Seqno& seqno,
                        std::string* first, std::string* second);

  // ---- Trust of a device for a chain tail ----
  bool ContactSyncTrusts(const raradiver::v1::LinkHash& tail,
                         const raradiver::v1::DeviceID& id) const;
  bool VerifyAttestationForDevice(const raradiver::v1::LinkHash& tail,
                                  const raradiver::v1::DeviceID& id) const;
  bool ShouldUpdateAttestationDeviceOnly(const raradiver::v1::LinkHash& tail,
                                         const raradiver::v1::DeviceID& id) const;

  email_crypto::EntityID ToEmailEntityID() const;
  voicemail_proto::VoicemailEntityID ToVoicemailEntityID() const;

  // ---- Per-user-key checks and rotation policy ----
  void check_puk(const raradiver::v1::PerUserKey& puk) const;
  // Appends the next generation; throws before writing anything.
  void update_puks(const raradiver::v1::UserInnerLinkBase& base,
                   const raradiver::v1::PerUserKey& puk, const raradiver::v1::Seqno& seqno,
                   ShouldAllowRevoked allow);
  // `puk` null: the link carries none. True when a rotation the link should
  // have made is deferred.
  bool check_puk_rotation(const raradiver::v1::UserInnerLinkBase& base,
                          const raradiver::v1::PerUserKey* puk,
                          const raradiver::v1::LinkType& link_type,
                          const RevokedDevices& revoked) const;
  // Records `check_puk_rotation`'s result once the link's own update is
  // written. A rotation left pending stays pending until a link brings a
  // new generation (`update_puks` clears it): a later link that calls for
  // none, such as the key server's own unsigned ones, cannot drop it.
  void record_puk_rotation(bool deferred);
  bool ShouldTriggerPUKRotate(const std::optional<raradiver::v1::DeviceID>& originator,
                              LinkType type, const RevokedDevices& revoked) const;
  bool CanIntroduceNewPuk(const std::optional<raradiver::v1::DeviceID>& originator, LinkType type,
                          const RevokedDevices& revoked, bool allow_self_revoke) const;
  // `originator` null: the link names no signing device.
  bool PUKRotateMustBeDeferred(const client::UserSigchainDeviceEntry* originator,
                               const RevokedDevices& revoked, LinkType type) const;

  // ---- Per-user-key seeds ----
  // Opens one seed box with the first of `devices` it is sealed to and keeps
  // the seed when it reproduces the generation the chain advertises. Never
  // throws; an error leaves the state unchanged.
  ErrorOrResult<std::nullptr_t> add_puk_seed(const std::vector<DeviceKey>& devices,
                                             const raradiver::v1::UserKeyBox& box);
  // Keeps a seed this device opened before (a stored record's) when no
  // seed of its generation is held and it reproduces what the chain
  // advertises for that generation. Never throws; false when not kept.
  bool keep_puk_secret(uint32_t generation, const client::PerUserKeyFull& secret);

  // ---- Link appends ----
  // Each append either folds the link into the state or throws and leaves
  // the state as it was. `time` is the link's untrusted_ctime; `existence`
  // is accepted and not used. A null preimage is one the server did not
  // send.
  void append_root(
      const raradiver::v1::OuterLink& outer, const raradiver::v1::InnerLinkUserRoot& inner,
      const raradiver::v1::LinkSignatures& sigs,
      const raradiver::v1::DeviceNamePreimage* device_name,
      const google::protobuf::RepeatedPtrField<raradiver::v1::EmailDetailsPreimage>& email_details,
      const raradiver::v1::AccountMemberDetailsPreimage* account_member_details,
      const raradiver::v1::UTCTime& time,
      const std::optional<sigchain_utils::JTTExistenceInfo>& existence);
  void append_device_add(const raradiver::v1::OuterLink& outer,
                         const raradiver::v1::InnerLinkDeviceAdd& inner,
                         const raradiver::v1::LinkSignatures& sigs,
                         const raradiver::v1::DeviceNamePreimage* device_name,
                         const raradiver::v1::UTCTime& time,
                         const std::optional<sigchain_utils::JTTExistenceInfo>& existence);
  void append_device_approve(const raradiver::v1::OuterLink& outer,
                             const raradiver::v1::InnerLinkDeviceApprove& inner,
                             const raradiver::v1::LinkSignatures& sigs,
                             const raradiver::v1::UTCTime& time,
                             const std::optional<sigchain_utils::JTTExistenceInfo>& existence);
  void append_device_revoke(const raradiver::v1::OuterLink& outer,
                            const raradiver::v1::InnerLinkDeviceRevoke& inner,
                            const raradiver::v1::LinkSignatures& sigs,
                            const raradiver::v1::UTCTime& time,
                            const std::optional<sigchain_utils::JTTExistenceInfo>& existence);
  void append_device_rotate(const raradiver::v1::OuterLink& outer,
                            const raradiver::v1::InnerLinkDeviceRotate& inner,
                            const raradiver::v1::LinkSignatures& sigs,
                            const raradiver::v1::UTCTime& time,
                            const std::optional<sigchain_utils::JTTExistenceInfo>& existence);
  void append_device_rename(const raradiver::v1::OuterLink& outer,
                            const raradiver::v1::InnerLinkDeviceRename& inner,
                            const raradiver::v1::LinkSignatures& sigs,
                            const raradiver::v1::DeviceNamePreimage* device_name);
  void append_device_add_and_approve(
      const raradiver::v1::OuterLink& outer,
      const raradiver::v1::InnerLinkDeviceAddAndApprove& inner,
      const raradiver::v1::LinkSignatures& sigs,
      const raradiver::v1::DeviceNamePreimage* device_name, const raradiver::v1::UTCTime& time,
      const std::optional<sigchain_utils::JTTExistenceInfo>& existence);
  void append_puk_rotate(const raradiver::v1::OuterLink& outer,
                         const raradiver::v1::InnerLinkPerUserKeyRotate& inner,
                         const raradiver::v1::LinkSignatures& sigs);
  void append_set_lockdown(const raradiver::v1::OuterLink& outer,
                           const raradiver::v1::InnerLinkSetLockdown& inner,
                           const raradiver::v1::LinkSignatures& sigs);
  void append_email_change(
      const raradiver::v1::OuterLink& outer, const raradiver::v1::InnerLinkEmailChange& inner,
      const google::protobuf::RepeatedPtrField<raradiver::v1::EmailDetailsPreimage>& preimages,
      const raradiver::v1::UTCTime& time,
      const std::optional<sigchain_utils::JTTExistenceInfo>& existence);
  void append_account_change(const raradiver::v1::OuterLink& outer,
                             const raradiver::v1::InnerLinkAccountChange& inner,
                             const raradiver::v1::AccountMemberDetailsPreimage* preimage,
                             const raradiver::v1::UTCTime& time,
                             const std::optional<sigchain_utils::JTTExistenceInfo>& existence);

  // ---- Checks shared by the appends ----
  // Failures are ClientException 20004/137 unless said otherwise.
  void check_inner_link_base_unsigned(const raradiver::v1::UserInnerLinkBase& base,
                                      const LinkType& type) const;
  // The link's signatures (20004/138), then the base.
  void check_inner_link_base(const raradiver::v1::OuterLink& outer,
                             const raradiver::v1::UserInnerLinkBase& base, const LinkType& type,
                             const raradiver::v1::LinkSignatures& sigs,
                             const std::map<long, raradiver::v1::KID>& required) const;
  void check_key_bag(const raradiver::v1::KeyBag& key_bag) const;
  void check_new_device_id(const raradiver::v1::DeviceID& device_id) const;
  void check_new_device_name_version(const raradiver::v1::DeviceNamePreimage& preimage,
                                     const raradiver::v1::DeviceType& device_type) const;
  // Validates a revocation list: no self-revocation, only active devices,
  // none twice, and (when `require_nonempty`) at least one.
  void check_device_revokes(const RevokedDevices& to_revoke, bool require_nonempty,
                            const std::optional<raradiver::v1::DeviceID>& self,
                            const std::string& label) const;
  // Marks `entry` revoked; the caller writes it back. An escrow device must be
  // the state's escrow device (ClientException 1/137), which it then clears.
  void set_device_revoked(client::UserSigchainDeviceEntry& entry,
                          const raradiver::v1::UTCTime& time,
                          const std::optional<sigchain_utils::JTTExistenceInfo>& existence);
  bool IsLockdownApproved(const client::UserSigchainDeviceEntry& entry) const;

 private:
  // The entry under `key`, which the index names.
  DeviceLookup indexedDevice(uint64_t key) const;
  // The index, made this state's own first if it is the shared empty one.
  UserChainIndex& writableIndex();
  // Writes the approval classes and access ranges the index answers into
  // the entries that do not record them.
  void writeIndexAnswers() const;

  // Derived from `state_`, never stored: see user_chain_index.h. Each state
  // owns its index; only states without devices or generations share the
  // empty one, which is never written (a write copies it first). Sharing a
  // written index between copies would need an acquire on the last other
  // copy's release, which the shared count's own read does not give.
  std::shared_ptr<UserChainIndex> index_;
};

// A new state of `uid` whose root is the given link, verified by
// append_root; its errors pass on.
std::unique_ptr<State> init(
    const raradiver::v1::UserID& uid, bool own_chain, const raradiver::v1::OuterLink& outer,
    const raradiver::v1::InnerLinkUserRoot& inner, const raradiver::v1::LinkSignatures& sigs,
    const raradiver::v1::DeviceNamePreimage* device_name,
    const google::protobuf::RepeatedPtrField<raradiver::v1::EmailDetailsPreimage>& email_details,
    const raradiver::v1::AccountMemberDetailsPreimage* account_member_details,
    const raradiver::v1::UTCTime& time,
    const std::optional<sigchain_utils::JTTExistenceInfo>& existence);

// Whether the chain marks `entry` as an escrow device: by its admin's id.
bool is_escrow_device(const client::UserSigchainDeviceEntry& entry);
// A device name of 1 to 256 bytes.
bool is_valid_device_name(const std::string& name);
// Refuse a bad value with ClientException 20004/137.
void check_device_name(const raradiver::v1::DeviceName& name);
void check_account_member_details(const raradiver::v1::AccountMemberDetails& details);

}  // namespace jexobase::user_sigchain
