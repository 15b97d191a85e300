/*
 * Holds the tails of one entity under the label of its kind, and admits only the exact set of
 * chains that kind needs. The user and group types add no fields: each passes its label and chain
 * list to the base constructor, which does the checking.
 */
#include "keymaterial/fp_sigchain_tails.h"

#include <utility>

#include "core/client_exception.h"
#include "core/enum_names.h"
#include "core/protocol_constants.h"

namespace jexobase {
namespace {

constexpr auto kTailsMismatch = static_cast<InternalErrorExtendedCode>(163);

}  // namespace

FPSigchainTails::FPSigchainTails(const std::string& ctx_str,
                                 std::initializer_list<ChainType> expected, SigchainTails&& tails)
    : ctx_str_(ctx_str), tails_(std::move(tails)) {
  // A moved-from map has unspecified content; clearing leaves the caller's map empty for certain,
  // even when a check below throws.
  tails.clear();
  // Equal size and every expected type found together rule out extra chains. USER and GROUP, where
  // USER and ACCOUNT are expected, pass here with 2 and fail below on ACCOUNT.
  if (expected.size() != tails_.size()) {
    throw ClientException(1, "FPSigchainTails: expected chain types size mismatch", kTailsMismatch);
  }
  for (const ChainType type : expected) {
    if (tails_.find(type) == tails_.end()) {
      throw ClientException(
          1, "FPSigchainTails: expected chain types: " + to_string(type) + " not passed",
          kTailsMismatch);
    }
  }
}

raradiver::v1::LinkHash FPSigchainTails::GetHash(ChainType type) const {
  const auto found = tails_.find(type);
  if (found == tails_.end()) {
    throw ClientException(1, "GetHash: Cannot find hash for chain_type=" + to_string(type),
                          kTailsMismatch);
  }
  return found->second;
}

std::string FPSigchainTails::GetFingerprint() const {
  // fingerprint_encode throws on an empty map, so a default object is answered here.
  if (tails_.empty()) return "";
  return fingerprint_encode(ctx_str_, tails_);
}

FPUserSigchainTails::FPUserSigchainTails(SigchainTails&& tails)
    : FPSigchainTails(CtxStrSigchainUserFingerprint, {ChainType::USER, ChainType::ACCOUNT},
                      std::move(tails)) {}

FPGroupSigchainTails::FPGroupSigchainTails(SigchainTails&& tails)
    : FPSigchainTails(CtxStrSigchainGroupFingerprint,
                      {ChainType::GROUP, ChainType::ACCOUNT, ChainType::GROUPKEYS},
                      std::move(tails)) {}

}  // namespace jexobase
