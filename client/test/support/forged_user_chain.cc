/*
 * Builds user-chain links for tests from fixed keys and bytes. MakeForgedUserChain fills link
 * bodies by hand and forges them straight through a ChainForge, while UserChainForger's methods
 * fill a UserLinkDraft with type, body, preimages and signature list, which Forge or Append in the
 * header turns into a link. The draft methods are const and never look at the chain, so they
 * neither check the order of links nor advance it. The chain moves on only when a link is
 * accepted, so each link has to be accepted before its successor is forged.
 */
#include "support/forged_user_chain.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "raradiver/v1/user_links.pb.h"

namespace jexobase::testing {

ForgedUserChain MakeForgedUserChain() {
  ForgedUserChain chain;
  raradiver::v1::InnerLinkUserRoot root;
  *root.mutable_base()->mutable_kid() = chain.first_device.kid;
  root.mutable_uid()->set_uid("fuzz-user");
  const ForgedLink root_link =
      chain.forge.Forge(1, root, {{1, &chain.first_device, kForgedChainLabel}});
  // Forge leaves the chain as it was; without this the device-add link would not be forged on top
  // of the root.
  chain.forge.Accept(root_link);
  chain.links.push_back(root_link);

  raradiver::v1::InnerLinkDeviceAdd add;
  *add.mutable_base()->mutable_kid() = chain.first_device.kid;
  add.mutable_device_id()->set_device_id("device-2");
  // The new device signs as type 1 and the first device as type 2, while the kid in the base is
  // the first device's. UserChainForger::DeviceAdd differs: there the added device is both kid and
  // sole signer.
  const ForgedLink add_link = chain.forge.Forge(
      2, add,
      {{1, &chain.second_device, kForgedChainLabel}, {2, &chain.first_device, kForgedChainLabel}});
  chain.forge.Accept(add_link);
  chain.links.push_back(add_link);
  return chain;
}

// Takes the chain as const and accepts nothing, so repeated calls all forge a link for the same
// position, each with its own switches and type.
ForgedLink ForgeNextRename(const ForgedUserChain& chain, const ForgeSwitches& switches,
                           int64_t type) {
  raradiver::v1::InnerLinkDeviceRename rename;
  *rename.mutable_base()->mutable_kid() = chain.first_device.kid;
  // Fixed bytes stand in the commitment's place, and the null argument below hands over no
  // preimages to go with them.
  rename.mutable_device_name()->set_commitment_bytes(std::string(32, '\x0d'));
  return chain.forge.Forge(type, rename, {{2, &chain.first_device, kForgedChainLabel}}, nullptr,
                           switches);
}

}  // namespace jexobase::testing

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;

// The labels of the user chain, written out here so that the forger does not
// share them with the code it checks.
constexpr const char* kRootLabel = "Jexobase-2-SharedClient-Sig-UserRoot";
// The same text as kForgedChainLabel in the header, under which the short chain signs every link,
// whatever its type.
constexpr const char* kAddLabel = "Jexobase-2-SharedClient-Sig-DeviceAdd";
constexpr const char* kApproveLabel = "Jexobase-2-SharedClient-Sig-DeviceApprove";
constexpr const char* kApproveByEALabel = "Jexobase-2-SharedClient-Sig-DeviceApproveEscrowAdmin";
constexpr const char* kRevokeLabel = "Jexobase-2-SharedClient-Sig-DeviceRevoke";
// A rotation is signed twice under different labels: the old key uses the existing one, the new
// key this one. Add-and-approve splits its labels the same way.
constexpr const char* kRotateNewLabel = "Jexobase-2-SharedClient-Sig-DeviceRotateNew";
constexpr const char* kRotateExistingLabel = "Jexobase-2-SharedClient-Sig-DeviceRotateExisting";
constexpr const char* kPukRotateLabel = "Jexobase-2-SharedClient-Sig-PUKRotate";
constexpr const char* kRenameLabel = "Jexobase-2-SharedClient-Sig-DeviceRenameExisting";
constexpr const char* kAddAndApproveNewLabel = "Jexobase-2-SharedClient-Sig-DeviceAddAndApproveNew";
constexpr const char* kAddAndApproveExistingLabel =
    "Jexobase-2-SharedClient-Sig-DeviceAddAndApproveExisting";
constexpr const char* kLockdownLabel = "Jexobase-2-SharedClient-Sig-SetLockdown";

// Signature types: a key that the link itself brings in signs as introducing, a key already on the
// chain as previously valid, and an escrow admin's key as the third.
constexpr int64_t kIntroducing = 1;
constexpr int64_t kPreviouslyValid = 2;
constexpr int64_t kEscrowAdmin = 3;

