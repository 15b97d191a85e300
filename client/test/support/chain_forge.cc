/*
 * Forges signature-chain links one at a time from fixed keys, generated messages and digests.
 * ForgeRaw fills in an outer link from the chain's current seqno and tail, signs its digest,
 * computes the link hash, and only then applies the omissions and tampering to the copy that is
 * served. It leaves the chain where it was, so several rival links can be forged at the same
 * position; Accept moves the chain on to one of them.
 */
#include "support/chain_forge.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "raradiver/v1/user_links.pb.h"
#include "zududur/cpp/ed25519.h"

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;

template <typename Message>
std::string digestBytes(const Message& message) {
  const std::array<uint8_t, 32> digest = WoofDigest(message);
  return std::string(digest.begin(), digest.end());
}

// Flipping the lowest bit always yields a different byte and keeps the length. An empty string
// throws, so a test that asks to tamper with an absent field stops instead of serving an unaltered
// link; tamper_prev on the first link of a chain does this.
void flipLastByte(std::string& bytes) {
  if (bytes.empty()) throw std::logic_error("ChainForge: nothing to tamper with");
  bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
}

}  // namespace

namespace {

ForgeKey forgeKeyFromSeed(const std::array<uint8_t, 32>& seed) {
  ForgeKey key{jexobox::signing::generate_keypair_from_seed(seed), {}};
  // The public key is the last 34 bytes of the pair.
  key.kid.set_key_bytes(std::string(key.pair.end() - 34, key.pair.end()));
  return key;
}

}  // namespace

ForgeKey ForgeDeviceKey(uint8_t seed_byte) {
  std::array<uint8_t, 32> seed{};
  seed.fill(seed_byte);
  return forgeKeyFromSeed(seed);
}

ForgeKey ForgeNumberedDeviceKey(uint32_t number) {
  std::array<uint8_t, 32> seed{};
  seed.fill(0xa5);
  // The number goes in low byte first: 258 (0x0102) gives the seed 02 01 00 00, followed by 28
  // bytes a5.
  for (int i = 0; i < 4; ++i) seed[i] = static_cast<uint8_t>(number >> (8 * i));
  return forgeKeyFromSeed(seed);
}

std::string FixedEntropy(uint8_t b) { return std::string(32, static_cast<char>(b)); }

std::string ForgeCommitmentBytes(const std::string& entropy,
                                 const std::array<uint8_t, 32>& value_digest) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  // data() is never null, so an empty key is a key, not "keep the last one".
  if (HMAC(EVP_sha256(), entropy.data(), static_cast<int>(entropy.size()), value_digest.data(),
           value_digest.size(), mac, &mac_size) == nullptr) {
    throw std::runtime_error("ChainForge: HMAC failed");
  }
  // The buffer has room for the largest digest OpenSSL knows; only the 32 bytes that SHA-256 wrote
  // are returned.
  return std::string(reinterpret_cast<const char*>(mac), mac_size);
}

std::string ForgeLinkHash(const v1::OuterLink& outer, const v1::LinkSignatures& signatures) {
  v1::SignedOuterLink signed_link;
  *signed_link.mutable_outer_link() = outer;
  if (signatures.sigs_size() > 0) {
    signed_link.mutable_link_signatures_hash()->set_hash(digestBytes(signatures));
  }
  return digestBytes(signed_link);
}

ChainForge::ChainForge(ChainType chain_type) : chain_type_(chain_type) {}

