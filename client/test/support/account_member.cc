/*
 * Builds the forged chains of one user and copies them into server responses. `forger` makes the
 * user links, while `sides` holds the chains those links refer to by seqno, so a side chain is
 * extended before the user link that names its new length. The answer methods only read the stored
 * vectors, so a member can be extended and answered again. The functions on storage write or
 * delete what a device would hold locally.
 */
#include "support/account_member.h"

#include <algorithm>

#include "core/chain_type.h"
#include "runtime/localstorage/sqlite_kv_store.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user_sigchain_state.h"
#include "support/forged_puk.h"

namespace jexobase::testing {

void AddLinks(google::protobuf::RepeatedPtrField<raradiver::v1::LinkGeneric>* field,
              const std::vector<ForgedLink>& links, size_t from, size_t to) {
  // `to` is exclusive and clamped to the size, so the default SIZE_MAX means up to the end; from 0
  // to 2 copies indices 0 and 1. Links are added after what the field already holds.
  for (size_t i = from; i < std::min(to, links.size()); ++i) *field->Add() = links[i].link;
}

LoadUserArg AllChains(const std::string& uid) {
  return LoadUserArg(UserID(uid)).SetNeedEmail(true).SetNeedAccount(true).SetNeedADN(true);
}

AccountMember::AccountMember(const std::string& uid, uint8_t puk_seed)
    : forger(uid, 0), sides(MakeForgedSideChains(uid)) {
  auto root =
      forger.Root(first, ForgePuk(puk_seed).advert, "laptop", 1, {ForgedSideChains::kEmail});
  // The forged e-mail chain names its owner in its second link.
  raradiver::v1::EmailDetailsPreimage& email = *root.preimages.mutable_email_details(0);
  // The inner link carries a commitment to this preimage, so it is forged again from the changed
  // value with the same entropy. Both edits come before Append takes the root.
  email.mutable_value()->mutable_email_sigchain_seqno()->set_seqno(2);
  *root.inner.mutable_email_details(0) = ForgeCommitment(email, email.entropy().entropy_bytes());
  user.push_back(forger.Append(root));
  // Takes seqno 2, which leaves 3 for the account change below.
  AddUserLink();
  user.push_back(forger.Append(forger.AccountChange(ForgedSideChains::kAccountId,
                                                    ForgedSideChains::kMembershipSeqno,
                                                    ForgedSideChains::kAdditionIndex)));
}

void AccountMember::AddAccountSettings(int64_t value) {
  auto settings = TimedInner<raradiver::v1::InnerLinkAccountSettings>();
  settings.set_settings(value);
  const ForgedLink link =
      sides.account_forge.Forge(static_cast<int64_t>(LinkType::ACCOUNT_SETTINGS), settings);
  sides.account_forge.Accept(link);
  sides.account.push_back(link);
}

void AccountMember::AddUserLink() {
  // The size is read before the new link is stored: the constructor's rename gives "name-1", and
  // the first call after construction gives "name-3".
  user.push_back(forger.Append(forger.Rename(first, "name-" + std::to_string(user.size()), 1)));
}

void AccountMember::AddEmailLink() {
  const ForgedLink link = ForgeEmailOwnerChange(sides.email, forger.uid());
  sides.email_forge.Accept(link);
  sides.email.push_back(link);
  // The size counts the link just stored, so it is that link's seqno: a chain of two links grows
  // to three and the user link names 3. Reading it before the push would name the previous link.
  user.push_back(forger.Append(forger.EmailChange({ForgedSideChains::kEmail}, sides.email.size())));
}

raradiver::v1::GetSigchainResponse AccountMember::Answer(bool with_sides) const {
  if (with_sides) return AnswerAtAccountSeqno(sides.account.size());
  raradiver::v1::GetSigchainResponse response;
  AddLinks(response.mutable_user_chain(), user);
  return response;
}

raradiver::v1::GetSigchainResponse AccountMember::AnswerAtAccountSeqno(size_t account_seqno) const {
  raradiver::v1::GetSigchainResponse response;
  AddLinks(response.mutable_user_chain(), user);
  // Seqnos start at 1 and indices at 0, so the seqno serves as the exclusive end: 2 sends the
  // first two links, 0 sends none, and a value past the end sends them all.
  AddLinks(response.mutable_account_chain(), sides.account, 0, account_seqno);
  AddLinks(response.mutable_adn_chain(), sides.adn);
  AddLinks(response.mutable_email_chain(), sides.email);
  AddLinks(response.mutable_membership_chain(), sides.membership, 0,
           ForgedSideChains::kMembershipSeqno);
  return response;
}

void StoreUsersOfOtherAccounts(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                               const user_sigchain::State& member, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    const std::string n = std::to_string(i);
    const std::string uid = "other-" + n;
    // A fresh copy each time; whatever is not overwritten below stays as in `member`.
    client::UserChainState other = member.GetState();
    other.mutable_user_id()->set_uid(uid);
    client::OtherChains& sides = *other.mutable_other_chains();
    sides.mutable_account_chain()->mutable_account_id()->set_id("acct-other-" + n);
    sides.mutable_adn_chain()->mutable_adn()->set_domain("other-" + n + ".example");
    sides.mutable_email_chain()->mutable_email()->set_email("bob@other-" + n + ".example");
    const user_sigchain::State record(other);
    storage.StoreUser(ctx, UserID(uid), record);
    storage.StoreTail(ctx, ChainType::USER, uid, record.TailLinkHash());
    raradiver::v1::LinkHash account_tail;
    // The digits overwrite the first bytes, so the length stays 32 and each index gets its own
    // hash: 12 gives "12" followed by 30 bytes of 0x5a.
    account_tail.set_hash(std::string(32, '\x5a').replace(0, n.size(), n));
    storage.StoreTail(ctx, ChainType::ACCOUNT, "acct-other-" + n, account_tail);
  }
}

void ForgetTheAccountTail(const std::shared_ptr<Context>& ctx, GlobalContext* gctx) {
  // The key is spelled out by hand and has to match the one the tail row was stored under.
  localstorage::Permanent(gctx).Delete(
      ctx, "tail_-" + std::to_string(static_cast<int>(ChainType::ACCOUNT)) + "-" +
               ForgedSideChains::kAccountId);
}

}  // namespace jexobase::testing
