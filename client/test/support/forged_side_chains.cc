/*
 * Builds four small chains whose links refer to each other, with fixed times and entropy so that
 * their contents are repeatable. A link is made in the same steps throughout: fill a preimage,
 * give it entropy, commit to it in a timed inner link, then have a ChainForge forge the link.
 * Forging alone does not advance a forge; it must accept each link before the one that follows is
 * forged, and the append helpers do both in that order. The functions that return a single link
 * leave accepting it to the caller.
 */
#include "support/forged_side_chains.h"

#include <stdexcept>

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;

// Keeps the forge and the list in step: a link pushed without being accepted would leave the next
// one forged for the wrong place in the chain.
void appendForged(ChainForge& forge, std::vector<ForgedLink>& links, const ForgedLink& link) {
  forge.Accept(link);
  links.push_back(link);
}

// Forges at the forge's present position, then accepts the result. Leave `preimages` null for a
// link that commits to nothing, such as the settings link.
template <typename Inner>
void append(ChainForge& forge, std::vector<ForgedLink>& links, LinkType type, const Inner& inner,
            const v1::LinkPreimages* preimages = nullptr) {
  appendForged(forge, links, forge.Forge(static_cast<int64_t>(type), inner, {}, preimages));
}

// Works on a copy and returns it, so a caller can assign the result back over the message it
// passed in. Call it before CommitmentTo, which reads the entropy: set afterwards, the entropy
// would not open the commitment.
template <typename P>
P withEntropy(P preimage, uint8_t entropy) {
  preimage.mutable_entropy()->set_entropy_bytes(FixedEntropy(entropy));
  return preimage;
}

// The root of an e-mail chain of `address`: each `restarts` another one.
ForgedLink forgeEmailRoot(const std::string& address, uint8_t restarts) {
  // The address stays the same over restarts and only the entropy moves: 0 gives 0x64, 2 gives
  // 0x66. The commitment changes with it, which is what makes the root another one. The cast wraps
  // past 0xff, so each value of `restarts` still has its own byte.
  v1::LinkPreimages preimage;
  preimage.mutable_email_address()->mutable_value()->set_email(address);
  *preimage.mutable_email_address() =
      withEntropy(preimage.email_address(), static_cast<uint8_t>(0x64 + restarts));
  auto root = TimedInner<v1::InnerLinkEmailRoot>();
  *root.mutable_email() = CommitmentTo(preimage.email_address());
  root.mutable_cloud_id()->set_id(0);
  // A fresh forge, since a root comes first in its chain; the caller's own forge has yet to accept
  // the link.
  return ChainForge(ChainType::EMAIL)
      .Forge(static_cast<int64_t>(LinkType::EMAIL_ROOT), root, {}, &preimage);
}

// The owner change to `uid` that follows what `forge` accepted.
ForgedLink forgeOwnerChange(const ChainForge& forge, const std::string& uid) {
  // The value goes in first and withEntropy copies it along, so the finished preimage holds both
  // before the commitment is made.
  v1::LinkPreimages owner;
  owner.mutable_email_entity()->mutable_value()->mutable_user()->set_uid(uid);
  *owner.mutable_email_entity() = withEntropy(owner.email_entity(), 0x65);
  auto change_id = TimedInner<v1::InnerLinkChangeID>();
  *change_id.mutable_entity() = CommitmentTo(owner.email_entity());
  return forge.Forge(static_cast<int64_t>(LinkType::EMAIL_ID_CHANGE), change_id, {}, &owner);
}

// The root of `address`'s e-mail chain, then the owner change to `uid`.
void appendEmailChain(ChainForge& forge, std::vector<ForgedLink>& links, const std::string& address,
                      const std::string& uid, uint8_t restarts = 0) {
  appendForged(forge, links, forgeEmailRoot(address, restarts));
  appendForged(forge, links, forgeOwnerChange(forge, uid));
}

}  // namespace

std::vector<ForgedLink> ForgeEmailChain(const std::string& address, const std::string& uid,
                                        uint8_t restarts) {
  ChainForge forge(ChainType::EMAIL);
  std::vector<ForgedLink> links;
  appendEmailChain(forge, links, address, uid, restarts);
  return links;
}

// Replays `chain` into a new forge to reach its end, so the links must be given in order from the
// root. The result is not added to `chain`; a caller that goes on from it appends it itself.
ForgedLink ForgeEmailOwnerChange(const std::vector<ForgedLink>& chain, const std::string& uid) {
  ChainForge forge(ChainType::EMAIL);
  for (const ForgedLink& link : chain) forge.Accept(link);
  return forgeOwnerChange(forge, uid);
}

