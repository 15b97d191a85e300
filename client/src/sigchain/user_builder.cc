/*
 * Extends a user chain state by one link at a time. The link's hash is taken, its outer type
 * selects how the inner bytes are parsed and which append method of the state receives them, and
 * the result is then proved against that hash and the optional history tree root. A link on the
 * signed-in user's own chain is afterwards shown to the sigchain inbox. The builder holds no data
 * of its own: everything it changes is in the state passed in, so links must be given in chain
 * order.
 */
#include "sigchain/user_builder.h"

#include "core/chain_type.h"
#include "core/proto_parse.h"
#include "core/unsupported_sigchain_error.h"
#include "raradiver/v1/user_links.pb.h"
#include "runtime/global_context.h"
#include "sigchain/jtt_existence_info.h"
#include "sigchain/link_hash.h"
#include "sigchain/prove_sigchain_link.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user_sigchain_state.h"

namespace jexobase::user_builder {
namespace {

namespace v1 = raradiver::v1;

// The caller must name the message type that belongs to the outer link type, as the serialized
// bytes do not say which message they hold.
template <typename Inner>
Inner parseInner(const v1::LinkGeneric& link) {
  return protoParseFromString<Inner>(link.inner());
}

// Null tells the state that the link carries no preimage, which a default protobuf message could
// not express. The pointer refers into the link and is valid only as long as the link is.
const v1::DeviceNamePreimage* deviceName(const v1::LinkGeneric& link) {
  return link.preimages().has_device() ? &link.preimages().device() : nullptr;
}

const v1::AccountMemberDetailsPreimage* accountMember(const v1::LinkGeneric& link) {
  return link.preimages().has_account_member() ? &link.preimages().account_member() : nullptr;
}

}  // namespace

void Builder::VerifyAndAppendLink(const std::shared_ptr<Context>& ctx, const GlobalContext* gctx,
                                  user_sigchain::State& state, const v1::LinkGeneric& link,
                                  const std::optional<jtt::HistoryTreeRootAndEpochRecord>& root) {
  VerifyAndAppend(ctx, gctx, state, link, root);
  // Runs only after verification has returned, so a link that throws never reaches the inbox, and
  // the inbox sees the state with the link already in it.
  if (static_cast<const std::string&>(gctx->GetUID()) == state.GetChainIden()) {
    gctx->GetSigchainInbox()->ObserveLink(ctx, link, state);
  }
}

void Builder::VerifyAndAppend(const std::shared_ptr<Context>& ctx, const GlobalContext* gctx,
                              user_sigchain::State& state, const v1::LinkGeneric& link,
                              const std::optional<jtt::HistoryTreeRootAndEpochRecord>& root) {
  // The hash must be taken before the append, which moves the state on.
  const v1::LinkHash link_hash = sigchain_utils::get_link_hash(state, link);
  append_link_internal(state, link);
  // The proof needs the state with the link in it. Nothing here rolls the append back if it
  // throws, so a caller may go on using the state only after a normal return.
  sigchain_utils::prove_sigchain_link(ctx, gctx, state, link, link_hash, root);
}

void Builder::append_link_internal(user_sigchain::State& state, const v1::LinkGeneric& link) {
  const v1::OuterLink& outer = link.outer();
  const v1::LinkSignatures& sigs = link.link_signatures();
  const v1::UTCTime& time = link.untrusted_ctime();
  const std::optional<sigchain_utils::JTTExistenceInfo> existence =
      sigchain_utils::get_existence_info(link.existence_proof());
  // Kept as the raw number so that a type without a case below can still be reported in the
  // exception.
  const int64_t type = outer.type().enum_value();
  switch (static_cast<LinkType>(type)) {
    case LinkType::USER_ROOT:
      // E-mail details are passed without a presence check, so an absent preimage arrives as an
      // empty message, unlike the device name and account member, which arrive as null.
      return state.append_root(outer, parseInner<v1::InnerLinkUserRoot>(link), sigs,
                               deviceName(link), link.preimages().email_details(),
                               accountMember(link), time, existence);
    case LinkType::USER_DEVICE_ADD:
      return state.append_device_add(outer, parseInner<v1::InnerLinkDeviceAdd>(link), sigs,
                                     deviceName(link), time, existence);
    case LinkType::USER_DEVICE_APPROVE:
      return state.append_device_approve(outer, parseInner<v1::InnerLinkDeviceApprove>(link), sigs,
                                         time, existence);
    case LinkType::USER_DEVICE_REVOKE:
      return state.append_device_revoke(outer, parseInner<v1::InnerLinkDeviceRevoke>(link), sigs,
                                        time, existence);
    case LinkType::USER_DEVICE_ROTATE:
      return state.append_device_rotate(outer, parseInner<v1::InnerLinkDeviceRotate>(link), sigs,
                                        time, existence);
    case LinkType::USER_PER_USER_KEY_ROTATE:
      return state.append_puk_rotate(outer, parseInner<v1::InnerLinkPerUserKeyRotate>(link), sigs);
    case LinkType::USER_EMAIL_CHANGE:
      return state.append_email_change(outer, parseInner<v1::InnerLinkEmailChange>(link),
                                       link.preimages().email_details(), time, existence);
    case LinkType::USER_ACCOUNT_CHANGE:
      return state.append_account_change(outer, parseInner<v1::InnerLinkAccountChange>(link),
                                         accountMember(link), time, existence);
    case LinkType::USER_DEVICE_RENAME:
      return state.append_device_rename(outer, parseInner<v1::InnerLinkDeviceRename>(link), sigs,
                                        deviceName(link));
    case LinkType::USER_DEVICE_ADD_AND_APPROVE:
      return state.append_device_add_and_approve(outer,
                                                 parseInner<v1::InnerLinkDeviceAddAndApprove>(link),
                                                 sigs, deviceName(link), time, existence);
    case LinkType::USER_SET_LOCKDOWN:
      return state.append_set_lockdown(outer, parseInner<v1::InnerLinkSetLockdown>(link), sigs);
    default:
      break;
  }
  // The link itself says whether a client that does not know its type may skip it. Without that
  // flag the throw comes before any append, leaving the state as it was.
  if (!outer.ignore_if_unsupported()) throw UnsupportedSigchainError(type, ChainType::USER);
  // Even a skipped link is handed to the state, so that the chain can continue past it.
  state.append_unsupported(outer, &sigs);
}

}  // namespace jexobase::user_builder
