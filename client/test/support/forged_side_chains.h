#pragma once

// Forged account, ADN, e-mail and membership chains that agree with each
// other: the account holds the ADN whose chain names the account back, the
// e-mail address belongs to the member user. Shared by the chain tests and
// the link fuzzer's seeds.

#include <cstdint>
#include <string>
#include <vector>

#include "core/link_type.h"
#include "raradiver/v1/account_links.pb.h"
#include "raradiver/v1/adn_links.pb.h"
#include "raradiver/v1/chain_preimages.pb.h"
#include "raradiver/v1/email_links.pb.h"
#include "raradiver/v1/membership_links.pb.h"
#include "raradiver/v1/raradiver_p2.pb.h"
#include "support/chain_forge.h"

namespace jexobase::testing {

// The time of every forged unsigned inner link.
inline constexpr int64_t kForgedLinkTime = 1700000000;

// An inner link of an unsigned chain with its base's time set.
template <typename Inner>
Inner TimedInner() {
  Inner inner;
  inner.mutable_base()->mutable_time()->set_time(kForgedLinkTime);
  return inner;
}

// Preimages of the side chains with fixed entropy, and the commitments that
// they open.
raradiver::v1::ADNDetailsForAccountChainPreimage AdnDetailsPreimage(const std::string& adn,
                                                                    uint64_t adn_seqno);
raradiver::v1::AccountDetailsForADNChainPreimage AccountDetailsPreimage(
    const std::string& account_id, uint64_t account_seqno);
raradiver::v1::MemberForMembershipChainPreimage MemberPreimage(const std::string& uid,
                                                               uint64_t user_seqno);
// The commitment that `preimage` opens.
template <typename P>
raradiver::v1::Commitment CommitmentTo(const P& preimage) {
  raradiver::v1::Commitment commitment;
  commitment.set_commitment_bytes(
      ForgeCommitmentBytes(preimage.entropy().entropy_bytes(), WoofDigest(preimage.value())));
  return commitment;
}

// The root link of an account, ADN or e-mail chain (the only kinds a
// server restarts) for the identifier `iden`: what a fresh forge of that
// chain makes first. With the identifiers below it is the root of the
// chains of ForgedSideChains; with others, that of an unrelated chain.
ForgedLink ForgeSideChainRoot(ChainType type, const std::string& iden);

// The e-mail chain of `address` owned by the user `uid`: its root and the
// change of owner to the user. Each of `restarts` gives it another root, as
// a key server that restarted the chain serves it.
std::vector<ForgedLink> ForgeEmailChain(const std::string& address, const std::string& uid,
                                        uint8_t restarts = 0);
// The owner change that follows `chain`, an e-mail chain, naming `uid`
// (its owner again, or another user).
ForgedLink ForgeEmailOwnerChange(const std::vector<ForgedLink>& chain, const std::string& uid);
// The owner change that follows `chain`, an e-mail chain, naming nobody:
// with its record the address is released; without it the new owner is
// hidden from the reader.
ForgedLink ForgeEmailRelease(const std::vector<ForgedLink>& chain, bool with_record);

struct ForgedSideChains {
  static constexpr const char* kAccountId = "acct-1";
  static constexpr const char* kAdn = "example.com";
  static constexpr const char* kEmail = "alice@example.com";
  static constexpr const char* kUid = "user-1";
  // The member's user-chain seqno and its place among the added users.
  static constexpr uint64_t kUserSeqno = 3;
  static constexpr int64_t kAdditionIndex = 0;

  // Root, ADN change, IDP change, settings, escrow admin.
  ChainForge account_forge{ChainType::ACCOUNT};
  std::vector<ForgedLink> account;
  // Root, account-id change naming the account's ADN change.
  ChainForge adn_forge{ChainType::ADN};
  std::vector<ForgedLink> adn;
  // Root, owner change to the user.
  ChainForge email_forge{ChainType::EMAIL};
  std::vector<ForgedLink> email;
  // Root, change members adding the user (and another), add groups. The
  // member change is link kMembershipSeqno.
  static constexpr uint64_t kMembershipSeqno = 2;
  ChainForge membership_forge{ChainType::MEMBERSHIP};
  std::vector<ForgedLink> membership;
};

// The chains of the member `uid`, whose membership record names `user_seqno`
// of the user's chain, and whose e-mail address is kEmail.
ForgedSideChains MakeForgedSideChains(const std::string& uid = ForgedSideChains::kUid,
                                      uint64_t user_seqno = ForgedSideChains::kUserSeqno);

// Adds the links of every side chain to the key server's answer.
void AddSideChainLinks(const ForgedSideChains& side, raradiver::v1::GetSigchainResponse& response);

}  // namespace jexobase::testing