ForgedLink ForgeEmailRelease(const std::vector<ForgedLink>& chain, bool with_record) {
  ChainForge forge(ChainType::EMAIL);
  for (const ForgedLink& link : chain) forge.Accept(link);
  v1::LinkPreimages nobody;
  *nobody.mutable_email_entity() = withEntropy(v1::EntityForEmailChainPreimage(), 0x66);
  // Marks the value as present though it names no entity. The commitment is the same without this
  // line, because an unset message reads as an empty one, but a reader of the record could then
  // not tell "nobody" from a missing value.
  nobody.mutable_email_entity()->mutable_value();
  auto change_id = TimedInner<v1::InnerLinkChangeID>();
  *change_id.mutable_entity() = CommitmentTo(nobody.email_entity());
  // The commitment is in the link either way; only the preimage that opens it is left out.
  return forge.Forge(static_cast<int64_t>(LinkType::EMAIL_ID_CHANGE), change_id, {},
                     with_record ? &nobody : nullptr);
}

// Account and ADN roots carry `iden` in the clear, while an e-mail root only commits to it and
// brings the preimage along.
ForgedLink ForgeSideChainRoot(ChainType type, const std::string& iden) {
  const ChainForge forge(type);
  switch (type) {
    case ChainType::ACCOUNT: {
      auto root = TimedInner<v1::InnerLinkAccountRoot>();
      root.mutable_account_id()->set_id(iden);
      root.mutable_cloud_id()->set_id(0);
      return forge.Forge(static_cast<int64_t>(LinkType::ACCOUNT_ROOT), root);
    }
    case ChainType::ADN: {
      auto root = TimedInner<v1::InnerLinkADNRoot>();
      root.mutable_adn()->set_domain(iden);
      root.mutable_cloud_id()->set_id(0);
      return forge.Forge(static_cast<int64_t>(LinkType::ADN_ROOT), root);
    }
    case ChainType::EMAIL:
      return forgeEmailRoot(iden, 0);
    // Membership chains end up here too: MakeForgedSideChains builds their root itself, from an
    // account id.
    default:
      throw std::invalid_argument("ForgeSideChainRoot: no root for this chain type");
  }
}

v1::ADNDetailsForAccountChainPreimage AdnDetailsPreimage(const std::string& adn,
                                                         uint64_t adn_seqno) {
  v1::ADNDetailsForAccountChainPreimage preimage;
  preimage.mutable_value()->mutable_adn()->set_domain(adn);
  preimage.mutable_value()->mutable_adn_sigchain_seqno()->set_seqno(adn_seqno);
  return withEntropy(preimage, 0x61);
}

v1::AccountDetailsForADNChainPreimage AccountDetailsPreimage(const std::string& account_id,
                                                             uint64_t account_seqno) {
  v1::AccountDetailsForADNChainPreimage preimage;
  preimage.mutable_value()->mutable_account_id()->set_id(account_id);
  preimage.mutable_value()->mutable_account_sigchain_seqno()->set_seqno(account_seqno);
  return withEntropy(preimage, 0x62);
}

v1::MemberForMembershipChainPreimage MemberPreimage(const std::string& uid, uint64_t user_seqno) {
  v1::MemberForMembershipChainPreimage preimage;
  preimage.mutable_value()->mutable_user_id()->set_uid(uid);
  preimage.mutable_value()->mutable_user_sigchain_seqno()->set_seqno(user_seqno);
  // The entropy follows the length of the uid: "user-1" has 6 characters and gets 0x76, "user-22"
  // has 7 and gets 0x77, so the two members added below differ in entropy as well as in value.
  return withEntropy(preimage, static_cast<uint8_t>(0x70 + uid.size()));
}

