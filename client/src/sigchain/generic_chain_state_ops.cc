#include "sigchain/generic_chain_state_ops.h"

#include <string>

#include "core/client_exception.h"
#include "core/hex.h"
#include "sigchain/link_hash.h"

namespace jexobase::sigchain_utils {
namespace {

constexpr auto kNotOnChain = static_cast<InternalErrorExtendedCode>(37);

}  // namespace

bool isAncestor(const client::GenericChainState& state, const raradiver::v1::LinkHash& hash) {
  const uint64_t seqno = state.seqno().seqno();
  if (seqno == 0 || hash.hash().empty()) return false;
  const auto it = state.seen_links().find(hash.hash());
  return it != state.seen_links().end() && it->second.seqno() <= seqno;
}

const raradiver::v1::LinkHash& tailLinkHash(const client::GenericChainState& state) {
  if (state.seqno().seqno() == 0) return raradiver::v1::LinkHash::default_instance();
  return state.tail_hash();
}

uint64_t seqnoFor(const client::GenericChainState& state, const raradiver::v1::LinkHash& hash) {
  const auto it = state.seen_links().find(hash.hash());
  if (it == state.seen_links().end()) {
    // Hex: the hash reaches log lines and the host's error texts.
    throw ClientException(
        1, "GetSeqnoFor: tail hash " + hexEncodeUnchecked(hash.hash()) + " not found on chain",
        kNotOnChain);
  }
  return it->second.seqno();
}

raradiver::v1::LinkHash linkHashForSeqno(const client::GenericChainState& state, uint64_t seqno) {
  const auto it = state.link_hashes().find(seqno);
  if (it == state.link_hashes().end()) {
    throw ClientException(
        1, "LinkHashForSeqno: seqno " + std::to_string(seqno) + " not found on chain", kNotOnChain);
  }
  return it->second;
}

void recordLink(client::GenericChainState& state, const raradiver::v1::OuterLink& link,
                const raradiver::v1::LinkSignatures* signatures) {
  // Hashed first: a refusal must leave the state as it was.
  const raradiver::v1::LinkHash hash = get_link_hash(link, signatures);
  *state.mutable_seqno() = link.seqno();
  *state.mutable_tail_hash() = hash;
  (*state.mutable_seen_links())[hash.hash()] = link.seqno();
  (*state.mutable_link_hashes())[link.seqno().seqno()] = hash;
}

}  // namespace jexobase::sigchain_utils