ForgedLink ChainForge::ForgeRaw(int64_t link_type, const std::string& inner_bytes,
                                const std::string& body, const std::vector<ForgeSig>& sigs,
                                const v1::LinkPreimages* preimages,
                                const ForgeSwitches& switches) const {
  ForgedLink forged;
  forged.body = body;
  v1::OuterLink& outer = forged.outer;
  outer.mutable_seqno()->set_seqno(seqno_ + 1);
  outer.mutable_chain_type()->set_enum_value(static_cast<int64_t>(chain_type_));
  // The first link has seqno 1 and no prev field at all, rather than one with an empty hash. From
  // seqno 2 on, prev is the hash of the link accepted last.
  if (seqno_ != 0) outer.mutable_prev()->set_hash(tail_);
  outer.mutable_type()->set_enum_value(link_type);
  outer.mutable_body()->set_hash(body);
  if (switches.ignore_if_unsupported) outer.set_ignore_if_unsupported(true);

  v1::LinkSignatures signatures;
  // The outer link must be complete here, the ignore flag included: each signature covers this
  // digest, and a field set later would be neither signed nor matched by it.
  const std::array<uint8_t, 32> signed_digest = WoofDigest(outer);
  for (const ForgeSig& sig : sigs) {
    const std::string& label = switches.wrong_label ? *switches.wrong_label : sig.label;
    const jexobox::signing::DetachedSig bytes =
        jexobox::signing::sign_hash(sig.key->pair, label.c_str(), signed_digest);
    v1::LinkSignature* entry = signatures.add_sigs();
    entry->mutable_sig()->set_sig(
        std::string(bytes.begin(), bytes.end() - (switches.short_sig ? 1 : 0)));
    entry->mutable_sig_type()->set_enum_value(sig.sig_type);
  }
  // Both signature switches act before the link hash is taken, so the hash covers the list as
  // served. Duplication comes first: with both switches and a single signature, one copy remains.
  if (switches.duplicate_sig && signatures.sigs_size() > 0) {
    *signatures.add_sigs() = signatures.sigs(0);
  }
  if (switches.missing_sig && signatures.sigs_size() > 0) {
    signatures.mutable_sigs()->erase(signatures.mutable_sigs()->begin());
  }

  forged.link_hash = ForgeLinkHash(outer, signatures);

  v1::LinkGeneric& link = forged.link;
  *link.mutable_outer() = outer;
  link.set_inner(inner_bytes);
  // This looks at the signatures asked for, not those left. A link whose only signature was
  // dropped still carries an empty signatures message, while its hash is that of an unsigned link.
  if (!sigs.empty()) *link.mutable_link_signatures() = signatures;
  if (preimages != nullptr && !switches.hide_preimages) *link.mutable_preimages() = *preimages;

  // Changes from here on touch only the served copy; forged.outer and link_hash keep describing
  // the untampered link. Omissions run first, so omitting and tampering with the same body or prev
  // throws.
  v1::OuterLink& served = *link.mutable_outer();
  if (switches.omit_seqno) served.clear_seqno();
  if (switches.omit_chain_type) served.clear_chain_type();
  if (switches.omit_prev) served.clear_prev();
  if (switches.omit_body) served.clear_body();
  if (switches.tamper_body) flipLastByte(*served.mutable_body()->mutable_hash());
  if (switches.tamper_prev) flipLastByte(*served.mutable_prev()->mutable_hash());
  if (switches.tamper_seqno) served.mutable_seqno()->set_seqno(served.seqno().seqno() + 1);
  if (switches.tamper_inner) flipLastByte(*link.mutable_inner());
  return forged;
}

void ChainForge::Accept(const ForgedLink& link) {
  // Reads the complete outer link, not the served one, so a tampered link still advances the chain
  // by its true seqno. Nothing checks that the link follows the current tail.
  seqno_ = link.outer.seqno().seqno();
  tail_ = link.link_hash;
  state_.mutable_seqno()->set_seqno(seqno_);
  // The two maps below mirror each other, hash to seqno and seqno to hash, and gain one entry for
  // each accepted link.
  state_.mutable_tail_hash()->set_hash(tail_);
  (*state_.mutable_seen_links())[tail_].set_seqno(seqno_);
  (*state_.mutable_link_hashes())[seqno_].set_hash(tail_);
}

ForgedLink ForgeSkippableLink(const ChainForge& forge) {
  ForgeSwitches skip;
  skip.ignore_if_unsupported = true;
  return forge.Forge(999, raradiver::v1::InnerLinkSetLockdown(), {}, nullptr, skip);
}

}  // namespace jexobase::testing
