#pragma once

// A forger of signature-chain links for tests, built only from the generated
// messages, the WOOF digest and toolkit primitives (never from the code it
// checks), so that its bodies, commitments, signatures and link hashes are
// an independent reference. Switches make the faulty links a server might
// send.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/sigchains.pb.h"
#include "core/chain_type.h"
#include "raradiver/v1/link_envelope.pb.h"
#include "raradiver/v1/outer_link.pb.h"
#include "raradiver/v1/sigchain.pb.h"
#include "raradiver/v1/types.pb.h"
#include "zududur/cpp/key_types.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::testing {

// A device signing key made from a fixed seed (32 times `seed_byte`).
struct ForgeKey {
  jexobox::signing::KeyPair pair;
  raradiver::v1::KID kid;
};
ForgeKey ForgeDeviceKey(uint8_t seed_byte);
// One of as many keys as a long forged chain needs: the seed is `number`'s
// four bytes, then 28 bytes 0xa5, so that no two numbers (and no seed byte)
// share a key.
ForgeKey ForgeNumberedDeviceKey(uint32_t number);

// One signature to make: its type, its key and the context label.
struct ForgeSig {
  int64_t sig_type;
  const ForgeKey* key;
  std::string label;
};

struct ForgeSwitches {
  // Leave these out of the served outer link (they stay in what is signed
  // and hashed).
  bool omit_seqno = false;
  bool omit_chain_type = false;
  bool omit_prev = false;
  bool omit_body = false;
  // Serve the link without its preimages.
  bool hide_preimages = false;
  // Set the outer link's field 6 (the link may be appended as unsupported).
  bool ignore_if_unsupported = false;
  // Sign every signature under this label instead of its own.
  std::optional<std::string> wrong_label;
  // Serve the first signature twice / leave it out / cut signatures to 63
  // bytes.
  bool duplicate_sig = false;
  bool missing_sig = false;
  bool short_sig = false;
  // Change one byte (one for seqno) of the served link after it is signed
  // and hashed.
  bool tamper_body = false;
  bool tamper_prev = false;
  bool tamper_seqno = false;
  bool tamper_inner = false;
};

struct ForgedLink {
  // What the server sends.
  raradiver::v1::LinkGeneric link;
  // The complete outer link that was signed and hashed.
  raradiver::v1::OuterLink outer;
  // The inner-link digest and the link hash, 32 bytes each.
  std::string body;
  std::string link_hash;
};

// 32 bytes of `b`: fixed entropy for preimages.
std::string FixedEntropy(uint8_t b);

// HMAC-SHA-256 keyed by `entropy` over a value's WOOF digest.
std::string ForgeCommitmentBytes(const std::string& entropy,
                                 const std::array<uint8_t, 32>& value_digest);
// Gives `preimage` the entropy and returns the commitment to it.
template <typename P>
raradiver::v1::Commitment ForgeCommitment(P& preimage, const std::string& entropy) {
  preimage.mutable_entropy()->set_entropy_bytes(entropy);
  raradiver::v1::Commitment commitment;
  commitment.set_commitment_bytes(ForgeCommitmentBytes(entropy, WoofDigest(preimage.value())));
  return commitment;
}

// The link hash of a complete outer link: the WOOF digest of its
// SignedOuterLink, with the signatures' digest only when there is at least
// one signature. The key server's store hashes posted links this way too.
std::string ForgeLinkHash(const raradiver::v1::OuterLink& outer,
                          const raradiver::v1::LinkSignatures& signatures);

// Forges the links of one chain, one after the other.
class ChainForge {
 public:
  explicit ChainForge(ChainType chain_type);

  // The next link (seqno() + 1 on tail()) carrying `inner_bytes` whose
  // digest is `body`. The forge does not move on: see Accept.
  ForgedLink ForgeRaw(int64_t link_type, const std::string& inner_bytes, const std::string& body,
                      const std::vector<ForgeSig>& sigs = {},
                      const raradiver::v1::LinkPreimages* preimages = nullptr,
                      const ForgeSwitches& switches = {}) const;

  template <typename Inner>
  ForgedLink Forge(int64_t link_type, const Inner& inner, const std::vector<ForgeSig>& sigs = {},
                   const raradiver::v1::LinkPreimages* preimages = nullptr,
                   const ForgeSwitches& switches = {}) const {
    const std::array<uint8_t, 32> body = WoofDigest(inner);
    return ForgeRaw(link_type, inner.SerializeAsString(), std::string(body.begin(), body.end()),
                    sigs, preimages, switches);
  }

  // Takes the link as the new tail of the chain.
  void Accept(const ForgedLink& link);

  uint64_t seqno() const { return seqno_; }
  // The tail's link hash, empty for an empty chain.
  const std::string& tail() const { return tail_; }
  // The chain so far, as a verifier would store it.
  const client::GenericChainState& State() const { return state_; }

 private:
  ChainType chain_type_;
  uint64_t seqno_ = 0;
  std::string tail_;
  client::GenericChainState state_;
};

// The next link of `forge`, not accepted, that a verifier may skip and the
// key server can write alone: unsigned, of a type no client handles, marked
// to be ignored when unsupported.
ForgedLink ForgeSkippableLink(const ChainForge& forge);

}  // namespace jexobase::testing
