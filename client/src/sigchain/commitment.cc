#include "sigchain/commitment.h"

#include <array>
#include <vector>

#include "core/client_exception.h"
#include "core/hex.h"
#include "raradiver/v1/chain_preimages.pb.h"
#include "raradiver/v1/device_email_details.pb.h"
#include "zududur/cpp/hashes.h"
#include "zududur/cpp/random_bytes.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::sigchain_utils {
namespace {

std::string commitmentOf(const std::string& entropy, const std::array<uint8_t, 32>& value_digest) {
  const std::vector<uint8_t> key(entropy.begin(), entropy.end());
  const std::vector<uint8_t> message(value_digest.begin(), value_digest.end());
  const std::array<uint8_t, 32> mac = jexobox::sha256::hmac_sha256(key, message);
  return std::string(mac.begin(), mac.end());
}

}  // namespace

template <typename P>
void make_commitment(P& preimage, raradiver::v1::Commitment& out) {
  std::vector<uint8_t> entropy(32);
  jexobox::random::random_bytes(entropy);
  preimage.mutable_entropy()->set_entropy_bytes(std::string(entropy.begin(), entropy.end()));
  make_commitment_from_filled(preimage, out);
}

template <typename P>
void make_commitment_from_filled(const P& preimage, raradiver::v1::Commitment& out) {
  out.set_commitment_bytes(
      commitmentOf(preimage.entropy().entropy_bytes(), WoofDigest(preimage.value())));
}

template <typename P>
void check_commitment(const raradiver::v1::Commitment& commitment, const P* preimage,
                      const raradiver::v1::Seqno& seqno, const std::string& what) {
  const std::array<uint8_t, 32> value_digest = WoofDigest(preimage->value());
  const std::string& entropy = preimage->entropy().entropy_bytes();
  if (commitment.commitment_bytes() == commitmentOf(entropy, value_digest)) return;
  throw ClientException(20004,
                        "check_commitment: invalid commitment for " + what + " at seqno " +
                            std::to_string(seqno.seqno()) + ": " +
                            hexEncodeUnchecked(commitment.commitment_bytes()) + " != commit(" +
                            hexEncodeUnchecked(entropy) + ", " + hexEncodeUnchecked(value_digest) +
                            ")",
                        EXT_CODE_NONE);
}

#define JEXOBASE_COMMITMENT_FOR(P)                                                    \
  template void make_commitment_from_filled<P>(const P&, raradiver::v1::Commitment&); \
  template void check_commitment<P>(const raradiver::v1::Commitment&, const P*,       \
                                    const raradiver::v1::Seqno&, const std::string&);

JEXOBASE_COMMITMENT_FOR(raradiver::v1::ADNDetailsForAccountChainPreimage)
JEXOBASE_COMMITMENT_FOR(raradiver::v1::IDPDetailsForAccountChainPreimage)
JEXOBASE_COMMITMENT_FOR(raradiver::v1::AccountDetailsForADNChainPreimage)
JEXOBASE_COMMITMENT_FOR(raradiver::v1::EmailAddressPreimage)
JEXOBASE_COMMITMENT_FOR(raradiver::v1::EntityForEmailChainPreimage)
JEXOBASE_COMMITMENT_FOR(raradiver::v1::MemberForMembershipChainPreimage)
JEXOBASE_COMMITMENT_FOR(raradiver::v1::DeviceNamePreimage)
JEXOBASE_COMMITMENT_FOR(raradiver::v1::AccountMemberDetailsPreimage)
JEXOBASE_COMMITMENT_FOR(raradiver::v1::EmailDetailsPreimage)
#undef JEXOBASE_COMMITMENT_FOR

// Only the link maker makes fresh commitments.
template void make_commitment<raradiver::v1::DeviceNamePreimage>(raradiver::v1::DeviceNamePreimage&,
                                                                 raradiver::v1::Commitment&);
template void make_commitment<raradiver::v1::AccountMemberDetailsPreimage>(
    raradiver::v1::AccountMemberDetailsPreimage&, raradiver::v1::Commitment&);
template void make_commitment<raradiver::v1::EmailDetailsPreimage>(
    raradiver::v1::EmailDetailsPreimage&, raradiver::v1::Commitment&);

}  // namespace jexobase::sigchain_utils