// A 34-byte KID: the kind, 0x0a, then 32 times `b`. For example, kind 0x20 with b 0x61 gives 20 0a
// 61 61 and so on.
std::string typedKeyBytes(uint8_t kind, uint8_t b) {
  std::string bytes(34, static_cast<char>(b));
  bytes[0] = static_cast<char>(kind);
  bytes[1] = 0x0a;
  return bytes;
}

// `fill` with `number`'s four bytes in front.
std::string numberedBytes(std::size_t size, uint32_t number, uint8_t fill) {
  // `size` must be at least 4, since the loop below writes four bytes unconditionally.
  std::string bytes(size, static_cast<char>(fill));
  // Lowest byte first: 0x010203 becomes 03 02 01 00. Below 2^24 the fourth byte is 0, which
  // differs from the fills used here, so the result is never one byte repeated and cannot equal a
  // value made from a seed byte.
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<char>(number >> (8 * i));
  return bytes;
}

std::string numberedKeyBytes(uint8_t kind, uint32_t number) {
  std::string bytes = typedKeyBytes(kind, 0xa5);
  // Replaces bytes 2 to 31 and keeps the length at 34; the last two bytes already hold the same
  // fill. Kind 0x30 with number 5 gives 30 0a 05 00 00 00, then 28 times a5.
  bytes.replace(2, 30, numberedBytes(30, number, 0xa5));
  return bytes;
}

// Commits to a device name in `preimages` and returns the commitment.
v1::Commitment nameCommitment(v1::LinkPreimages& preimages, const std::string& name,
                              uint32_t version) {
  // The preimage lives in the draft, which has room for one device name: a second call on the same
  // draft would overwrite the first name.
  v1::DeviceNamePreimage& preimage = *preimages.mutable_device();
  preimage.mutable_value()->set_name(name);
  preimage.mutable_value()->mutable_version()->set_version(version);
  return ForgeCommitment(preimage, FixedEntropy(0xD1));
}

// Adds one preimage and one commitment per address, in the same order, so that entry i of `out`
// belongs to preimage i. Duplicates are kept, and an empty list adds nothing.
void commitEmails(v1::LinkPreimages& preimages, const std::vector<std::string>& emails,
                  google::protobuf::RepeatedPtrField<v1::Commitment>& out,
                  uint64_t email_seqno = 1) {
  // Counts up per address, so the first gets 0xE1 and the third 0xE3; equal addresses in one link
  // are thus committed with different entropy arguments.
  uint8_t entropy = 0xE1;
  for (const std::string& email : emails) {
    v1::EmailDetailsPreimage& preimage = *preimages.add_email_details();
    preimage.mutable_value()->set_email(email);
    preimage.mutable_value()->mutable_email_sigchain_seqno()->set_seqno(email_seqno);
    *out.Add() = ForgeCommitment(preimage, FixedEntropy(entropy++));
  }
}

// Copies the ids in the order given, duplicates included. The pointers must not be null.
void addRevokes(const std::vector<const ForgeDevice*>& devices,
                google::protobuf::RepeatedPtrField<v1::DeviceID>& out) {
  for (const ForgeDevice* device : devices) *out.Add() = device->device_id();
}

}  // namespace

v1::KeyBag ForgeDevice::key_bag() const {
  v1::KeyBag bag;
  *bag.mutable_signing() = signing.kid;
  *bag.mutable_encryption() = encryption;
  return bag;
}

v1::DeviceID ForgeDevice::device_id() const {
  v1::DeviceID device;
  device.set_device_id(id);
  return device;
}

// Everything follows from the seed byte, so two devices of one chain need different bytes. Seed
// 0x61 gives an id of sixteen 'a' characters and an encryption KID of 20 0a followed by 32 times
// 61.
ForgeDevice MakeForgeDevice(uint8_t seed_byte, int64_t type) {
  ForgeDevice device{ForgeDeviceKey(seed_byte), {}, {}, type};
  device.encryption.set_key_bytes(typedKeyBytes(0x20, seed_byte));
  device.id = std::string(16, static_cast<char>(seed_byte));
  return device;
}

// Keeps id and type and replaces both keys. `seed_byte` must differ from the one `device` was made
// with, or the same keys come back.
ForgeDevice RotatedDevice(const ForgeDevice& device, uint8_t seed_byte) {
  ForgeDevice rotated = MakeForgeDevice(seed_byte, device.type);
  rotated.id = device.id;
  return rotated;
}

