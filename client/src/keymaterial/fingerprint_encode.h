#pragma once

// The readable fingerprint of a set of chain tails: what two people compare
// to know that their devices verified the same chains.

#include <map>
#include <string>

#include "core/chain_type.h"
#include "raradiver/v1/types.pb.h"

namespace jexobase {

// The tail (last link hash) of each chain that defines an entity, in
// ascending chain type.
using SigchainTails = std::map<ChainType, raradiver::v1::LinkHash>;

// The first 18 bytes of the canonical hash of the label and the tails, as 36
// upper-case hex digits in groups of four separated by single spaces (44
// characters). An empty map or label throws ClientException 1/162.
std::string fingerprint_encode(const std::string& ctx_str, const SigchainTails& tails);

}  // namespace jexobase
