#pragma once

#include <string>
#include <vector>

namespace jexobase::testing {

// The keys among `keys` that name links of a leader's chain (the link
// prefix and 20 lower-case hex digits), in their order.
std::vector<std::string> ChainLinkKeys(std::vector<std::string> const& keys);

}  // namespace jexobase::testing