ForgeDevice MakeNumberedForgeDevice(uint32_t number) {
  ForgeDevice device{ForgeNumberedDeviceKey(number), {}, {}, kDesktop};
  device.encryption.set_key_bytes(numberedKeyBytes(0x20, number));
  device.id = numberedBytes(16, number, 0xa5);
  return device;
}

v1::PerUserKey NumberedPerUserKey(uint32_t number) {
  v1::PerUserKey puk;
  // Kinds 0x30 and 0x31 keep the two KIDs of one number apart, as their remaining bytes are equal.
  puk.mutable_encryption()->set_key_bytes(numberedKeyBytes(0x30, number));
  puk.mutable_email_encryption()->set_key_bytes(numberedKeyBytes(0x31, number));
  puk.mutable_email_randomization_commitment()->set_commitment_bytes(
      numberedBytes(32, number, 0x5a));
  return puk;
}

v1::PerUserKey ForgePerUserKey(uint8_t b) {
  v1::PerUserKey puk;
  puk.mutable_encryption()->set_key_bytes(typedKeyBytes(0x30, b));
  puk.mutable_email_encryption()->set_key_bytes(typedKeyBytes(0x31, b));
  // XOR with a constant maps each `b` to a different byte, so no two keys share a commitment: 1
  // gives 0x5b, 2 gives 0x58.
  puk.mutable_email_randomization_commitment()->set_commitment_bytes(
      std::string(32, static_cast<char>(b ^ 0x5a)));
  return puk;
}

UserChainForger::UserChainForger(std::string uid, uint32_t cloud_id)
    : uid_(std::move(uid)), cloud_id_(cloud_id) {}

// The one draft that uses the forger's uid and cloud id. As in the other signed drafts, the
// signature entry is given the address of the device's key, so the device must stay alive and in
// place until the draft is forged.
UserLinkDraft<v1::InnerLinkUserRoot> UserChainForger::Root(
    const ForgeDevice& device, const v1::PerUserKey& puk, const std::string& name, uint32_t version,
    const std::vector<std::string>& emails) const {
  UserLinkDraft<v1::InnerLinkUserRoot> draft;
  draft.type = 1;
  v1::InnerLinkUserRoot& inner = draft.inner;
  *inner.mutable_base()->mutable_kid() = device.signing.kid;
  *inner.mutable_device_name() = nameCommitment(draft.preimages, name, version);
  *inner.mutable_device_id() = device.device_id();
  *inner.mutable_key_bag() = device.key_bag();
  *inner.mutable_puk() = puk;
  commitEmails(draft.preimages, emails, *inner.mutable_email_details());
  v1::AccountMemberDetailsPreimage& account = *draft.preimages.mutable_account_member();
  // Marks the value as present though empty, so the commitment below is made over empty account
  // details and not over a missing value.
  account.mutable_value();
  *inner.mutable_account_member_details() = ForgeCommitment(account, FixedEntropy(0xAC));
  inner.mutable_uid()->set_uid(uid_);
  inner.mutable_cloud_id()->set_id(cloud_id_);
  inner.mutable_device_type()->set_enum_value(device.type);
  draft.sigs = {{kIntroducing, &device.signing, kRootLabel}};
  return draft;
}

// A device adding itself: its own key is the kid and the only signer, so no earlier device takes
// part. Approve is the separate step by which another device vouches for it.
UserLinkDraft<v1::InnerLinkDeviceAdd> UserChainForger::DeviceAdd(
    const ForgeDevice& device, const std::optional<v1::PerUserKey>& puk, const std::string& name,
    uint32_t version, const std::vector<const ForgeDevice*>& to_revoke) const {
  UserLinkDraft<v1::InnerLinkDeviceAdd> draft;
  draft.type = 2;
  v1::InnerLinkDeviceAdd& inner = draft.inner;
  *inner.mutable_base()->mutable_kid() = device.signing.kid;
  *inner.mutable_device_name() = nameCommitment(draft.preimages, name, version);
  *inner.mutable_device_id() = device.device_id();
  *inner.mutable_key_bag() = device.key_bag();
  // Without a key the field stays unset, which protobuf tells apart from a present but empty
  // message.
  if (puk) *inner.mutable_puk() = *puk;
  addRevokes(to_revoke, *inner.mutable_to_revoke());
  inner.mutable_device_type()->set_enum_value(device.type);
  draft.sigs = {{kIntroducing, &device.signing, kAddLabel}};
  return draft;
}

