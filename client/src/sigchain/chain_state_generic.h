#pragma once

#include <cstdint>
#include <string>

#include "core/proto_serialize.h"
#include "ipc/rpc_secrets.h"
#include "raradiver/v1/outer_link.pb.h"
#include "sigchain/generic_chain_state_ops.h"
#include "sigchain/i_chain_state.h"
#include "sigchain/outer_link_check.h"
#include "sigchain/outer_link_fill.h"

namespace jexobase::sigchain_utils {

// The part of a chain state that every chain kind shares, over its stored
// message M (which has a client::GenericChainState `chain_state`). Each
// kind's State supplies the chain type, root link type and identifier and
// its own append operations, which end with update_state_generic.
template <typename M>
class ChainStateGeneric : public IChainState {
 public:
  explicit ChainStateGeneric(const M& state) : state_(state) {}
  ChainStateGeneric(const ChainStateGeneric&) = default;
  ChainStateGeneric(ChainStateGeneric&&) noexcept = default;
  ChainStateGeneric& operator=(const ChainStateGeneric&) = default;
  ChainStateGeneric& operator=(ChainStateGeneric&&) noexcept = default;
  // The message's secrets (a user chain's seeds and escrowed device keys)
  // are wiped here, not in the kind's own destructor: a kind's constructor
  // that throws once the message is filled (a record that stops parsing
  // part way) runs no destructor but this one.
  ~ChainStateGeneric() override { WipeSecrets(state_); }

  bool IsAncestor(const raradiver::v1::LinkHash& hash) const override {
    return isAncestor(state_.chain_state(), hash);
  }
  const raradiver::v1::LinkHash& TailLinkHash() const override {
    return tailLinkHash(state_.chain_state());
  }
  // Maps in key order: a state has the same bytes as another with the same
  // content, however either was built or put back after a refused link.
  std::string Serialize() const override { return protoSerializeDeterministic(state_); }
  uint64_t GetSeqno() const override { return state_.chain_state().seqno().seqno(); }
  uint64_t GetSeqnoFor(const raradiver::v1::LinkHash& hash) const override {
    return seqnoFor(state_.chain_state(), hash);
  }
  uint32_t GetCloudID() const override { return state_.chain_state().cloud_id().id(); }

  // Records a link that has passed every check as the new tail; the last
  // step of every append. `signatures` may be null.
  void update_state_generic(const raradiver::v1::OuterLink& link,
                            const raradiver::v1::LinkSignatures* signatures) {
    recordLink(*state_.mutable_chain_state(), link, signatures);
  }

  // Appends a link whose type this chain kind does not interpret (the
  // builders call it only when the outer link allows that): placement is
  // checked, nothing of the inner link is read and no signature verified.
  void append_unsupported(const raradiver::v1::OuterLink& link,
                          const raradiver::v1::LinkSignatures* signatures) {
    const raradiver::v1::OuterLink filled =
        fill_omitted_fields(*this, link, std::array<uint8_t, 32>{}, false);
    check_outer_link(filled, std::nullopt, std::nullopt, GetChainType(), TailLinkHash(),
                     GetSeqno() + 1, GetRootLinkType());
    update_state_generic(filled, signatures);
  }

  // When the chain was last brought up to date from the key server, in
  // nanoseconds since the Unix epoch.
  void set_cached_at(int64_t utc_nanos) {
    state_.mutable_chain_state()->mutable_cached_at()->set_time(utc_nanos);
  }

  raradiver::v1::LinkHash LinkHashForSeqno(uint64_t seqno) const override {
    return linkHashForSeqno(state_.chain_state(), seqno);
  }

  // The stored message itself.
  const M& GetState() const { return state_; }

 protected:
  M state_;
};

}  // namespace jexobase::sigchain_utils
