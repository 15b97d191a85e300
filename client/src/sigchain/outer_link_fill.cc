#include "sigchain/outer_link_fill.h"

#include <string>

#include "core/client_exception.h"
#include "core/enum_names.h"
#include "core/hex.h"

namespace jexobase::sigchain_utils {

void fill_outer_link(const raradiver::v1::LinkHash* tail_link_hash, uint64_t seqno, LinkType type,
                     const std::array<uint8_t, 32>& inner_hash, raradiver::v1::OuterLink& out,
                     const ChainType& chain_type) {
  if ((seqno == 1) != (tail_link_hash == nullptr)) {
    throw ClientException(1,
                          std::string("fill_outer_link: ") + (seqno == 1 ? "extra" : "missing") +
                              " tail_link_hash at seqno: " + std::to_string(seqno) +
                              " for link type: " + to_string(type),
                          static_cast<InternalErrorExtendedCode>(37));
  }
  out.mutable_seqno()->set_seqno(seqno);
  out.mutable_chain_type()->set_enum_value(static_cast<int64_t>(chain_type));
  out.clear_prev();
  if (tail_link_hash != nullptr) *out.mutable_prev() = *tail_link_hash;
  out.mutable_type()->set_enum_value(static_cast<int64_t>(type));
  out.mutable_body()->set_hash(std::string(inner_hash.begin(), inner_hash.end()));
}

raradiver::v1::OuterLink fill_omitted_fields(
    const IChainState& state, const raradiver::v1::OuterLink& link,
    const std::optional<std::array<uint8_t, 32>>& inner_hash, bool signed_link) {
  if (link.type().enum_value() == static_cast<int64_t>(state.GetRootLinkType()) &&
      (state.GetSeqno() != 0 || !state.TailLinkHash().hash().empty())) {
    throw ClientException(
        20004,
        "fill_omitted_fields: Refusing to fill outer link with invalid sigchain state to fill a "
        "root link: unexpected seqno " +
            std::to_string(state.GetSeqno()) + " != 0. TailLinkHash must be empty, found: " +
            hexEncodeUnchecked(state.TailLinkHash().hash()),
        static_cast<InternalErrorExtendedCode>(118));
  }
  raradiver::v1::OuterLink out = link;
  if (!link.has_seqno() && signed_link) out.mutable_seqno()->set_seqno(state.GetSeqno() + 1);
  if (inner_hash && !link.has_body()) {
    out.mutable_body()->set_hash(std::string(inner_hash->begin(), inner_hash->end()));
  }
  if (!link.has_chain_type()) {
    out.mutable_chain_type()->set_enum_value(static_cast<int64_t>(state.GetChainType()));
  }
  if (!link.has_prev() && state.GetSeqno() != 0) *out.mutable_prev() = state.TailLinkHash();
  return out;
}

}  // namespace jexobase::sigchain_utils