// The body carries the approver's kid and, if given, revocations and a per-user key; nothing
// written here names the device being approved.
UserLinkDraft<v1::InnerLinkDeviceApprove> UserChainForger::Approve(
    const ForgeDevice& approver, const std::optional<v1::PerUserKey>& puk,
    const std::vector<const ForgeDevice*>& to_revoke) const {
  UserLinkDraft<v1::InnerLinkDeviceApprove> draft;
  draft.type = 3;
  *draft.inner.mutable_base()->mutable_kid() = approver.signing.kid;
  addRevokes(to_revoke, *draft.inner.mutable_to_revoke());
  if (puk) *draft.inner.mutable_puk() = *puk;
  draft.sigs = {{kPreviouslyValid, &approver.signing, kApproveLabel}};
  return draft;
}

UserLinkDraft<v1::InnerLinkDeviceApprove> UserChainForger::EscrowApprove(
    const ForgeDevice& escrow_device, const ForgeEscrowAdmin& admin) const {
  // Reuses the plain approval, without per-user key or revocations, so type, kid and the escrow
  // device's own signature are already in place.
  UserLinkDraft<v1::InnerLinkDeviceApprove> draft = Approve(escrow_device);
  v1::EscrowAdminSigInfo& info = *draft.inner.mutable_escrow_admin_sig_info();
  info.mutable_escrow_admin()->set_id(admin.id);
  info.mutable_escrow_admin()->mutable_type()->set_enum_value(admin.member_type);
  *info.mutable_kid() = admin.key.kid;
  // Appended, so the admin's signature follows the escrow device's.
  draft.sigs.push_back({kEscrowAdmin, &admin.key, kApproveByEALabel});
  return draft;
}

UserLinkDraft<v1::InnerLinkDeviceRevoke> UserChainForger::Revoke(
    const ForgeDevice* signer, const std::vector<const ForgeDevice*>& to_revoke,
    const std::optional<v1::PerUserKey>& puk) const {
  UserLinkDraft<v1::InnerLinkDeviceRevoke> draft;
  draft.type = 4;
  // Makes the base present even when `signer` is null and nothing below fills it.
  draft.inner.mutable_base();
  if (signer != nullptr) {
    *draft.inner.mutable_base()->mutable_kid() = signer->signing.kid;
    draft.sigs = {{kPreviouslyValid, &signer->signing, kRevokeLabel}};
  }
  addRevokes(to_revoke, *draft.inner.mutable_to_revoke());
  if (puk) *draft.inner.mutable_puk() = *puk;
  return draft;
}

// The old key is the kid and the new one comes in through the key bag. Only the keys of `after`
// are read, so its id and type have no effect; RotatedDevice makes a fitting one.
UserLinkDraft<v1::InnerLinkDeviceRotate> UserChainForger::Rotate(
    const ForgeDevice& before, const ForgeDevice& after,
    const std::optional<v1::PerUserKey>& puk) const {
  UserLinkDraft<v1::InnerLinkDeviceRotate> draft;
  draft.type = 5;
  *draft.inner.mutable_base()->mutable_kid() = before.signing.kid;
  *draft.inner.mutable_to_rotate() = before.device_id();
  *draft.inner.mutable_new_key_bag() = after.key_bag();
  if (puk) *draft.inner.mutable_puk() = *puk;
  // Both keys sign: the old one first as previously valid, then the new one as introducing.
  draft.sigs = {{kPreviouslyValid, &before.signing, kRotateExistingLabel},
                {kIntroducing, &after.signing, kRotateNewLabel}};
  return draft;
}

UserLinkDraft<v1::InnerLinkDeviceRename> UserChainForger::Rename(const ForgeDevice& device,
                                                                 const std::string& name,
                                                                 uint32_t version) const {
  UserLinkDraft<v1::InnerLinkDeviceRename> draft;
  draft.type = 9;
  *draft.inner.mutable_base()->mutable_kid() = device.signing.kid;
  *draft.inner.mutable_device_name() = nameCommitment(draft.preimages, name, version);
  draft.sigs = {{kPreviouslyValid, &device.signing, kRenameLabel}};
  return draft;
}

