#pragma once

#include <cstdint>
#include <string>

#include "core/chain_type.h"
#include "core/link_type.h"
#include "raradiver/v1/types.pb.h"

namespace jexobase::sigchain_utils {

// A verified signature chain of any kind, as the link checks, the user loader
// and the user objects see it. The slot order is fixed: chain states of every
// kind are used through this interface.
class IChainState {
 public:
  virtual ~IChainState() = default;

  // Whether `hash` is the link hash of a link on this chain.
  virtual bool IsAncestor(const raradiver::v1::LinkHash& hash) const = 0;
  // The hash of the last link; the empty LinkHash while the chain is empty.
  virtual const raradiver::v1::LinkHash& TailLinkHash() const = 0;
  // The whole stored chain-state message.
  virtual std::string Serialize() const = 0;
  virtual ChainType GetChainType() const = 0;
  virtual LinkType GetRootLinkType() const = 0;
  // The chain's identifier: user id, e-mail address, ADN or account id.
  virtual std::string GetChainIden() const = 0;
  // The seqno of the last link, 0 for an empty chain.
  virtual uint64_t GetSeqno() const = 0;
  // The seqno of the link with that hash; throws when it is not on the chain.
  virtual uint64_t GetSeqnoFor(const raradiver::v1::LinkHash& hash) const = 0;
  virtual uint32_t GetCloudID() const = 0;
  // The hash of the link at `seqno`; throws when the chain has none there.
  virtual raradiver::v1::LinkHash LinkHashForSeqno(uint64_t seqno) const = 0;
};

}  // namespace jexobase::sigchain_utils
