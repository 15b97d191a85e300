// The user-chain links that change no device: per-user-key rotation,
// lockdown, and the key server's e-mail and account changes.

#include <optional>
#include <string>

#include "sigchain/commitment.h"
#include "sigchain/email_details_checks.h"
#include "sigchain/user_link_common.h"

namespace jexobase::user_sigchain {
namespace {

namespace v1 = raradiver::v1;

}  // namespace

// The checks come before the first write and the writes run as one group, so a refused rotation
// leaves the state as it was.
void State::append_puk_rotate(const v1::OuterLink& outer,
                              const v1::InnerLinkPerUserKeyRotate& inner,
                              const v1::LinkSignatures& sigs) {
  // The key demanded as signer is the one the link's own base names, so a link cannot name one
  // device and be signed by another.
  const std::map<long, v1::KID> required = {{2, inner.base().kid()}};
  const v1::OuterLink filled =
      check_link_prologue(*this, outer, inner, LinkType::USER_PER_USER_KEY_ROTATE, sigs, &required);
  // Taken by value, so the entry does not depend on the device map it was found in. `kRefuse`
  // turns down a revoked signer.
  const client::UserSigchainDeviceEntry signer =
      find_device_by_signing_kid(inner.base().kid(), ShouldAllowRevoked::kRefuse).second;
  if (!ShouldHaveLatestPUK(signer)) {
    refuse_link("append_puk_rotate",
                "In lockdown mode, device must be approved before creating a PUK rotate link");
  }
  // A link without a per-user key is passed on as null, not as an empty message, and the empty
  // list says that this link revokes no device. The result is kept until the new generation is
  // written, then recorded.
  const bool deferred =
      check_puk_rotation(inner.base(), inner.has_puk() ? &inner.puk() : nullptr, filled.type(),
                         google::protobuf::RepeatedPtrField<v1::DeviceID>());

  write_all_or_nothing(state_, writableIndex(), [&](LinkWriteJournal&) {
    update_state_generic(filled, &sigs);
    update_puks(inner.base(), inner.puk(), filled.seqno(), ShouldAllowRevoked::kRefuse);
    record_puk_rotation(deferred);
  });
}

// The replay of a toggle: the link must flip the mode, come from an active device, and find the
// devices in at most one approval class.
void State::append_set_lockdown(const v1::OuterLink& outer, const v1::InnerLinkSetLockdown& inner,
                                const v1::LinkSignatures& sigs) {
  const std::string op = "append_set_lockdown";
  const std::map<long, v1::KID> required = {{2, inner.base().kid()}};
  const v1::OuterLink filled =
      check_link_prologue(*this, outer, inner, LinkType::USER_SET_LOCKDOWN, sigs, &required);
  const client::UserSigchainDeviceEntry signer =
      find_device_by_signing_kid(inner.base().kid(), ShouldAllowRevoked::kRefuse).second;
  // Enabling an enabled lockdown is refused, and so is disabling a disabled one.
  if (inner.lockdown_enabled() == IsLockdownEnabled()) {
    refuse_link(op, "Link sets lockdown mode to the state it was already in");
  }
  // With active devices in classes 1 and 5 the count is 2 and the link is refused; once an
  // approval brings both to class 1, it passes.
  if (GetApprovalClassCount() >= 2) {
    refuse_link(op,
                "Link enables or disables lockdown mode while some devices are still unapproved");
  }
  // Otherwise a device the key server added on its own could, once the
  // approved ones are revoked, lift lockdown and rotate the per-user key.
  if (IsLockdownEnabled() && !IsLockdownApproved(signer)) {
    refuse_link(op, "In lockdown mode, device must be approved before changing lockdown mode");
  }

  update_state_generic(filled, &sigs);
  if (inner.lockdown_enabled()) {
    // Lockdown is stored as the signer's approval class, not as a flag, and switching it off
    // clears the whole field.
    state_.mutable_lockdown_mode_approval_class()->set_seqno(approval_class(signer));
  } else {
    state_.clear_lockdown_mode_approval_class();
  }
}

// A key server link: the prologue gets an empty signature set and no required signer, so it is the
// commitments that tie the addresses to the link.
void State::append_email_change(
    const v1::OuterLink& outer, const v1::InnerLinkEmailChange& inner,
    const google::protobuf::RepeatedPtrField<v1::EmailDetailsPreimage>& preimages,
    const v1::UTCTime& time, const std::optional<sigchain_utils::JTTExistenceInfo>& /*existence*/) {
  const v1::OuterLink filled = check_link_prologue(*this, outer, inner, LinkType::USER_EMAIL_CHANGE,
                                                   v1::LinkSignatures(), nullptr);
  sigchain_utils::check_email_details_commitments(filled.seqno(), "user_email_change",
                                                  inner.email_details(), preimages);
  if (inner.email_details().empty()) {
    refuse_link("append_email_change",
                "expected at least one email_details commitment in user_email_change link");
  }

  update_state_generic(filled, nullptr);
  update_email_details(filled.seqno(), time, v1::Epno(), preimages);
}

void State::append_account_change(
    const v1::OuterLink& outer, const v1::InnerLinkAccountChange& inner,
    const v1::AccountMemberDetailsPreimage* preimage, const v1::UTCTime& time,
    const std::optional<sigchain_utils::JTTExistenceInfo>& /*existence*/) {
  const v1::OuterLink filled = check_link_prologue(
      *this, outer, inner, LinkType::USER_ACCOUNT_CHANGE, v1::LinkSignatures(), nullptr);
  // The preimage may be withheld. The link is then accepted on its commitment alone, which must be
  // present either way.
  if (preimage != nullptr) {
    sigchain_utils::check_commitment(inner.account_member_details(), preimage, filled.seqno(),
                                     "account_member_details");
    check_account_member_details(preimage->value());
  }
  if (inner.account_member_details().commitment_bytes().empty()) {
    refuse_link("append_account_change",
                "expected account_member_details commitment in user_account_change link");
  }

  update_state_generic(filled, nullptr);
  if (preimage != nullptr) {
    update_account_member_details(filled.seqno(), time, v1::Epno(), preimage->value());
  } else {
    // The link replaced the details with values this reader was not given, so keeping the earlier
    // ones would present stale data as current.
    clear_account_member_details(filled.seqno());
  }
}

}  // namespace jexobase::user_sigchain
