/*
 * Hashes a label together with a set of chain tails and formats the start of the digest for people
 * to compare. Both inputs go into one protobuf message, so a change to either changes what is
 * hashed.
 */
#include "keymaterial/fingerprint_encode.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "client/meeting.pb.h"
#include "core/client_exception.h"
#include "core/hex.h"
#include "util/ascii.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {
namespace {

constexpr auto kBadFingerprintInput = static_cast<InternalErrorExtendedCode>(162);
constexpr size_t kFingerprintBytes = 18;
constexpr size_t kDigitsPerGroup = 4;

}  // namespace

std::string fingerprint_encode(const std::string& ctx_str, const SigchainTails& tails) {
  if (tails.empty()) {
    throw ClientException(1, "fingerprint_encode: Empty hash map passed", kBadFingerprintInput);
  }
  if (ctx_str.empty()) {
    throw ClientException(1, "fingerprint_encode: Empty ctx_str passed", kBadFingerprintInput);
  }
  client::SigchainFingerprintHashMaterial material;
  material.set_label(ctx_str);
  // The map iterates in ascending chain type, so equal sets of tails build the same message in
  // whatever order they were inserted; an unordered container would break that.
  for (const auto& [type, hash] : tails) {
    client::SigchainFingerprintHashMaterial::SigchainTailWithType* tail = material.add_tails();
    tail->set_chain_type(static_cast<int64_t>(type));
    tail->set_tail_hash(hash.hash());
  }
  const std::array<uint8_t, 32> digest = WoofDigest(material);
  const std::string digits =
      hexEncodeUnchecked(std::string(digest.begin(), digest.begin() + kFingerprintBytes));
  std::string out;
  out.reserve(digits.size() + digits.size() / kDigitsPerGroup);
  for (size_t i = 0; i < digits.size(); ++i) {
    // Spaces go before digits 4, 8 and so on up to 32, not before the first or after the last: 36
    // digits and 8 spaces make 44 characters.
    if (i != 0 && i % kDigitsPerGroup == 0) out.push_back(' ');
    out.push_back(digits[i]);
  }
  return ascii::to_upper(std::move(out));
}

}  // namespace jexobase
