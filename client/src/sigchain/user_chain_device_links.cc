// The device links of the user chain: add, approve, revoke, rotate, rename
// and add-and-approve.

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "api/device_type.h"
#include "core/client_exception.h"
#include "core/hex.h"
#include "sigchain/commitment.h"
#include "sigchain/user_link_common.h"

namespace jexobase::user_sigchain {
namespace {

namespace v1 = raradiver::v1;
using DeviceIDs = google::protobuf::RepeatedPtrField<v1::DeviceID>;

bool isType(const v1::DeviceType& type, DeviceType expected) {
  return type.enum_value() == static_cast<int64_t>(expected);
}

// The per-user key a link carries, or null.
template <typename Inner>
const v1::PerUserKey* pukOf(const Inner& inner) {
  return inner.has_puk() ? &inner.puk() : nullptr;
}

// The device-name checks of a link that names a device: the commitment and
// the name when the preimage came, then that the link commits to a name and
// that the own chain knows it.
void checkNamedDevice(const std::string& op, const std::string& link_name,
                      const v1::Commitment& commitment, const v1::DeviceNamePreimage* name,
                      const v1::Seqno& seqno, bool own_chain) {
  if (name != nullptr) {
    sigchain_utils::check_commitment(commitment, name, seqno, "device_name");
    check_device_name(name->value());
  }
  if (commitment.commitment_bytes().empty()) {
    refuse_link(op, "expected device_name commitment in " + link_name + " link");
  }
  if (name == nullptr && own_chain) refuse_link(op, "unspecified device name on my device");
}

// Revokes the listed devices, in list order.
void revokeDevices(State& state, LinkWriteJournal& writes, const DeviceIDs& to_revoke,
                   const v1::UTCTime& time,
                   const std::optional<sigchain_utils::JTTExistenceInfo>& existence) {
  for (const v1::DeviceID& id : to_revoke) {
    const DeviceLookup found = state.find_device_by_device_id(id, ShouldAllowRevoked::kRefuse);
    client::UserSigchainDeviceEntry entry = found.second;
    state.set_device_revoked(entry, time, existence);
    writes.PutDevice(found.first, std::move(entry));
  }
}

}  // namespace

bool is_escrow_device(const client::UserSigchainDeviceEntry& entry) {
  return !entry.escrow_admin().id().empty();
}

bool State::IsLockdownApproved(const client::UserSigchainDeviceEntry& entry) const {
  return approval_class(entry) == state_.lockdown_mode_approval_class().seqno();
}

void State::check_device_revokes(const DeviceIDs& to_revoke, bool require_nonempty,
                                 const std::optional<v1::DeviceID>& self,
                                 const std::string& label) const {
  const std::string op = "check_device_revokes";
  std::unordered_set<std::string> seen;
  for (const v1::DeviceID& id : to_revoke) {
    if (self && id.device_id() == self->device_id()) {
      refuse_link(op, "device cannot revoke itself in " + label + ": ");
    }
    const client::UserSigchainDeviceEntry& entry =
        find_device_by_device_id(id, ShouldAllowRevoked::kRefuse).second;
    if (!seen.insert(entry.device_id().device_id()).second) {
      refuse_link(op, "device:  " + entry.name().name() +
                          "(id: " + hexEncodeUnchecked(entry.device_id().device_id()) +
                          ") appears twice in this link.");
    }
  }
  if (require_nonempty && seen.empty()) {
    refuse_link(op, "no devices specified in device revoke link");
  }
}

void State::set_device_revoked(
    client::UserSigchainDeviceEntry& entry, const v1::UTCTime& time,
    const std::optional<sigchain_utils::JTTExistenceInfo>& /*existence*/) {
  entry.set_active(false);
  if (is_escrow_device(entry)) {
    if (entry.seqno().seqno() != state_.escrow_device_seqno().seqno()) {
      throw ClientException(1,
                            "set_device_revoked: user state internally inconsistent: revoking "
                            "escrow admin device that doesn't match state's escrow device seqno",
                            kChainRuleBroken);
    }
    state_.clear_escrow_device_seqno();
  }
  *entry.mutable_revoked_at()->mutable_timestamp() = time;
}

void State::append_device_add(const v1::OuterLink& outer, const v1::InnerLinkDeviceAdd& inner,
                              const v1::LinkSignatures& sigs,
                              const v1::DeviceNamePreimage* device_name, const v1::UTCTime& time,
                              const std::optional<sigchain_utils::JTTExistenceInfo>& existence) {
  const std::string op = "append_device_add";
  const std::map<long, v1::KID> required = {{1, inner.base().kid()}};
  const v1::OuterLink filled =
      check_link_prologue(*this, outer, inner, LinkType::USER_DEVICE_ADD, sigs, &required);
  const v1::Seqno& seqno = filled.seqno();
  if (inner.base().kid().key_bytes() != inner.key_bag().signing().key_bytes()) {
    refuse_link(op, "unexpected kid: " + hexEncodeUnchecked(inner.base().kid().key_bytes()) +
                        " != " + hexEncodeUnchecked(inner.key_bag().signing().key_bytes()));
  }
  checkNamedDevice(op, "user_device_add", inner.device_name(), device_name, seqno,
                   state_.is_self());
  if (device_name != nullptr) check_new_device_name_version(*device_name, inner.device_type());
  check_new_device_id(inner.device_id());
  check_key_bag(inner.key_bag());
  check_device_revokes(inner.to_revoke(), false, std::nullopt, "add");
  const bool deferred =
      check_puk_rotation(inner.base(), pukOf(inner), filled.type(), inner.to_revoke());
  if (isType(inner.device_type(), DeviceType::ESCROW_DEVICE)) {
    refuse_link(op, "escrow devices must be added with AddAndApprove");
  }

  write_all_or_nothing(state_, writableIndex(), [&](LinkWriteJournal& writes) {
    update_state_generic(filled, &sigs);
    writes.PutDevice(seqno.seqno(),
                     new_device_entry(writes, seqno, inner.device_id(), inner.key_bag(),
                                      inner.device_type(), device_name, time));
    revokeDevices(*this, writes, inner.to_revoke(), time, existence);
    if (inner.has_puk()) update_puks(inner.base(), inner.puk(), seqno, ShouldAllowRevoked::kRefuse);
    record_puk_rotation(deferred);
  });
}

void State::append_device_approve(
    const v1::OuterLink& outer, const v1::InnerLinkDeviceApprove& inner,
    const v1::LinkSignatures& sigs, const v1::UTCTime& time,
    const std::optional<sigchain_utils::JTTExistenceInfo>& existence) {
  const std::string op = "append_device_approve";
  const std::map<long, v1::KID> required = {{2, inner.base().kid()}};
  const v1::OuterLink filled =
      check_link_prologue(*this, outer, inner, LinkType::USER_DEVICE_APPROVE, sigs, &required);
  const v1::Seqno& seqno = filled.seqno();
  const DeviceLookup approver_found =
      find_device_by_signing_kid(inner.base().kid(), ShouldAllowRevoked::kRefuse);
  // Named members, not a structured binding: the write below captures them.
  const uint64_t approver_key = approver_found.first;
  const client::UserSigchainDeviceEntry& approver = approver_found.second;
  if (isType(approver.device_type(), DeviceType::ESCROW_DEVICE)) {
    // Only the link itself names the escrow admin's key.
    sigchain_utils::check_escrow_admin_sig(filled, LinkType::USER_DEVICE_APPROVE, sigs,
                                           get_context_string, inner.escrow_admin_sig_info(),
                                           kSignatureFailure);
  }
  if (IsLockdownEnabled() && !IsLockdownApproved(approver)) {
    refuse_link(op,
                "Link in lockdown mode approves a device from a device which has not yet been "
                "approved");
  }
  check_device_revokes(inner.to_revoke(), false, std::nullopt, "batch approve");
  const bool deferred =
      check_puk_rotation(inner.base(), pukOf(inner), filled.type(), inner.to_revoke());

  write_all_or_nothing(state_, writableIndex(), [&](LinkWriteJournal& writes) {
    update_state_generic(filled, &sigs);
    revokeDevices(*this, writes, inner.to_revoke(), time, existence);
    writes.LowerApprovalClasses(approval_class(approver));
    // Every generation the approver could read is readable up to the latest
    // active device.
    writes.WidenPukAccess(approver_key, max_active_device_seqno());
    if (inner.has_puk()) update_puks(inner.base(), inner.puk(), seqno, ShouldAllowRevoked::kRefuse);
    record_puk_rotation(deferred);
  });
}

void State::append_device_revoke(const v1::OuterLink& outer, const v1::InnerLinkDeviceRevoke& inner,
                                 const v1::LinkSignatures& sigs, const v1::UTCTime& time,
                                 const std::optional<sigchain_utils::JTTExistenceInfo>& existence) {
  std::map<long, v1::KID> required;
  if (inner.base().has_kid()) required.emplace(2, inner.base().kid());
  const v1::OuterLink filled =
      check_link_prologue(*this, outer, inner, LinkType::USER_DEVICE_REVOKE, sigs, &required);
  const bool deferred =
      check_puk_rotation(inner.base(), pukOf(inner), filled.type(), inner.to_revoke());
  check_device_revokes(inner.to_revoke(), true, std::nullopt, "revoke");

  write_all_or_nothing(state_, writableIndex(), [&](LinkWriteJournal& writes) {
    revokeDevices(*this, writes, inner.to_revoke(), time, existence);
    update_state_generic(filled, &sigs);
    if (inner.has_puk())
      update_puks(inner.base(), inner.puk(), filled.seqno(), ShouldAllowRevoked::kAllow);
    record_puk_rotation(deferred);
  });
}

void State::append_device_rotate(
    const v1::OuterLink& outer, const v1::InnerLinkDeviceRotate& inner,
    const v1::LinkSignatures& sigs, const v1::UTCTime& time,
    const std::optional<sigchain_utils::JTTExistenceInfo>& /*existence*/) {
  const std::string op = "append_device_rotate";
  const std::map<long, v1::KID> required = {{1, inner.new_key_bag().signing()},
                                            {2, inner.base().kid()}};
  const v1::OuterLink filled =
      check_link_prologue(*this, outer, inner, LinkType::USER_DEVICE_ROTATE, sigs, &required);
  const DeviceLookup found =
      find_device_by_signing_kid(inner.base().kid(), ShouldAllowRevoked::kRefuse);
  const uint64_t key = found.first;
  const client::UserSigchainDeviceEntry& entry = found.second;
  const bool deferred = check_puk_rotation(inner.base(), pukOf(inner), filled.type(), DeviceIDs());
  if (inner.to_rotate().device_id() != entry.device_id().device_id()) {
    refuse_link(op, "unexpected device id: " + hexEncodeUnchecked(entry.device_id().device_id()) +
                        " != " + hexEncodeUnchecked(inner.to_rotate().device_id()));
  }
  check_key_bag(inner.new_key_bag());

  write_all_or_nothing(state_, writableIndex(), [&](LinkWriteJournal& writes) {
    update_state_generic(filled, &sigs);
    writes.RotateDeviceKeys(key, inner.new_key_bag(), time);
    if (inner.has_puk())
      update_puks(inner.base(), inner.puk(), filled.seqno(), ShouldAllowRevoked::kAllow);
    record_puk_rotation(deferred);
  });
}

void State::append_device_rename(const v1::OuterLink& outer, const v1::InnerLinkDeviceRename& inner,
                                 const v1::LinkSignatures& sigs,
                                 const v1::DeviceNamePreimage* device_name) {
  const std::string op = "append_device_rename";
  const std::map<long, v1::KID> required = {{2, inner.base().kid()}};
  const v1::OuterLink filled =
      check_link_prologue(*this, outer, inner, LinkType::USER_DEVICE_RENAME, sigs, &required);
  checkNamedDevice(op, "user_device_rename", inner.device_name(), device_name, filled.seqno(),
                   state_.is_self());
  const DeviceLookup found =
      find_device_by_signing_kid(inner.base().kid(), ShouldAllowRevoked::kRefuse);
  const uint64_t key = found.first;
  const client::UserSigchainDeviceEntry& entry = found.second;
  if (device_name != nullptr) check_new_device_name_version(*device_name, entry.device_type());
  if (isType(entry.device_type(), DeviceType::BACKUP_KEY)) {
    refuse_link(op, "cannot rename backup key");
  }

  // Nothing below can fail: no copy of the state is needed.
  update_state_generic(filled, &sigs);
  if (device_name != nullptr) {
    *(*state_.mutable_devices())[key].mutable_name() = device_name->value();
    (*state_.mutable_device_name_versions())[device_name->value().name()] =
        device_name->value().version();
  } else {
    state_.set_missing_device_names(true);
  }
}

void State::append_device_add_and_approve(
    const v1::OuterLink& outer, const v1::InnerLinkDeviceAddAndApprove& inner,
    const v1::LinkSignatures& sigs, const v1::DeviceNamePreimage* device_name,
    const v1::UTCTime& time, const std::optional<sigchain_utils::JTTExistenceInfo>& existence) {
  const std::string op = "append_device_add_and_approve";
  const std::map<long, v1::KID> required = {{1, inner.key_bag().signing()},
                                            {2, inner.base().kid()}};
  const v1::OuterLink filled = check_link_prologue(
      *this, outer, inner, LinkType::USER_DEVICE_ADD_AND_APPROVE, sigs, &required);
  const v1::Seqno& seqno = filled.seqno();
  checkNamedDevice(op, "user_device_add_and_approve", inner.device_name(), device_name, seqno,
                   state_.is_self());
  if (device_name != nullptr) check_new_device_name_version(*device_name, inner.device_type());
  check_new_device_id(inner.device_id());
  check_key_bag(inner.key_bag());
  const bool deferred =
      check_puk_rotation(inner.base(), pukOf(inner), filled.type(), inner.to_revoke());
  const DeviceLookup approver_found =
      find_device_by_signing_kid(inner.base().kid(), ShouldAllowRevoked::kRefuse);
  // Named members, not a structured binding: the write below captures them.
  const uint64_t approver_key = approver_found.first;
  const client::UserSigchainDeviceEntry& approver = approver_found.second;
  if (IsLockdownEnabled() && !IsLockdownApproved(approver)) {
    refuse_link(op,
                "Device must be approved before it can create a DeviceAddAndApprove link in "
                "lockdown mode");
  }
  check_device_revokes(inner.to_revoke(), false, approver.device_id(), "add-and-approve");
  if (isType(inner.device_type(), DeviceType::ESCROW_DEVICE)) {
    if (inner.escrow_admin().id().empty()) {
      refuse_link(op, "Device has 'escrow device' type but no escrow admin ID");
    }
    if (inner.escrow_admin().type().enum_value() == 0) {
      refuse_link(op, "Device has 'escrow device' type but no escrow admin type");
    }
    if (state_.escrow_device_seqno().seqno() != 0) {
      bool revokes_escrow_device = false;
      for (const v1::DeviceID& id : inner.to_revoke()) {
        if (is_escrow_device(find_device_by_device_id(id, ShouldAllowRevoked::kRefuse).second)) {
          revokes_escrow_device = true;
          break;
        }
      }
      if (!revokes_escrow_device) {
        refuse_link(op, "Cannot add new escrow device without revoking old one");
      }
    }
  } else if (inner.has_escrow_admin()) {
    refuse_link(op, "Device does not have 'escrow device' type but has escrow admin info");
  }

  write_all_or_nothing(state_, writableIndex(), [&](LinkWriteJournal& writes) {
    update_state_generic(filled, &sigs);
    revokeDevices(*this, writes, inner.to_revoke(), time, existence);
    const uint64_t q = approval_class(approver);
    client::UserSigchainDeviceEntry entry = new_device_entry(
        writes, seqno, inner.device_id(), inner.key_bag(), inner.device_type(), device_name, time);
    entry.mutable_approved_by()->set_seqno(q);
    *entry.mutable_escrow_admin() = inner.escrow_admin();
    *entry.mutable_escrow_admin_puk_generation() = inner.escrow_admin_puk_generation();
    const bool escrow = is_escrow_device(entry);
    writes.PutDevice(seqno.seqno(), std::move(entry));
    if (escrow) {
      if (state_.escrow_device_seqno().seqno() != 0) {
        throw ClientException(1, op + ": already have escrow device, can't add another one",
                              kChainRuleBroken);
      }
      *state_.mutable_escrow_device_seqno() = seqno;
    }
    writes.LowerApprovalClasses(q);
    // Every generation the approver could read is readable by the new device.
    writes.WidenPukAccess(approver_key, seqno.seqno());
    if (inner.has_puk()) update_puks(inner.base(), inner.puk(), seqno, ShouldAllowRevoked::kRefuse);
    record_puk_rotation(deferred);
  });
}

}  // namespace jexobase::user_sigchain