// Joins adding and approving in one link. Unlike in DeviceAdd, the kid is the approver's, while
// name, id, key bag and device type describe the new device.
UserLinkDraft<v1::InnerLinkDeviceAddAndApprove> UserChainForger::AddAndApprove(
    const ForgeDevice& approver, const ForgeDevice& device, const std::string& name,
    uint32_t version, const std::optional<v1::PerUserKey>& puk,
    const std::vector<const ForgeDevice*>& to_revoke, const ForgeEscrowAdmin* escrow_admin) const {
  UserLinkDraft<v1::InnerLinkDeviceAddAndApprove> draft;
  draft.type = 31;
  v1::InnerLinkDeviceAddAndApprove& inner = draft.inner;
  *inner.mutable_base()->mutable_kid() = approver.signing.kid;
  *inner.mutable_device_name() = nameCommitment(draft.preimages, name, version);
  *inner.mutable_device_id() = device.device_id();
  *inner.mutable_key_bag() = device.key_bag();
  if (puk) *inner.mutable_puk() = *puk;
  addRevokes(to_revoke, *inner.mutable_to_revoke());
  inner.mutable_device_type()->set_enum_value(device.type);
  // Only names the admin, with generation fixed at 1; the admin's key adds no signature here,
  // unlike in EscrowApprove.
  if (escrow_admin != nullptr) {
    inner.mutable_escrow_admin()->set_id(escrow_admin->id);
    inner.mutable_escrow_admin()->mutable_type()->set_enum_value(escrow_admin->member_type);
    inner.mutable_escrow_admin_puk_generation()->set_generation(1);
  }
  draft.sigs = {{kPreviouslyValid, &approver.signing, kAddAndApproveExistingLabel},
                {kIntroducing, &device.signing, kAddAndApproveNewLabel}};
  return draft;
}

// The per-user key is a plain reference, not an optional, as it is all that this link changes.
UserLinkDraft<v1::InnerLinkPerUserKeyRotate> UserChainForger::PukRotate(
    const ForgeDevice& device, const v1::PerUserKey& puk) const {
  UserLinkDraft<v1::InnerLinkPerUserKeyRotate> draft;
  draft.type = 6;
  *draft.inner.mutable_base()->mutable_kid() = device.signing.kid;
  *draft.inner.mutable_puk() = puk;
  draft.sigs = {{kPreviouslyValid, &device.signing, kPukRotateLabel}};
  return draft;
}

UserLinkDraft<v1::InnerLinkSetLockdown> UserChainForger::SetLockdown(const ForgeDevice& device,
                                                                     bool on) const {
  UserLinkDraft<v1::InnerLinkSetLockdown> draft;
  draft.type = 32;
  *draft.inner.mutable_base()->mutable_kid() = device.signing.kid;
  draft.inner.set_lockdown_enabled(on);
  draft.sigs = {{kPreviouslyValid, &device.signing, kLockdownLabel}};
  return draft;
}

UserLinkDraft<v1::InnerLinkEmailChange> UserChainForger::EmailChange(
    const std::vector<std::string>& emails, uint64_t email_seqno) const {
  UserLinkDraft<v1::InnerLinkEmailChange> draft;
  draft.type = 7;
  draft.inner.mutable_base();
  // The signature list stays empty; the addresses go into the link as commitments, with their
  // plain text in the draft's preimages.
  commitEmails(draft.preimages, emails, *draft.inner.mutable_email_details(), email_seqno);
  return draft;
}

UserLinkDraft<v1::InnerLinkAccountChange> UserChainForger::AccountChange(
    const std::string& account_id, uint64_t account_seqno, int64_t addition_index) const {
  UserLinkDraft<v1::InnerLinkAccountChange> draft;
  draft.type = 8;
  draft.inner.mutable_base();
  v1::AccountMemberDetailsPreimage& preimage = *draft.preimages.mutable_account_member();
  v1::AccountMemberDetails& details = *preimage.mutable_value();
  // With an empty id the sequence number and index are ignored too, and the commitment below
  // covers a present but empty value.
  if (!account_id.empty()) {
    details.mutable_account_id()->set_id(account_id);
    details.mutable_account_member_sigchain_seqno()->set_seqno(account_seqno);
    details.set_addition_index(addition_index);
  }
  *draft.inner.mutable_account_member_details() = ForgeCommitment(preimage, FixedEntropy(0xAD));
  return draft;
}

// The order matters: the second device first adds itself, then the first device approves it.
// Append accepts each link, so the next is forged on top of it. The root carries per-user key 1,
// the device add key 2 and the approval none.
ForgedValidUserChain MakeForgedValidUserChain() {
  ForgedValidUserChain chain;
  chain.links.push_back(chain.forger.Append(chain.forger.Root(chain.first, ForgePerUserKey(1))));
  chain.links.push_back(
      chain.forger.Append(chain.forger.DeviceAdd(chain.second, ForgePerUserKey(2), "phone")));
  chain.links.push_back(chain.forger.Append(chain.forger.Approve(chain.first)));
  return chain;
}

}  // namespace jexobase::testing
