/*
 * Builds signed sigchain links for changes to a user's devices, per-user key and lockdown mode.
 * Every maker takes the same path: check its preconditions, fill the inner link, seal it with the
 * signers, then append it to a clone of the user's state. That last step runs the rules a reader
 * of the chain applies, so a link they refuse throws here and is not returned. The user passed in
 * is not changed; the caller gets the link and, where a device is named, the name's preimage.
 */
#include "core/context.h"
#include "runtime/global_context.h"
#include "sigchain/group_member_proto.h"
#include "sigchain/user_link_maker_steps.h"

namespace jexobase::user_sigchain_maker {

namespace {

// Applies the same name rule as the verifier's `check_device_name`, but before anything is built
// or signed.
void require_name(const std::string& maker, const std::string& what, const std::string& name,
                  const User& user) {
  require(user_sigchain::is_valid_device_name(name), maker, "invalid device name");
  require_known_names(maker, what, user);
}

// The fields that a self-added and an added-and-approved device share.
template <typename Inner>
void fill_new_device(Inner& inner, raradiver::v1::DeviceNamePreimage& name, const User& user,
                     const JBDeviceID& id, const DeviceKey& key,
                     const std::optional<Adverts>& adverts, const DeviceInfo& device,
                     const DeviceIDs& to_revoke) {
  // Fills two places: the preimage, which holds the readable name and is returned beside the link,
  // and the commitment to it, which is what the inner link carries.
  make_device_name(user, device.name, name, *inner.mutable_device_name());
  *inner.mutable_device_id() = device_id_of(id);
  *inner.mutable_key_bag() = key_bag_of(key);
  // Without adverts the per-user-key field stays unset, and the link adds the device without a new
  // generation.
  if (adverts) sigchain_utils::set_puk_adverts(inner.mutable_puk(), *adverts);
  for (const raradiver::v1::DeviceID& revoked : to_revoke) *inner.add_to_revoke() = revoked;
  inner.mutable_device_type()->set_enum_value(static_cast<int64_t>(device.type));
}

}  // namespace

// The new device signs for itself: `key` is both the key named in the base and the only signer, so
// no existing device vouches for it.
DeviceAddResult device_add(const std::shared_ptr<Context>& /*ctx*/, const GlobalContext* gctx,
                           const JBDeviceID& id, const DeviceKey& key, const User& user,
                           const std::optional<Adverts>& adverts, const DeviceInfo& device,
                           const DeviceIDs& to_revoke, const OptionalRoot& root) {
  const std::string maker = "device_add";
  require_name(maker, "add device", device.name, user);
  require_own_user(maker, gctx, user);
  DeviceAddResult made;
  fill_base(key, *made.inner->mutable_base(), root);
  fill_new_device(*made.inner, *made.device_name, user, id, key, adverts, device, to_revoke);
  seal_next_link(made, LinkType::USER_DEVICE_ADD, user, {{&key, SigType::INTRODUCING}});
  // The clone is discarded after the append; what counts is that it did not throw. The time is
  // left empty because it is not part of what was signed, but an argument beside the link.
  user.CloneState()->append_device_add(*made.outer, *made.inner, *made.sigs, made.device_name.get(),
                                       raradiver::v1::UTCTime(), existence_of(root));
  return made;
}

// The form for adding the device this client runs on: its id comes from the global context and its
// key from the call's context.
DeviceAddResult device_add(const std::shared_ptr<Context>& ctx, const GlobalContext* gctx,
                           const User& user, const std::optional<Adverts>& adverts,
                           const DeviceInfo& device, const DeviceIDs& to_revoke,
                           const OptionalRoot& root) {
  return device_add(ctx, gctx, gctx->GetJBDeviceID(), ctx->GetDeviceKey(), user, adverts, device,
                    to_revoke, root);
}

// Made on an existing device on behalf of a new one. `key` and `id` are the new device's, and
// unlike in `device_add` the adverts are mandatory.
DeviceAddAndApproveResult device_add_and_approve(const std::shared_ptr<Context>& ctx,
                                                 const GlobalContext* gctx, const JBDeviceID& id,
                                                 const DeviceKey& key, const User& user,
                                                 const Adverts& adverts, const DeviceInfo& device,
                                                 const DeviceIDs& to_revoke,
                                                 const std::optional<EscrowAdminInfo>& escrow_admin,
                                                 const OptionalRoot& root) {
  const std::string maker = "device_add_and_approve";
  require_name(maker, "add device", device.name, user);
  require_own_user(maker, gctx, user);
  // Kept in a local because the signer list holds pointers to the keys, which must stay alive
  // until the link is sealed.
  const DeviceKey current = ctx->GetDeviceKey();
  DeviceAddAndApproveResult made;
  raradiver::v1::InnerLinkDeviceAddAndApprove& inner = *made.inner;
  // The base names the approving device, whose key is on the chain already; the new device's keys
  // go into the key bag.
  fill_base(current, *inner.mutable_base(), root);
  fill_new_device(inner, *made.device_name, user, id, key, adverts, device, to_revoke);
  // The admin is recorded together with a per-user-key generation. Both fields stay unset when no
  // escrow admin is given.
  if (escrow_admin) {
    *inner.mutable_escrow_admin() =
        GroupMemberToProto(GroupMember(escrow_admin->user_id, GroupMemberType::USER));
    inner.mutable_escrow_admin_puk_generation()->set_generation(escrow_admin->puk_generation);
  }
  // Two signatures: the new key proves that its holder takes part, and the current key, already
  // valid on the chain, vouches for it.
  seal_next_link(made, LinkType::USER_DEVICE_ADD_AND_APPROVE, user,
                 {{&key, SigType::INTRODUCING}, {&current, SigType::PREVIOUSLY_VALID}});
  user.CloneState()->append_device_add_and_approve(*made.outer, inner, *made.sigs,
                                                   made.device_name.get(), raradiver::v1::UTCTime(),
                                                   existence_of(root));
  return made;
}

DeviceRenameResult device_rename(const std::shared_ptr<Context>& ctx, const GlobalContext* gctx,
                                 const User& user, const std::string& name,
                                 const OptionalRoot& root) {
  const std::string maker = "device_rename";
  require_name(maker, "rename device", name, user);
  require_own_user(maker, gctx, user);
  const DeviceKey current = ctx->GetDeviceKey();
  DeviceRenameResult made;
  fill_base(current, *made.inner->mutable_base(), root);
  // The new name goes through the same versioning as a new device's, so the append below can check
  // its version against the chain.
  make_device_name(user, name, *made.device_name, *made.inner->mutable_device_name());
  seal_next_link(made, LinkType::USER_DEVICE_RENAME, user, {{&current, SigType::PREVIOUSLY_VALID}});
  user.CloneState()->append_device_rename(*made.outer, *made.inner, *made.sigs,
                                          made.device_name.get());
  return made;
}

// The one maker that may act on another user's chain, for that user's active escrow admin. The
// approver's key is a parameter, as it need not be this device's own.
DeviceApproveResult device_approve(const std::shared_ptr<Context>& /*ctx*/,
                                   const GlobalContext* gctx, const User& user,
                                   const DeviceKey& approver, const DeviceIDs& to_revoke,
                                   const std::optional<Adverts>& adverts, const OptionalRoot& root,
                                   const std::optional<DeviceKey>& escrow_key) {
  const std::string maker = "device_approve";
  const std::optional<std::string> escrow_admin = user.GetActiveEscrowAdminUserID();
  // The optional is tested before it is read, so a user without an escrow admin can only be served
  // by that user.
  require(user.GetUserID() == gctx->GetUID() || (escrow_admin && *escrow_admin == gctx->GetUID()),
          maker, "cannot make sigchain link for other user");
  // Cloned early, since the same copy answers the escrow question and later takes the finished
  // link.
  std::unique_ptr<user_sigchain::State> state = user.CloneState();
  // The verifier asks for the escrow admin's signature only on the escrow
  // device's approvals and ignores it on any other: such a link would carry
  // a signature nobody checks.
  if (escrow_key) {
    const std::optional<client::UserSigchainDeviceEntry> escrow = state->GetActiveEscrowDevice();
    // Signing keys are compared, not device ids, because the approver is known here only by its
    // key.
    require(escrow && escrow->active() &&
                escrow->keys().signing().key_bytes() == key_bag_of(approver).signing().key_bytes(),
            maker, "escrow admin signature on an approval not made by the escrow device");
  }
  DeviceApproveResult made;
  raradiver::v1::InnerLinkDeviceApprove& inner = *made.inner;
  fill_base(approver, *inner.mutable_base(), root);
  for (const raradiver::v1::DeviceID& revoked : to_revoke) *inner.add_to_revoke() = revoked;
  if (adverts) sigchain_utils::set_puk_adverts(inner.mutable_puk(), *adverts);
  // The approver signs in every case; the escrow admin's key joins it only when given.
  std::vector<Signer> signers = {{&approver, SigType::PREVIOUSLY_VALID}};
  if (escrow_key) {
    // Names the admin and the key used, so a verifier can tell whose signature to expect. It is
    // set before sealing, as the signatures must cover it.
    raradiver::v1::EscrowAdminSigInfo& info = *inner.mutable_escrow_admin_sig_info();
    *info.mutable_escrow_admin() =
        GroupMemberToProto(GroupMember(gctx->GetUID(), GroupMemberType::USER));
    *info.mutable_kid() = key_bag_of(*escrow_key).signing();
    // The pointer refers to the optional parameter itself, which outlives the sealing.
    signers.push_back({&*escrow_key, SigType::ESCROW_ADMIN});
  }
  seal_next_link(made, LinkType::USER_DEVICE_APPROVE, user, signers);
  state->append_device_approve(*made.outer, inner, *made.sigs, raradiver::v1::UTCTime(),
                               existence_of(root));
  return made;
}

DeviceRevokeResult device_revoke(const std::shared_ptr<Context>& ctx, const GlobalContext* gctx,
                                 const User& user, const DeviceIDs& to_revoke,
                                 const std::optional<Adverts>& adverts, const OptionalRoot& root) {
  const std::string maker = "device_revoke";
  require_own_user(maker, gctx, user);
  // Adverts mean that the revocation also starts a new per-user-key generation, so the user must
  // then be stable, as in `puk_rotate`. A plain revocation skips this and works for an unstable
  // user too.
  if (adverts) require_stable(maker, gctx, user);
  const DeviceKey current = ctx->GetDeviceKey();
  DeviceRevokeResult made;
  raradiver::v1::InnerLinkDeviceRevoke& inner = *made.inner;
  fill_base(current, *inner.mutable_base(), root);
  for (const raradiver::v1::DeviceID& revoked : to_revoke) *inner.add_to_revoke() = revoked;
  if (adverts) sigchain_utils::set_puk_adverts(inner.mutable_puk(), *adverts);
  seal_next_link(made, LinkType::USER_DEVICE_REVOKE, user, {{&current, SigType::PREVIOUSLY_VALID}});
  user.CloneState()->append_device_revoke(*made.outer, inner, *made.sigs, raradiver::v1::UTCTime(),
                                          existence_of(root));
  return made;
}

// Replaces the keys of the device this client runs on; no other device can be named.
DeviceRotateResult device_rotate(const std::shared_ptr<Context>& ctx, const GlobalContext* gctx,
                                 const User& user, const DeviceKey& new_key,
                                 const std::optional<Adverts>& adverts, const OptionalRoot& root) {
  const std::string maker = "device_rotate";
  require_own_user(maker, gctx, user);
  if (adverts) require_stable(maker, gctx, user);
  const DeviceKey current = ctx->GetDeviceKey();
  DeviceRotateResult made;
  raradiver::v1::InnerLinkDeviceRotate& inner = *made.inner;
  // The base names the old key, since the new one is not on the chain yet and
  // `check_inner_link_base_unsigned` would refuse it.
  fill_base(current, *inner.mutable_base(), root);
  *inner.mutable_to_rotate() = device_id_of(gctx->GetJBDeviceID());
  *inner.mutable_new_key_bag() = key_bag_of(new_key);
  if (adverts) sigchain_utils::set_puk_adverts(inner.mutable_puk(), *adverts);
  // The new key shows it is held by the signer and the old key authorizes the change, so neither
  // alone can rotate a device.
  seal_next_link(made, LinkType::USER_DEVICE_ROTATE, user,
                 {{&new_key, SigType::INTRODUCING}, {&current, SigType::PREVIOUSLY_VALID}});
  user.CloneState()->append_device_rotate(*made.outer, inner, *made.sigs, raradiver::v1::UTCTime(),
                                          existence_of(root));
  return made;
}

PUKRotateResult puk_rotate(const std::shared_ptr<Context>& ctx, const GlobalContext* gctx,
                           const User& user, const Adverts& adverts, const OptionalRoot& root) {
  const std::string maker = "puk_rotate";
  require_own_user(maker, gctx, user);
  require_stable(maker, gctx, user);
  const DeviceKey current = ctx->GetDeviceKey();
  PUKRotateResult made;
  fill_base(current, *made.inner->mutable_base(), root);
  sigchain_utils::set_puk_adverts(made.inner->mutable_puk(), adverts);
  seal_next_link(made, LinkType::USER_PER_USER_KEY_ROTATE, user,
                 {{&current, SigType::PREVIOUSLY_VALID}});
  // Under lockdown the append refuses a signer that has not been approved, so an unapproved device
  // fails here, after signing but before anything is returned.
  user.CloneState()->append_puk_rotate(*made.outer, *made.inner, *made.sigs);
  return made;
}

SetLockdownResult set_lockdown(const std::shared_ptr<Context>& ctx, const GlobalContext* gctx,
                               const User& user, bool on, const OptionalRoot& root) {
  const std::string maker = "set_lockdown";
  require_own_user(maker, gctx, user);
  const DeviceKey current = ctx->GetDeviceKey();
  SetLockdownResult made;
  fill_base(current, *made.inner->mutable_base(), root);
  made.inner->set_lockdown_enabled(on);
  seal_next_link(made, LinkType::USER_SET_LOCKDOWN, user, {{&current, SigType::PREVIOUSLY_VALID}});
  // The remaining conditions are left to the append: asking for the mode already in force, or
  // toggling it while devices are in two approval classes, throws here.
  user.CloneState()->append_set_lockdown(*made.outer, *made.inner, *made.sigs);
  return made;
}

}  // namespace jexobase::user_sigchain_maker
