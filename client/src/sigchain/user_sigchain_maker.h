#pragma once

// Makes the links of the logged-in user's own chain. Each maker builds the
// inner link, the outer link one past the user's tail and its signatures,
// then appends them to a copy of the user's state with the verifier's own
// operation: a link its verifier would refuse is never returned. The makers
// post nothing and change nothing.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/device_info.h"
#include "core/sig_type.h"
#include "raradiver/v1/chain_preimages.pb.h"
#include "raradiver/v1/device_email_details.pb.h"
#include "raradiver/v1/outer_link.pb.h"
#include "raradiver/v1/types.pb.h"
#include "raradiver/v1/user_links.pb.h"
#include "sigchain/escrow_admin_info.h"
#include "sigchain/history_tree_root_and_epoch_record.h"
#include "sigchain/user_key_advertisements.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {
class Context;
class GlobalContext;
class JBDeviceID;
class User;
}  // namespace jexobase

namespace jexobase::user_sigchain_maker {

using OptionalRoot = std::optional<jtt::HistoryTreeRootAndEpochRecord>;
using Adverts = sigchain_utils::UserKeyAdvertisements;
using DeviceIDs = std::vector<raradiver::v1::DeviceID>;

template <typename Inner>
struct SignedLink {
  std::unique_ptr<raradiver::v1::OuterLink> outer = std::make_unique<raradiver::v1::OuterLink>();
  std::unique_ptr<Inner> inner = std::make_unique<Inner>();
  std::unique_ptr<raradiver::v1::LinkSignatures> sigs =
      std::make_unique<raradiver::v1::LinkSignatures>();
};

template <typename Inner>
struct NamedLink : SignedLink<Inner> {
  std::unique_ptr<raradiver::v1::DeviceNamePreimage> device_name =
      std::make_unique<raradiver::v1::DeviceNamePreimage>();
};

struct UserRootResult : NamedLink<raradiver::v1::InnerLinkUserRoot> {
  std::vector<raradiver::v1::EmailDetailsPreimage> email_details;
  std::unique_ptr<raradiver::v1::AccountMemberDetailsPreimage> account_member_details =
      std::make_unique<raradiver::v1::AccountMemberDetailsPreimage>();
};
using DeviceAddResult = NamedLink<raradiver::v1::InnerLinkDeviceAdd>;
using DeviceAddAndApproveResult = NamedLink<raradiver::v1::InnerLinkDeviceAddAndApprove>;
using DeviceRenameResult = NamedLink<raradiver::v1::InnerLinkDeviceRename>;
using DeviceApproveResult = SignedLink<raradiver::v1::InnerLinkDeviceApprove>;
using DeviceRevokeResult = SignedLink<raradiver::v1::InnerLinkDeviceRevoke>;
using DeviceRotateResult = SignedLink<raradiver::v1::InnerLinkDeviceRotate>;
using PUKRotateResult = SignedLink<raradiver::v1::InnerLinkPerUserKeyRotate>;
using SetLockdownResult = SignedLink<raradiver::v1::InnerLinkSetLockdown>;

// Precondition failures are ClientException 1/122 (20001/0 for an unstable
// chain) with the maker's name before the text; the self-check's and the
// callees' exceptions pass on unchanged.

UserRootResult root(const std::shared_ptr<Context>& ctx, const GlobalContext* gctx,
                    const Adverts& adverts, const DeviceInfo& device,
                    const raradiver::v1::EmailDetails& email,
                    const std::optional<raradiver::v1::AccountMemberDetails>& account,
                    const OptionalRoot& root);

// `id` and `key` are those of the device being added, which signs alone.
DeviceAddResult device_add(const std::shared_ptr<Context>& ctx, const GlobalContext* gctx,
                           const JBDeviceID& id, const DeviceKey& key, const User& user,
                           const std::optional<Adverts>& adverts, const DeviceInfo& device,
                           const DeviceIDs& to_revoke, const OptionalRoot& root);

// The current device (gctx's device id, ctx's device key) adds itself.
DeviceAddResult device_add(const std::shared_ptr<Context>& ctx, const GlobalContext* gctx,
                           const User& user, const std::optional<Adverts>& adverts,
                           const DeviceInfo& device, const DeviceIDs& to_revoke,
                           const OptionalRoot& root);

// The current device adds and approves the device of `id` and `key`.
DeviceAddAndApproveResult device_add_and_approve(const std::shared_ptr<Context>& ctx,
                                                 const GlobalContext* gctx, const JBDeviceID& id,
                                                 const DeviceKey& key, const User& user,
                                                 const Adverts& adverts, const DeviceInfo& device,
                                                 const DeviceIDs& to_revoke,
                                                 const std::optional<EscrowAdminInfo>& escrow_admin,
                                                 const OptionalRoot& root);

// Renames the current device.
DeviceRenameResult device_rename(const std::shared_ptr<Context>& ctx, const GlobalContext* gctx,
                                 const User& user, const std::string& name,
                                 const OptionalRoot& root);

// `approver` approves every device above its approval class and rejects
// (revokes) the devices of `to_revoke`. With `escrow_key` the escrow admin
// signs too.
DeviceApproveResult device_approve(const std::shared_ptr<Context>& ctx, const GlobalContext* gctx,
                                   const User& user, const DeviceKey& approver,
                                   const DeviceIDs& to_revoke,
                                   const std::optional<Adverts>& adverts, const OptionalRoot& root,
                                   const std::optional<DeviceKey>& escrow_key);

DeviceRevokeResult device_revoke(const std::shared_ptr<Context>& ctx, const GlobalContext* gctx,
                                 const User& user, const DeviceIDs& to_revoke,
                                 const std::optional<Adverts>& adverts, const OptionalRoot& root);

// Replaces the current device's keys by those of `new_key`.
DeviceRotateResult device_rotate(const std::shared_ptr<Context>& ctx, const GlobalContext* gctx,
                                 const User& user, const DeviceKey& new_key,
                                 const std::optional<Adverts>& adverts, const OptionalRoot& root);

PUKRotateResult puk_rotate(const std::shared_ptr<Context>& ctx, const GlobalContext* gctx,
                           const User& user, const Adverts& adverts, const OptionalRoot& root);

SetLockdownResult set_lockdown(const std::shared_ptr<Context>& ctx, const GlobalContext* gctx,
                               const User& user, bool on, const OptionalRoot& root);

// Sets the base's kid to the key's public signing key. The transparency
// root is not written into the base.
void fill_base(const DeviceKey& key, raradiver::v1::UserInnerLinkBase& base,
               const OptionalRoot& root);

// Signs the outer link's digest with `key` under the label of `sig_type`
// for the link's type.
void sign_link(const raradiver::v1::OuterLink& outer, const DeviceKey& key, const SigType& sig_type,
               raradiver::v1::LinkSignature& out);

}  // namespace jexobase::user_sigchain_maker