ForgedSideChains MakeForgedSideChains(const std::string& uid, uint64_t user_seqno) {
  ForgedSideChains chains;
  using C = ForgedSideChains;

  appendForged(chains.account_forge, chains.account,
               ForgeSideChainRoot(ChainType::ACCOUNT, C::kAccountId));

  // Seqnos count from 1, so this is link 2 of the account chain, and it names link 2 of the ADN
  // chain, the account-id change made further down. That one names link 2 of this chain in return.
  // A link put before either of them would break the pairing unless both numbers move.
  v1::LinkPreimages adn_change;
  *adn_change.mutable_adn_details() = AdnDetailsPreimage(C::kAdn, 2);
  auto change_adn = TimedInner<v1::InnerLinkChangeADN>();
  *change_adn.mutable_adn_details() = CommitmentTo(adn_change.adn_details());
  append(chains.account_forge, chains.account, LinkType::ACCOUNT_ADN_CHANGE, change_adn,
         &adn_change);

  v1::LinkPreimages idp_change;
  idp_change.mutable_idp_details()->mutable_value()->mutable_idp_domain()->set_domain(
      "idp.example.com");
  *idp_change.mutable_idp_details() = withEntropy(idp_change.idp_details(), 0x63);
  auto change_idp = TimedInner<v1::InnerLinkChangeIDP>();
  *change_idp.mutable_idp_details() = CommitmentTo(idp_change.idp_details());
  append(chains.account_forge, chains.account, LinkType::ACCOUNT_IDP_CHANGE, change_idp,
         &idp_change);

  auto settings = TimedInner<v1::InnerLinkAccountSettings>();
  settings.set_settings(7);
  append(chains.account_forge, chains.account, LinkType::ACCOUNT_SETTINGS, settings);

  auto escrow = TimedInner<v1::InnerLinkAccountEscrowAdmin>();
  escrow.mutable_id()->set_id("admin-1");
  escrow.mutable_id()->mutable_type()->set_enum_value(1);
  escrow.mutable_sigchain_seqno()->set_seqno(9);
  append(chains.account_forge, chains.account, LinkType::ACCOUNT_ESCROW_ADMIN, escrow);

  appendForged(chains.adn_forge, chains.adn, ForgeSideChainRoot(ChainType::ADN, C::kAdn));

  // The other half of the pairing, which points back at the account's ADN change.
  v1::LinkPreimages account_change;
  *account_change.mutable_account_details() = AccountDetailsPreimage(C::kAccountId, 2);
  auto change_account = TimedInner<v1::InnerLinkChangeAccountID>();
  *change_account.mutable_account_details() = CommitmentTo(account_change.account_details());
  append(chains.adn_forge, chains.adn, LinkType::ADN_ACCOUNT_ID_CHANGE, change_account,
         &account_change);

  // The same calls as ForgeEmailChain without restarts, but on the forge that is returned, so a
  // test can go on from the owner change.
  appendEmailChain(chains.email_forge, chains.email, C::kEmail, uid);

  auto membership_root = TimedInner<v1::InnerLinkMembershipRoot>();
  membership_root.mutable_account_id()->set_id(C::kAccountId);
  membership_root.mutable_cloud_id()->set_id(0);
  append(chains.membership_forge, chains.membership, LinkType::MEMBERSHIP_ROOT, membership_root);

  // The user goes first, because kAdditionIndex says its place is 0; the second member is there so
  // that the index matters.
  v1::LinkPreimages members;
  *members.add_added_users() = MemberPreimage(uid, user_seqno);
  *members.add_added_users() = MemberPreimage("user-22", 1);
  auto change_members = TimedInner<v1::InnerLinkChangeMembers>();
  // Commitments are added in the order of the preimages, so the one at index i is opened by the
  // preimage at index i.
  for (const auto& member : members.added_users()) {
    *change_members.add_added_users() = CommitmentTo(member);
  }
  append(chains.membership_forge, chains.membership, LinkType::MEMBERSHIP_CHANGE_MEMBERS,
         change_members, &members);

  auto groups = TimedInner<v1::InnerLinkAddGroups>();
  groups.add_groups()->mutable_group_id()->set_gid("group-1");
  append(chains.membership_forge, chains.membership, LinkType::MEMBERSHIP_ADD_GROUPS, groups);
  // Each forge has accepted its whole list by now, so the next link forged from it follows the
  // last one here.
  return chains;
}

// Appends to whatever the response already holds, so a second call adds the links twice. Only the
// `link` member of each ForgedLink is copied, in chain order.
void AddSideChainLinks(const ForgedSideChains& side, raradiver::v1::GetSigchainResponse& response) {
  for (const ForgedLink& link : side.account) *response.add_account_chain() = link.link;
  for (const ForgedLink& link : side.adn) *response.add_adn_chain() = link.link;
  for (const ForgedLink& link : side.email) *response.add_email_chain() = link.link;
  for (const ForgedLink& link : side.membership) *response.add_membership_chain() = link.link;
}

}  // namespace jexobase::testing
