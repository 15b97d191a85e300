// The checks that every user-chain link or every new device goes through,
// and the root link.

#include <optional>
#include <string>

#include "api/device_type.h"
#include "core/client_exception.h"
#include "core/enum_names.h"
#include "core/hex.h"
#include "sigchain/commitment.h"
#include "sigchain/email_details_checks.h"
#include "sigchain/user_link_common.h"

namespace jexobase::user_sigchain {
namespace {

namespace v1 = raradiver::v1;

// Compares the raw number, so a device type this client does not know simply matches nothing.
bool isType(const v1::DeviceType& type, DeviceType expected) {
  return type.enum_value() == static_cast<int64_t>(expected);
}

}  // namespace

// Builds the entry but does not put it on the chain: the caller passes the result to `PutDevice`.
// What it does write, through the journal, is the bookkeeping of device names.
client::UserSigchainDeviceEntry new_device_entry(LinkWriteJournal& writes, const v1::Seqno& seqno,
                                                 const v1::DeviceID& device_id,
                                                 const v1::KeyBag& key_bag,
                                                 const v1::DeviceType& device_type,
                                                 const v1::DeviceNamePreimage* name,
                                                 const v1::UTCTime& time) {
  client::UserSigchainDeviceEntry entry;
  *entry.mutable_device_id() = device_id;
  *entry.mutable_keys() = key_bag;
  if (name != nullptr) {
    *entry.mutable_name() = name->value();
    // The recorded version is what `check_new_device_name_version` counts from when the same name
    // is used again.
    writes.PutDeviceNameVersion(name->value().name(), name->value().version());
  } else {
    // One unseen name is enough to loosen the version check for later devices, since the unseen
    // name may have used up a version of any text.
    writes.state().set_missing_device_names(true);
  }
  *entry.mutable_device_type() = device_type;
  entry.set_active(true);
  // Key generations count from 1. The link's seqno goes in as both `seqno` and `approved_by`, so a
  // device added at seqno 7 starts as its own approver, in class 7.
  entry.set_key_generation(1);
  *entry.mutable_seqno() = seqno;
  *entry.mutable_approved_by() = seqno;
  *entry.mutable_added_at()->mutable_timestamp() = time;
  return entry;
}

// The limit is in bytes, not characters: 128 two-byte characters just fit, 129 do not.
bool is_valid_device_name(const std::string& name) { return !name.empty() && name.size() <= 256; }

void check_device_name(const v1::DeviceName& name) {
  if (!is_valid_device_name(name.name())) {
    refuse_link("check_device_name", "Bad device name: '" + name.name() + "'");
  }
}

// Accepts two shapes: no account id and neither of the other two fields, or a non-empty account id
// with a non-zero seqno and an addition index.
void check_account_member_details(const v1::AccountMemberDetails& details) {
  const std::string op = "check_account_member_details";
  if (!details.has_account_id()) {
    if (details.has_account_member_sigchain_seqno()) {
      refuse_link(op,
                  "got non-empty account_member_details.account_member_sigchain_seqno with empty "
                  "account_member_details.account_id");
    }
    if (details.has_addition_index()) {
      refuse_link(op,
                  "got non-empty account_member_details.addition_index with empty "
                  "account_member_details.account_id");
    }
    // Having no account at all is valid.
    return;
  }
  const std::string& account_id = details.account_id().id();
  // Presence was tested above, so an id that is set but empty still gets this far.
  if (account_id.empty())
    refuse_link(op, "unexpected empty value in account_member_details.account_id");
  if (account_id.size() > 256) refuse_link(op, "account_member_details.account_id too long");
  // An unset seqno message reads as 0, so this refuses a missing seqno as well as an explicit 0.
  if (details.account_member_sigchain_seqno().seqno() == 0) {
    refuse_link(op, "unexpected account_member_details.account_member_sigchain_seqno value: 0");
  }
  // Only presence is asked for: an addition index of 0 is a legitimate value.
  if (!details.has_addition_index()) {
    refuse_link(op, "unexpected empty account_member_details.addition_index");
  }
}

void State::check_inner_link_base_unsigned(const v1::UserInnerLinkBase& base,
                                           const LinkType& type) const {
  const std::string& kid = base.kid().key_bytes();
  // Just these three link types may come without a device key; on any other an empty kid is
  // refused. A revocation that does name a kid goes on to the signer check below.
  if (kid.empty()) {
    if (type == LinkType::USER_DEVICE_REVOKE || type == LinkType::USER_EMAIL_CHANGE ||
        type == LinkType::USER_ACCOUNT_CHANGE) {
      return;
    }
    refuse_link("check_inner_link_base_unsigned", "missing kid on non-server link");
  }
  // These links are signed by the very device they introduce, which is not on the chain yet, so a
  // look-up would refuse them. `append_root` compares the kid with the new key bag itself.
  if (type == LinkType::USER_ROOT || type == LinkType::USER_DEVICE_ADD) return;
  // `false` limits the answer to active devices and their current keys: a revoked device, or a key
  // from before a rotation, does not count.
  if (index_->SignerOf(kid, false)) return;
  refuse_link("check_inner_link_base_unsigned",
              "unexpected kid: " + hexEncodeUnchecked(kid) +
                  " not in device key list, link not of DEVICE_ROOT or DEVICE_ADD type, instead: " +
                  to_string(type));
}

void State::check_inner_link_base(const v1::OuterLink& outer, const v1::UserInnerLinkBase& base,
                                  const LinkType& type, const v1::LinkSignatures& sigs,
                                  const std::map<long, v1::KID>& required) const {
  sigchain_utils::check_all_sigs(outer, type, sigs, get_context_string, required,
                                 kSignatureFailure);
  check_inner_link_base_unsigned(base, type);
}

namespace {

// Which key of a device on the chain `key` is, named for a refusal, or none.
std::optional<std::string> usedKey(const UserChainIndex& index, const DeviceMap& devices,
                                   const std::string& key) {
  // The index finds the device in one look-up; the entry is then read only to word the refusal.
  const std::optional<uint64_t> device = index.DeviceUsing(key);
  if (!device) return std::nullopt;
  const client::UserSigchainDeviceEntry& entry = devices.at(*device);
  // The default is what remains once the three other uses are ruled out, so the loop below may
  // stop on an expired encryption key without setting it.
  const char* which = "expired encryption of ";
  if (entry.keys().signing().key_bytes() == key) {
    which = "signing of ";
  } else if (entry.keys().encryption().key_bytes() == key) {
    which = "encryption of ";
  } else {
    for (const v1::KeyBag& expired : entry.expired_keys()) {
      if (expired.signing().key_bytes() == key) {
        which = "expired signing of ";
        break;
      }
      if (expired.encryption().key_bytes() == key) break;
    }
  }
  return which + hexEncodeUnchecked(entry.device_id().device_id()) +
         " seqno: " + std::to_string(entry.seqno().seqno());
}

}  // namespace

// Both keys must be present and new to the chain. Each is looked up in every use, so a new signing
// key equal to some device's old encryption key is refused too.
void State::check_key_bag(const v1::KeyBag& key_bag) const {
  const std::string op = "check_key_bag";
  if (key_bag.signing().key_bytes().empty()) refuse_link(op, "missing signing key");
  if (key_bag.encryption().key_bytes().empty()) refuse_link(op, "missing encryption key");
  const std::string& signing = key_bag.signing().key_bytes();
  if (const std::optional<std::string> used = usedKey(*index_, state_.devices(), signing)) {
    refuse_link(op, "reused signing key: " + hexEncodeUnchecked(signing) + " = " + *used);
  }
  const std::string& encryption = key_bag.encryption().key_bytes();
  if (const std::optional<std::string> used = usedKey(*index_, state_.devices(), encryption)) {
    refuse_link(op, "reused encryption key: " + hexEncodeUnchecked(encryption) + " = " + *used);
  }
}

void State::check_new_device_id(const v1::DeviceID& device_id) const {
  const std::string op = "check_new_device_id";
  const std::string& id = device_id.device_id();
  if (id.empty()) refuse_link(op, "device_id cannot be empty");
  if (id.size() > 256) refuse_link(op, "device_id too long");
  // The whole chain is searched, so an id cannot be taken over from another entry.
  if (index_->DeviceWithId(id)) refuse_link(op, "reused device ID: " + hexEncodeUnchecked(id));
}

void State::check_new_device_name_version(const v1::DeviceNamePreimage& preimage,
                                          const v1::DeviceType& device_type) const {
  const std::string op = "check_new_device_name_version";
  const std::string& text = preimage.value().name();
  const uint32_t version = preimage.value().version().version();
  const auto it = state_.device_name_versions().find(text);
  // A name not seen before counts as version 0, which makes 1 its first valid version.
  const uint32_t last = it == state_.device_name_versions().end() ? 0 : it->second.version();
  const std::string wrong = "unexpected device name version: " + text + "@" +
                            std::to_string(version) + " should be version ";
  // With every name known, versions of a text have no gaps: after 2 only 3 passes. With some names
  // unseen, 3 may have been used out of sight, so after 2 any higher version passes, 5 for
  // example, but 2 or lower still fails.
  if (!state_.missing_device_names()) {
    if (version != last + 1) refuse_link(op, wrong + std::to_string(last + 1));
  } else if (version <= last) {
    refuse_link(op, wrong + ">" + std::to_string(last));
  }
  // Version 1 means the name was never used before, so a backup key must have a name of its own.
  if (isType(device_type, DeviceType::BACKUP_KEY) && version != 1) {
    refuse_link(op, "reused device name for backup key");
  }
}

// Creates the chain's first device and first per-user-key generation from one link. Everything is
// checked before the first write, and preimages may be null while their commitments must be there.
void State::append_root(
    const v1::OuterLink& outer, const v1::InnerLinkUserRoot& inner, const v1::LinkSignatures& sigs,
    const v1::DeviceNamePreimage* device_name,
    const google::protobuf::RepeatedPtrField<v1::EmailDetailsPreimage>& email_details,
    const v1::AccountMemberDetailsPreimage* account_member_details, const v1::UTCTime& time,
    const std::optional<sigchain_utils::JTTExistenceInfo>& /*existence*/) {
  const std::string op = "append_root";
  const std::map<long, v1::KID> required = {{1, inner.base().kid()}};
  const v1::OuterLink filled =
      check_link_prologue(*this, outer, inner, LinkType::USER_ROOT, sigs, &required);
  const v1::Seqno& seqno = filled.seqno();

  const std::string& uid = inner.uid().uid();
  if (uid.empty()) refuse_link(op, "uid cannot be empty on initial link");
  if (uid != GetChainIden()) refuse_link(op, "unexpected uid: " + uid + " != " + GetChainIden());
  // The root device signs for itself. This comparison ties the signature to the device being
  // added, as `check_inner_link_base_unsigned` lets a root pass without looking its kid up.
  if (inner.base().kid().key_bytes() != inner.key_bag().signing().key_bytes()) {
    refuse_link(op, "unexpected kid: " + hexEncodeUnchecked(inner.base().kid().key_bytes()) +
                        " != " + hexEncodeUnchecked(inner.key_bag().signing().key_bytes()));
  }
  if (device_name != nullptr) {
    sigchain_utils::check_commitment(inner.device_name(), device_name, seqno, "device_name");
    check_device_name(device_name->value());
  }
  sigchain_utils::check_email_details_commitments(seqno, "user_root", inner.email_details(),
                                                  email_details);
  if (account_member_details != nullptr) {
    sigchain_utils::check_commitment(inner.account_member_details(), account_member_details, seqno,
                                     "account_member_details");
    check_account_member_details(account_member_details->value());
  }
  if (inner.email_details().empty()) {
    refuse_link(op, "expected at least one email_details commitment in user_root link");
  }
  if (isType(inner.device_type(), DeviceType::ESCROW_DEVICE)) {
    refuse_link(op, "cannot use escrow device for provisioning root");
  }
  if (isType(inner.device_type(), DeviceType::BACKUP_KEY)) {
    refuse_link(op, "cannot use backup key for provisioning root");
  }
  if (inner.account_member_details().commitment_bytes().empty()) {
    refuse_link(op, "expected account_member_details commitment in user_root link");
  }
  if (inner.device_name().commitment_bytes().empty()) {
    refuse_link(op, "expected device_name commitment in user_root link");
  }
  // Another user's root may arrive without its name, but on one's own chain the name is required.
  if (device_name == nullptr && state_.is_self()) {
    refuse_link(op, "unspecified device name on my device");
  }
  // On a fresh chain no version is recorded, so the name must be version 1.
  if (device_name != nullptr) check_new_device_name_version(*device_name, inner.device_type());
  check_new_device_id(inner.device_id());
  if (!inner.has_cloud_id()) refuse_link(op, "cloud_id cannot be empty");
  // A root is valid only as the start of a chain; applied to a state with devices, it would add a
  // second first device.
  if (!state_.devices().empty()) {
    throw ClientException(1, op + ": processing user_root but state.devices is not empty",
                          EXT_CODE_NONE);
  }
  check_key_bag(inner.key_bag());
  check_puk(inner.puk());

  write_all_or_nothing(state_, writableIndex(), [&](LinkWriteJournal& writes) {
    update_state_generic(filled, &sigs);
    if (account_member_details != nullptr) {
      update_account_member_details(seqno, time, v1::Epno(), account_member_details->value());
    }
    update_email_details(seqno, time, v1::Epno(), email_details);
    *state_.mutable_chain_state()->mutable_cloud_id() = inner.cloud_id();
    // The device is stored under its link's seqno. It goes in before `update_puks`, which is given
    // this link's base and refuses revoked signers: the signer is this same device, and until now
    // the chain did not hold it.
    writes.PutDevice(seqno.seqno(),
                     new_device_entry(writes, seqno, inner.device_id(), inner.key_bag(),
                                      inner.device_type(), device_name, time));
    update_puks(inner.base(), inner.puk(), seqno, ShouldAllowRevoked::kRefuse);
  });
}

}  // namespace jexobase::user_sigchain
